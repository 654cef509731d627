// The session bus through GIO's GDBus, for the desktop modules that talk D-Bus (GNOME, and any
// other desktop whose compositor is reached that way): one connection per process, a thread of
// its own that runs a private main context, where every signal subscribed through here is
// dispatched, and calls with a bounded wait. Internal to the modules linked to GIO.
#pragma once

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <stddef.h>

#include <string>

// The session bus (connected on the first call; later calls reuse it), or NULL with a reason in
// err. Starts the dispatch thread too.
GDBusConnection *gdbus_session(char *err, size_t err_size);

// A method call with its reply, waiting at most timeout_ms; NULL with the D-Bus error's message in
// *why (when not NULL). fds_in (may be NULL) goes with the call; when fds_out is not NULL, the
// descriptors of the reply are put there (the caller unrefs it).
GVariant *gdbus_call(const char *dest, const char *path, const char *iface, const char *method,
                     GVariant *args, const char *reply_type, int timeout_ms, std::string *why,
                     GUnixFDList *fds_in = nullptr, GUnixFDList **fds_out = nullptr);

// The same on another connection (an accessibility bus, say).
GVariant *gdbus_call_on(GDBusConnection *bus, const char *dest, const char *path, const char *iface,
                        const char *method, GVariant *args, const char *reply_type, int timeout_ms,
                        std::string *why, GUnixFDList *fds_in = nullptr,
                        GUnixFDList **fds_out = nullptr);

// A connection of its own to the message bus at address (no dispatch thread: calls only), or NULL.
GDBusConnection *gdbus_connect(const char *address);

// Subscribes to a signal on the dispatch thread's context: cb runs there, never on the caller's
// thread. 0 when the bus is not connected. gdbus_unsubscribe ends it (from any thread).
guint gdbus_subscribe(const char *sender, const char *iface, const char *member, const char *path,
                      GDBusSignalCallback cb, void *data);
void gdbus_unsubscribe(guint id);

// Runs fn(data) on the dispatch thread and waits for it to return: what must be ordered with the
// signal handlers (state they change) without a lock of its own.
void gdbus_run_on_dispatch(void (*fn)(void *), void *data);

// Whether a well-known name has an owner on the session bus.
bool gdbus_name_has_owner(const char *name);
