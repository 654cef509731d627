// The desktop portal's remote desktop sessions (org.freedesktop.portal.RemoteDesktop, version 2):
// for where mutter's own service cannot be reached, or the user chose the portal. Each session
// asks for a keyboard that persists until the user revokes it (persist_mode 2): the first one
// shows the desktop's dialog, and the portal then hands back a restore token that lets later
// sessions start without it. The token is kept private to the user (gnome_restore_token.cpp) and
// never written anywhere else. A request's answer comes as the Response signal of a request object
// whose path the client names in advance: it is subscribed before the call.
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "platform/gdbus/gdbus_bus.h"
#include "platform/gnome/gnome_remote_desktop.h"
#include "platform/gnome/gnome_restore_token.h"

namespace {

const char k_portal[] = "org.freedesktop.portal.Desktop";
const char k_path[] = "/org/freedesktop/portal/desktop";
const char k_rd[] = "org.freedesktop.portal.RemoteDesktop";
const char k_clipboard[] = "org.freedesktop.portal.Clipboard";

constexpr int k_call_timeout_ms = 10000;
// A request the portal answers at once (CreateSession, SelectDevices, a restored Start), and one
// that may wait for the user to answer its dialog.
constexpr int k_request_timeout_ms = 10000;
constexpr int k_dialog_timeout_ms = 120000;
constexpr uint32_t k_keyboard = 1;
constexpr uint32_t k_persist_until_revoked = 2;

// One session opened at a time: the restore token is good for one session start.
std::mutex g_open;
std::atomic<unsigned> g_serial{0};

// The app id the portal knows quavel by: the name of the desktop entry the build installs
// (share/applications/io.github.quavel.desktop). GNOME's global shortcuts refuse a caller without
// one, or with one that is not a reverse-domain name.
const char k_app_id[] = "io.github.quavel";
std::once_flag g_registered;

// Names this connection's application to the portal. The portal takes it only before the
// connection's first other call to it, so every entry point here comes through this first.
// Portals before the registry have no such interface and take the caller as an unnamed host
// program, as before: any failure is left for the call that needs the id to report.
void registered(void) {
    std::call_once(g_registered, [] {
        std::string why;
        GVariant *r = gdbus_call(k_portal, k_path, "org.freedesktop.host.portal.Registry",
                                 "Register", g_variant_new("(sa{sv})", k_app_id, nullptr), nullptr,
                                 k_call_timeout_ms, &why);
        if (r) g_variant_unref(r);
    });
}

std::string next_token(void) {
    return "quavel" + std::to_string(getpid()) + "_" + std::to_string(g_serial++);
}

// The object path the portal gives a request (or session) named token by this connection.
std::string object_path(const char *kind, const std::string &token) {
    char err[256];
    GDBusConnection *bus = gdbus_session(err, sizeof err);
    std::string sender = bus ? g_dbus_connection_get_unique_name(bus) : "";
    if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
    for (char &c : sender)
        if (c == '.') c = '_';
    return std::string(k_path) + "/" + kind + "/" + sender + "/" + token;
}

struct response_wait {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    uint32_t code = 2;
    GVariant *results = nullptr;
};

void on_response(GDBusConnection *, const char *, const char *, const char *, const char *,
                 GVariant *params, gpointer p) {
    auto *w = static_cast<response_wait *>(p);
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})"))) return;
    guint32 code = 2;
    GVariant *results = nullptr;
    g_variant_get(params, "(u@a{sv})", &code, &results);
    std::lock_guard<std::mutex> lk(w->mu);
    if (w->done) {
        g_variant_unref(results);
        return;
    }
    w->code = code;
    w->results = results;
    w->done = true;
    w->cv.notify_all();
}

