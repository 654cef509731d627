// The module's one connection to the compositor, the globals it binds, and the threads that read
// its events. Every request and every event handler runs under wayland_mutex(); one thread reads
// the socket without it, at all times, and the event thread dispatches what was read with it, then
// wakes the waiters on wayland_cv(). Internal to the module.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include <wayland-client.h>

#include "input-method-unstable-v2-client.h"
#include "virtual-keyboard-unstable-v1-client.h"
#include "wlr-data-control-unstable-v1-client.h"
#include "wlr-foreign-toplevel-management-unstable-v1-client.h"

struct wayland_conn {
    wl_display *dpy;
    wl_registry *registry;
    wl_seat *seat; // the first seat the compositor announces
    zwp_virtual_keyboard_manager_v1 *vk_manager;
    zwlr_data_control_manager_v1 *dc_manager;
    zwlr_foreign_toplevel_manager_v1 *toplevels;
    zwp_input_method_manager_v2 *im_manager; // optional: key input only
    bool dead;                               // the connection broke or a protocol error ended it
};

std::mutex &wayland_mutex(void);
std::condition_variable &wayland_cv(void);

// Connects on the first successful call (later calls reuse the connection); NULL with a reason in
// err. Takes the mutex itself.
wayland_conn *wayland_conn_open(char *err, size_t err_size);
// The open connection, or NULL before wayland_conn_open succeeded or after it broke. Caller holds
// the mutex.
wayland_conn *wayland_conn_live(void);

// Sends what is queued, waiting for room in the socket; false once the connection is gone. Every
// request is followed by one (or a few, well within libwayland's 4 KiB buffer): a request that
// finds the buffer full while the socket is too ends the connection. Caller holds the mutex.
bool wayland_flush(wayland_conn *c);
// Waits until the compositor has handled every request sent so far (and the event thread has
// dispatched its answers), for at most timeout_ms. lk holds the mutex; it is released meanwhile.
bool wayland_sync(wayland_conn *c, std::unique_lock<std::mutex> &lk, int timeout_ms);

// Milliseconds of the monotonic clock.
uint64_t wayland_now_ms(void);

// What differs between the modules built on this connection (the wlroots one and KDE's), each
// defined once in every module: the name its messages give the backend; a global of the
// compositor's that only that module binds (the connection's own are bound already; caller holds
// the mutex); and what typing needs that the compositor does not offer, or NULL.
extern const char *const wayland_backend_label;
void wayland_desktop_global(wl_registry *reg, uint32_t name, const char *iface, uint32_t version);
const char *wayland_typing_missing(const wayland_conn *c);

// Set up by their own files as the globals are bound (the seat's keyboard, the toplevel list) and
// once the connection is open (the clipboard). Caller holds the mutex; c may be a copy yet, so
// they keep only the objects, not c.
void wayland_clipboard_attach(wayland_conn *c);
void wayland_typing_attach(wayland_conn *c);
void wayland_toplevels_attach(wayland_conn *c);
void wayland_seat_keyboard_attach(wayland_conn *c);
