// The session bus connection and its dispatch thread.
#include "platform/gdbus/gdbus_bus.h"

#include <stdio.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

// Guards g_bus and g_ctx. Both are set in one locked section and never cleared, so a pointer
// copied out under the lock stays usable after it is released.
std::mutex g_mu;
GDBusConnection *g_bus;
GMainContext *g_ctx;

void dispatch_forever(GMainContext *ctx) {
    g_main_context_push_thread_default(ctx);
    // The process's last thread standing: never quits, so nothing waits for it at exit.
    for (;;)
        g_main_context_iteration(ctx, TRUE);
}

// One piece of work handed to the dispatch thread. It lives on the waiting caller's stack, so
// nothing may touch it once the caller has seen done.
struct on_dispatch {
    void (*fn)(void *);
    void *data;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
};

gboolean run_one(gpointer p) {
    auto *job = static_cast<on_dispatch *>(p);
    job->fn(job->data);
    // Held through the notify: the waiter cannot return and destroy cv while notify_all still uses
    // it.
    std::lock_guard<std::mutex> g(job->mu);
    job->done = true;
    job->cv.notify_all();
    return G_SOURCE_REMOVE;
}

} // namespace

// The lock is held while connecting, so callers racing on the first call end up with one
// connection. A failure leaves g_bus null, and the next call tries again.
GDBusConnection *gdbus_session(char *err, size_t err_size) {
    std::lock_guard<std::mutex> g(g_mu);
    if (g_bus) return g_bus;
    GError *e = nullptr;
    // A private connection: a host's own use of the shared one (its filters, its close on exit)
    // does not reach this one.
    gchar *address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &e);
    GDBusConnection *bus =
        address ? g_dbus_connection_new_for_address_sync(
                      address,
                      (GDBusConnectionFlags)(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                      nullptr, nullptr, &e)
                : nullptr;
    g_free(address);
    if (!bus) {
        snprintf(err, err_size, "cannot reach the session bus: %s", e ? e->message : "no address");
        if (e) g_error_free(e);
        return nullptr;
    }
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    g_ctx = g_main_context_new();
    std::thread(dispatch_forever, g_ctx).detach();
    g_bus = bus;
    return g_bus;
}

GVariant *gdbus_call(const char *dest, const char *path, const char *iface, const char *method,
                     GVariant *args, const char *reply_type, int timeout_ms, std::string *why,
                     GUnixFDList *fds_in, GUnixFDList **fds_out) {
    GDBusConnection *bus;
    {
        // Held only to copy the pointer: a slow call must not block the others for its whole
        // timeout.
        std::lock_guard<std::mutex> g(g_mu);
        bus = g_bus;
    }
    return gdbus_call_on(bus, dest, path, iface, method, args, reply_type, timeout_ms, why, fds_in,
                         fds_out);
}

GDBusConnection *gdbus_connect(const char *address) {
    GDBusConnection *bus = g_dbus_connection_new_for_address_sync(
        address,
        (GDBusConnectionFlags)(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (bus) g_dbus_connection_set_exit_on_close(bus, FALSE);
    return bus;
}

GVariant *gdbus_call_on(GDBusConnection *bus, const char *dest, const char *path, const char *iface,
                        const char *method, GVariant *args, const char *reply_type, int timeout_ms,
                        std::string *why, GUnixFDList *fds_in, GUnixFDList **fds_out) {
    if (!bus) {
        // The call below would consume a floating args. Sinking and dropping it here does the same
        // when no call is made, and leaves a reference the caller owns untouched.
        if (args) g_variant_unref(g_variant_ref_sink(args));
        if (why) *why = "the session bus is not connected";
        return nullptr;
    }
    GError *e = nullptr;
    // With NO_AUTO_START, a call to a service that is not running fails instead of starting it. A
    // reply whose type is not reply_type also comes back as an error.
    GVariant *r = g_dbus_connection_call_with_unix_fd_list_sync(
        bus, dest, path, iface, method, args, reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms, fds_in, fds_out, nullptr, &e);
    if (!r) {
        if (why) {
            gchar *remote = e ? g_dbus_error_get_remote_error(e) : nullptr;
            // Takes off the prefix with the D-Bus error name that GDBus puts before the message,
            // so *why holds just the remote text.
            if (e) g_dbus_error_strip_remote_error(e);
            *why = e ? e->message : "no reply";
            g_free(remote);
        }
        if (e) g_error_free(e);
    }
    return r;
}

namespace {

struct subscription {
    GDBusConnection *bus;
    const char *sender, *iface, *member, *path;
    GDBusSignalCallback cb;
    void *data;
    guint id;
};

// On the dispatch thread (or with its context acquired and made the thread's default), where
// the handlers will then run.
void subscribe_here(void *p) {
    auto *s = static_cast<subscription *>(p);
    // GDBus delivers a signal to the context that was the thread's default when subscribing, so
    // this must not run directly on a caller's thread.
    s->id =
        g_dbus_connection_signal_subscribe(s->bus, s->sender, s->iface, s->member, s->path, nullptr,
                                           G_DBUS_SIGNAL_FLAGS_NONE, s->cb, s->data, nullptr);
}

} // namespace

guint gdbus_subscribe(const char *sender, const char *iface, const char *member, const char *path,
                      GDBusSignalCallback cb, void *data) {
    subscription s{nullptr, sender, iface, member, path, cb, data, 0};
    {
        std::lock_guard<std::mutex> g(g_mu);
        s.bus = g_bus;
    }
    if (!s.bus) return 0;
    // Returns after subscribe_here has run, so s may live on this stack and s.id is filled in.
    gdbus_run_on_dispatch(subscribe_here, &s);
    return s.id;
}

void gdbus_unsubscribe(guint id) {
    std::lock_guard<std::mutex> g(g_mu);
    // An id of 0, from a subscription that failed, is ignored. From another thread, a handler may
    // be running at this moment, so its data must outlive it.
    if (g_bus && id) g_dbus_connection_signal_unsubscribe(g_bus, id);
}

void gdbus_run_on_dispatch(void (*fn)(void *), void *data) {
    GMainContext *ctx;
    {
        std::lock_guard<std::mutex> g(g_mu);
        ctx = g_ctx;
    }
    // Without a dispatch thread there are no handlers to be ordered with, so fn runs on the
    // caller's thread.
    if (!ctx) return fn(data);
    // Already on the dispatch thread, as in a signal handler: queuing the job and waiting would
    // block the one thread able to run it.
    if (g_main_context_is_owner(ctx)) return fn(data);
    on_dispatch job{fn, data, {}, {}, false};
    g_main_context_invoke(ctx, run_one, &job);
    std::unique_lock<std::mutex> lk(job.mu);
    // The caller must not hold a lock that fn or a signal handler takes, or the dispatch thread
    // and this wait block each other.
    job.cv.wait(lk, [&] { return job.done; });
}

bool gdbus_name_has_owner(const char *name) {
    GVariant *r =
        gdbus_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                   "NameHasOwner", g_variant_new("(s)", name), "(b)", 2000, nullptr);
    // A failed or timed-out call reads the same as a name without an owner.
    if (!r) return false;
    // Must be gboolean, not bool: g_variant_get writes a whole int for "b".
    gboolean has = FALSE;
    g_variant_get(r, "(b)", &has);
    g_variant_unref(r);
    return has;
}