// Calls a method that answers through a request (its options carry handle_token = token) and
// waits for the answer: its code (0 granted, 1 declined by the user, 2 ended otherwise) and
// results, or false with the reason when no answer came.
bool request(const char *iface, const char *method, const std::string &token, GVariant *args,
             int timeout_ms, uint32_t *code, GVariant **results, std::string *why) {
    std::string path = object_path("request", token);
    auto *w = new response_wait;
    guint sub = gdbus_subscribe(k_portal, "org.freedesktop.portal.Request", "Response",
                                path.c_str(), on_response, w);
    GVariant *r = gdbus_call(k_portal, k_path, iface, method, args, "(o)", k_call_timeout_ms, why);
    bool answered = false;
    if (r) {
        g_variant_unref(r);
        std::unique_lock<std::mutex> lk(w->mu);
        answered =
            w->cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return w->done; });
        if (answered) {
            *code = w->code;
            *results = w->results;
            w->results = nullptr;
        }
    }
    gdbus_unsubscribe(sub);
    // Freed on the dispatch thread, after any answer already queued there.
    gdbus_run_on_dispatch(
        [](void *p) {
            auto *w = static_cast<response_wait *>(p);
            if (w->results) g_variant_unref(w->results);
            delete w;
        },
        w);
    if (r && !answered) {
        GVariant *c = gdbus_call(k_portal, path.c_str(), "org.freedesktop.portal.Request", "Close",
                                 nullptr, nullptr, k_call_timeout_ms, nullptr);
        if (c) g_variant_unref(c);
        *why = std::string("the remote desktop portal did not answer ") + method + " in time";
    }
    return answered;
}

GVariant *options_with_token(const std::string &token) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&b, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    return g_variant_builder_end(&b);
}

// The clipboard's signals, as the portal sends them (the session handle first), handed on to the
// hooks in mutter's form for the one session they name. Kept for as long as the process runs.
struct clip_relay {
    GDBusSignalCallback cb;
    std::string handle;
};

// A vardict with the keys named from[i] renamed to[i] (the portal's names and mutter's differ:
// mime_types and mime-types).
GVariant *renamed(GVariant *dict, const char *const *from, const char *const *to, size_t n) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    GVariantIter it;
    g_variant_iter_init(&it, dict);
    const char *key;
    GVariant *value;
    while (g_variant_iter_next(&it, "{&sv}", &key, &value)) {
        for (size_t i = 0; i < n; i++)
            if (strcmp(key, from[i]) == 0) key = to[i];
        g_variant_builder_add(&b, "{sv}", key, value);
        g_variant_unref(value);
    }
    return g_variant_builder_end(&b);
}

const char *const k_portal_keys[] = {"mime_types", "session_is_owner"};
const char *const k_mutter_keys[] = {"mime-types", "session-is-owner"};

// Adds tuple's members from the first-th on to b, the keys of its vardicts renamed.
void add_renamed(GVariantBuilder *b, GVariant *tuple, gsize first, const char *const *from,
                 const char *const *to) {
    for (gsize i = first; i < g_variant_n_children(tuple); i++) {
        GVariant *v = g_variant_get_child_value(tuple, i);
        if (g_variant_is_of_type(v, G_VARIANT_TYPE_VARDICT)) {
            GVariant *m = g_variant_ref_sink(renamed(v, from, to, 2));
            g_variant_unref(v);
            v = m;
        }
        g_variant_builder_add_value(b, v);
        g_variant_unref(v);
    }
}

void relay(GDBusConnection *c, const char *sender, const char *, const char *iface,
           const char *member, GVariant *params, gpointer p) {
    auto *r = static_cast<clip_relay *>(p);
    if (g_variant_n_children(params) < 1) return;
    GVariant *first = g_variant_get_child_value(params, 0);
    bool ours = g_variant_is_of_type(first, G_VARIANT_TYPE_OBJECT_PATH) &&
                r->handle == g_variant_get_string(first, nullptr);
    g_variant_unref(first);
    if (!ours) return;
    GVariantBuilder rest;
    g_variant_builder_init(&rest, G_VARIANT_TYPE_TUPLE);
    add_renamed(&rest, params, 1, k_portal_keys, k_mutter_keys);
    GVariant *args = g_variant_ref_sink(g_variant_builder_end(&rest));
    r->cb(c, sender, r->handle.c_str(), iface, member, args, nullptr);
    g_variant_unref(args);
}

void subscribe_clipboard(const rd_clipboard_hooks *clip, const std::string &handle) {
    gdbus_subscribe(k_portal, k_clipboard, "SelectionOwnerChanged", k_path, relay,
                    new clip_relay{clip->owner_changed, handle});
    gdbus_subscribe(k_portal, k_clipboard, "SelectionTransfer", k_path, relay,
                    new clip_relay{clip->transfer, handle});
}

std::string declined_text(uint32_t code) {
    return code == 1 ? "the desktop's remote desktop request was declined, so quavel may not type "
                       "(it asks again at the next expansion)"
                     : "the remote desktop portal ended the request (the desktop gave no reason)";
}

// The session's start: SelectDevices with the stored token, then Start. Caller holds g_open.
bool start(const std::string &handle, const rd_clipboard_hooks *clip, std::string *why) {
    std::string stored, token_why;
    if (!restore_token_load(&stored, &token_why)) {
        *why = token_why;
        return false;
    }
    uint32_t code = 2;
    GVariant *results = nullptr;
    if (clip) {
        GVariant *r = portal_call(k_clipboard, "RequestClipboard", handle,
                                  g_variant_new("(a{sv})", nullptr), nullptr, why);
        if (!r) return false;
        g_variant_unref(r);
    }
    std::string t = next_token();
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&b, "{sv}", "handle_token", g_variant_new_string(t.c_str()));
    g_variant_builder_add(&b, "{sv}", "types", g_variant_new_uint32(k_keyboard));
    g_variant_builder_add(&b, "{sv}", "persist_mode",
                          g_variant_new_uint32(k_persist_until_revoked));
    if (!stored.empty())
        g_variant_builder_add(&b, "{sv}", "restore_token", g_variant_new_string(stored.c_str()));
    bool asked = request(k_rd, "SelectDevices", t,
                         g_variant_new("(o@a{sv})", handle.c_str(), g_variant_builder_end(&b)),
                         k_request_timeout_ms, &code, &results, why);
    if (results) g_variant_unref(results);
    results = nullptr;
    if (asked && code != 0) {
        *why = declined_text(code);
        asked = false;
    }
    if (!asked) {
        restore_token_wipe(&stored);
        return false;
    }
    t = next_token();
    asked = request(k_rd, "Start", t,
                    g_variant_new("(os@a{sv})", handle.c_str(), "", options_with_token(t)),
                    k_dialog_timeout_ms, &code, &results, why);
    if (asked && code != 0) *why = declined_text(code);
    bool ok = asked && code == 0;
    const char *given = nullptr;
    gboolean clipboard_on = FALSE;
    guint32 devices = 0;
    if (ok) {
        g_variant_lookup(results, "restore_token", "&s", &given);
        g_variant_lookup(results, "clipboard_enabled", "b", &clipboard_on);
        g_variant_lookup(results, "devices", "u", &devices);
    }
    // The portal takes a token back when it is offered (SelectDevices) and gives it out again
    // with a granted start: what it gives replaces the stored one, and without one (declined,
    // allowed for this session alone, no answer) the stored one is spent.
    std::string keep_why;
    bool kept = given && *given ? stored == given || restore_token_save(given, &keep_why)
                                : restore_token_forget(&keep_why);
    if (!kept && ok)
        fprintf(stderr, "quavel: %s: the desktop asks again next time\n", keep_why.c_str());
    restore_token_wipe(&stored);
    if (results) g_variant_unref(results);
    if (ok && !(devices & k_keyboard)) {
        *why = "the remote desktop portal's session has no keyboard (the user left it out)";
        ok = false;
    }
    if (ok && clip && !clipboard_on) {
        *why = "the remote desktop portal's session has no clipboard (the user left it out)";
        ok = false;
    }
    return ok;
}

} // namespace

unsigned portal_rd_version(std::string *why) {
    registered();
    GVariant *r = gdbus_call(k_portal, k_path, "org.freedesktop.DBus.Properties", "Get",
                             g_variant_new("(ss)", k_rd, "version"), "(v)", k_call_timeout_ms, why);
    if (!r) return 0;
    GVariant *v = nullptr;
    g_variant_get(r, "(v)", &v);
    unsigned version =
        v && g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32) ? g_variant_get_uint32(v) : 0;
    if (v) g_variant_unref(v);
    g_variant_unref(r);
    if (!version) *why = "the desktop portal has no remote desktop interface";
    return version;
}

bool portal_eis_built(void) {
#ifdef QV_HAVE_LIBEI
    return true;
#else
    return false;
#endif
}

GVariant *portal_call(const char *iface, const char *method, const std::string &handle,
                      GVariant *args, const char *reply_type, std::string *why,
                      GUnixFDList **fds_out) {
    // The portal's form of a session's method: the session's handle first.
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_TUPLE);
    g_variant_builder_add(&b, "o", handle.c_str());
    GVariant *own = g_variant_ref_sink(args);
    add_renamed(&b, own, 0, k_mutter_keys, k_portal_keys);
    g_variant_unref(own);
    return gdbus_call(k_portal, k_path, iface, method, g_variant_builder_end(&b), reply_type,
                      k_call_timeout_ms, why, nullptr, fds_out);
}

namespace {

// CreateSession of one of the portal's session interfaces; the session's handle, or empty with
// the reason.
std::string create_session(const char *iface, std::string *why) {
    registered();
    std::string t = next_token(), st = next_token();
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&b, "{sv}", "handle_token", g_variant_new_string(t.c_str()));
    g_variant_builder_add(&b, "{sv}", "session_handle_token", g_variant_new_string(st.c_str()));
    uint32_t code = 2;
    GVariant *results = nullptr;
    if (!request(iface, "CreateSession", t, g_variant_new("(@a{sv})", g_variant_builder_end(&b)),
                 k_request_timeout_ms, &code, &results, why))
        return "";
    const char *h = nullptr;
    if (code == 0) g_variant_lookup(results, "session_handle", "&s", &h);
    std::string made = h ? h : "";
    if (results) g_variant_unref(results);
    if (made.empty()) *why = code == 0 ? "the desktop portal made no session" : declined_text(code);
    return made;
}

} // namespace

bool portal_has_interface(const char *iface, std::string *why) {
    registered();
    GVariant *r =
        gdbus_call(k_portal, k_path, "org.freedesktop.DBus.Properties", "Get",
                   g_variant_new("(ss)", iface, "version"), "(v)", k_call_timeout_ms, why);
    if (r) g_variant_unref(r);
    return r != nullptr;
}

bool portal_shortcuts_bind(GVariant *shortcuts, std::string *handle, std::string *why) {
    const char iface[] = "org.freedesktop.portal.GlobalShortcuts";
    std::string made = create_session(iface, why);
    if (made.empty()) {
        g_variant_unref(g_variant_ref_sink(shortcuts));
        return false;
    }
    std::string t = next_token();
    uint32_t code = 2;
    GVariant *results = nullptr;
    bool asked = request(
        iface, "BindShortcuts", t,
        g_variant_new("(o@a(sa{sv})s@a{sv})", made.c_str(), shortcuts, "", options_with_token(t)),
        k_dialog_timeout_ms, &code, &results, why);
    // GNOME 48 answers a bind its user added with "ended otherwise" (2) but lists the shortcuts it
    // grabbed: bound all the same (closing the session would ungrab them).
    GVariant *given = nullptr;
    if (asked && code == 2 && results &&
        (given = g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})")))) {
        if (g_variant_n_children(given) > 0) code = 0;
        g_variant_unref(given);
    }
    if (results) g_variant_unref(results);
    if (asked && code != 0)
        *why = code == 1 ? "the desktop's request for the shortcut was declined"
                         : "the global shortcuts portal ended the request";
    if (!asked || code != 0) {
        portal_session_close(made);
        return false;
    }
    *handle = made;
    return true;
}

bool portal_session_open(const rd_clipboard_hooks *clip, std::string *handle, int *eis_fd,
                         std::string *why) {
    *eis_fd = -1;
    std::lock_guard<std::mutex> one(g_open);
    std::string made = create_session(k_rd, why);
    if (made.empty()) return false;
    if (clip) subscribe_clipboard(clip, made);
    if (!start(made, clip, why)) {
        portal_session_close(made);
        return false;
    }
    if (portal_eis_built()) {
        GUnixFDList *fds = nullptr;
        std::string eis_why;
        GVariant *r = portal_call(k_rd, "ConnectToEIS", made, g_variant_new("(a{sv})", nullptr),
                                  "(h)", &eis_why, &fds);
        if (r) {
            gint32 i = -1;
            g_variant_get(r, "(h)", &i);
            *eis_fd = fds ? g_unix_fd_list_get(fds, i, nullptr) : -1;
            g_variant_unref(r);
        }
        // Without it (a portal before 1.17, a desktop that offers none) keys go as keysyms.
        if (fds) g_object_unref(fds);
    }
    *handle = made;
    return true;
}

void portal_session_close(const std::string &handle) {
    GVariant *r = gdbus_call(k_portal, handle.c_str(), "org.freedesktop.portal.Session", "Close",
                             nullptr, nullptr, k_call_timeout_ms, nullptr);
    if (r) g_variant_unref(r);
}
