// Connecting, binding the globals, and the threads that read and dispatch its events.
#include "platform/wayland/wayland_conn.h"
#include "platform/wayland/wayland_module_hooks.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <thread>

namespace {

// The longest a compositor that still runs leaves its socket unread.
constexpr uint64_t k_busy_ms = 30000;

// Used by the event thread until the process ends: never destroyed at exit, while that thread may
// still run.
std::mutex &g_mu = *new std::mutex;
std::condition_variable &g_cv = *new std::condition_variable;
wayland_conn g_conn;
bool g_open = false;

void on_global(void *data, wl_registry *reg, uint32_t name, const char *iface, uint32_t version) {
    auto *c = static_cast<wayland_conn *>(data);
    if (strcmp(iface, wl_seat_interface.name) == 0 && !c->seat) {
        c->seat = static_cast<wl_seat *>(
            wl_registry_bind(reg, name, &wl_seat_interface, std::min(version, 5u)));
        wayland_seat_keyboard_attach(c);
    } else if (strcmp(iface, zwp_virtual_keyboard_manager_v1_interface.name) == 0) {
        c->vk_manager = static_cast<zwp_virtual_keyboard_manager_v1 *>(
            wl_registry_bind(reg, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
    } else if (strcmp(iface, zwlr_data_control_manager_v1_interface.name) == 0) {
        c->dc_manager = static_cast<zwlr_data_control_manager_v1 *>(wl_registry_bind(
            reg, name, &zwlr_data_control_manager_v1_interface, std::min(version, 2u)));
    } else if (strcmp(iface, zwp_input_method_manager_v2_interface.name) == 0) {
        c->im_manager = static_cast<zwp_input_method_manager_v2 *>(
            wl_registry_bind(reg, name, &zwp_input_method_manager_v2_interface, 1));
    } else if (strcmp(iface, zwlr_foreign_toplevel_manager_v1_interface.name) == 0) {
        c->toplevels = static_cast<zwlr_foreign_toplevel_manager_v1 *>(wl_registry_bind(
            reg, name, &zwlr_foreign_toplevel_manager_v1_interface, std::min(version, 3u)));
        // The manager announces the toplevels as soon as it is bound.
        wayland_toplevels_attach(c);
    } else {
        wayland_desktop_global(reg, name, iface, version);
    }
}

void on_global_remove(void *, wl_registry *, uint32_t) {
    // A seat or manager going away shows up as errors on its objects; nothing to do here.
}

const wl_registry_listener k_registry = {
    .global = on_global,
    .global_remove = on_global_remove,
};

void note_error(wayland_conn *c) {
    if (wl_display_get_error(c->dpy) != 0) c->dead = true;
}

// What the reader has read and the dispatcher not yet handled, and the end of both.
std::mutex &g_read_mu = *new std::mutex;
std::condition_variable &g_read_cv = *new std::condition_variable;
bool g_read_pending = false;
bool g_read_ended = false;
// Lives as the connection does (until the process ends).
wl_event_queue *g_no_events;

// Reads the socket until the connection breaks, without the mutex: the compositor gives up on a
// client whose events it cannot write (another client typing fast sends the grab a key event per
// key), so reading must go on while a hook holds the mutex (passing kept keys on, waiting for room
// in the socket) or the dispatcher waits for it. What is read waits in libwayland's queue. The
// read is prepared on a queue of no object, which stays empty, so that events not yet dispatched
// never stop the next read.
void read_loop(wayland_conn *c) {
    int fd = wl_display_get_fd(c->dpy);
    g_no_events = wl_display_create_queue(c->dpy);
    bool failed = !g_no_events;
    while (!failed) {
        {
            std::lock_guard<std::mutex> g(g_read_mu);
            if (g_read_ended) break;
        }
        if (wl_display_prepare_read_queue(c->dpy, g_no_events) != 0) {
            failed = true;
            break;
        }
        wl_display_flush(c->dpy);
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, 1000);
        if (r <= 0 || !(p.revents & (POLLIN | POLLERR | POLLHUP))) {
            wl_display_cancel_read(c->dpy);
            continue;
        }
        failed = wl_display_read_events(c->dpy) < 0;
        {
            std::lock_guard<std::mutex> g(g_read_mu);
            g_read_pending = true;
        }
        g_read_cv.notify_one();
    }
    std::lock_guard<std::mutex> g(g_read_mu);
    g_read_ended = true;
    g_read_pending = true;
    g_read_cv.notify_one();
}

// Dispatches what the reader read, with the mutex, then wakes the waiters; ends with the
// connection.
void dispatch_loop(wayland_conn *c) {
    for (bool ended = false; !ended;) {
        {
            std::unique_lock<std::mutex> r(g_read_mu);
            g_read_cv.wait(r, [] { return g_read_pending; });
            g_read_pending = false;
            ended = g_read_ended;
        }
        {
            std::lock_guard<std::mutex> g(g_mu);
            if (wl_display_dispatch_pending(c->dpy) < 0 || ended) c->dead = true;
            note_error(c);
            if (c->dead) ended = true;
        }
        g_cv.notify_all();
    }
    std::lock_guard<std::mutex> r(g_read_mu);
    g_read_ended = true;
}

void on_sync_done(void *data, wl_callback *cb, uint32_t) {
    if (data) *static_cast<bool *>(data) = true;
    wl_callback_destroy(cb);
}

const wl_callback_listener k_sync = {
    .done = on_sync_done,
};

} // namespace

std::mutex &wayland_mutex(void) {
    return g_mu;
}

std::condition_variable &wayland_cv(void) {
    return g_cv;
}

uint64_t wayland_now_ms(void) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

wayland_conn *wayland_conn_live(void) {
    return g_open && !g_conn.dead ? &g_conn : nullptr;
}

int wayland_connection_lost(void) {
    std::lock_guard<std::mutex> g(g_mu);
    return g_open && g_conn.dead ? 1 : 0;
}

bool wayland_flush(wayland_conn *c) {
    // A full socket is a busy compositor (another client typing fast, a frame to draw), which
    // reads it again soon: wait for room for as long as it takes a live compositor. A compositor
    // that has gone hangs the socket up, or fails the write with another error, at once.
    int fd = wl_display_get_fd(c->dpy);
    for (uint64_t until = wayland_now_ms() + k_busy_ms;;) {
        if (wl_display_flush(c->dpy) >= 0) return true;
        if (errno != EAGAIN || wayland_now_ms() > until) {
            c->dead = true;
            return false;
        }
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, 100) > 0 && (p.revents & (POLLERR | POLLHUP))) {
            c->dead = true;
            return false;
        }
    }
}

bool wayland_sync(wayland_conn *c, std::unique_lock<std::mutex> &lk, int timeout_ms) {
    bool done = false;
    wl_callback *cb = wl_display_sync(c->dpy);
    wl_callback_add_listener(cb, &k_sync, &done);
    if (!wayland_flush(c)) return false;
    g_cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return done || c->dead; });
    // A late answer must not write to this frame; the callback destroys itself when it comes.
    if (!done && !c->dead) wl_callback_set_user_data(cb, nullptr);
    return done;
}

wayland_conn *wayland_conn_open(char *err, size_t err_size) {
    std::unique_lock<std::mutex> lk(g_mu);
    if (g_open) {
        if (g_conn.dead) {
            snprintf(err, err_size, "backend %s: the connection to the compositor broke",
                     wayland_backend_label);
            return nullptr;
        }
        return &g_conn;
    }
    const char *name = getenv("WAYLAND_DISPLAY");
    if (!name || !name[0]) {
        snprintf(err, err_size, "backend %s: WAYLAND_DISPLAY is not set", wayland_backend_label);
        return nullptr;
    }
    wayland_conn c{};
    c.dpy = wl_display_connect(nullptr);
    if (!c.dpy) {
        snprintf(err, err_size, "backend %s: cannot connect to the compositor at %s: %s",
                 wayland_backend_label, name, strerror(errno));
        return nullptr;
    }
    c.registry = wl_display_get_registry(c.dpy);
    wl_registry_add_listener(c.registry, &k_registry, &c);
    // Two round trips: the globals, then the events of what was bound (the seat's capabilities).
    if (wl_display_roundtrip(c.dpy) < 0 || wl_display_roundtrip(c.dpy) < 0) {
        snprintf(err, err_size, "backend %s: the compositor at %s did not answer",
                 wayland_backend_label, name);
        wl_display_disconnect(c.dpy);
        return nullptr;
    }
    const char *missing = !c.seat                      ? "a seat (wl_seat)"
                          : wayland_typing_missing(&c) ? wayland_typing_missing(&c)
                          : !c.dc_manager ? "clipboard access (zwlr_data_control_manager_v1)"
                                          : nullptr;
    if (missing) {
        snprintf(err, err_size, "backend %s: the compositor at %s does not offer %s",
                 wayland_backend_label, name, missing);
        wl_display_disconnect(c.dpy);
        return nullptr;
    }
    g_conn = c;
    // The registry's handler was given the frame's copy.
    wl_proxy_set_user_data(reinterpret_cast<wl_proxy *>(g_conn.registry), &g_conn);
    wayland_clipboard_attach(&g_conn);
    wayland_typing_attach(&g_conn);
    g_open = true;
    // The first selection and the toplevel list arrive before the first hook needs them.
    if (!wayland_flush(&g_conn) || wl_display_roundtrip(g_conn.dpy) < 0) g_conn.dead = true;
    std::thread(read_loop, &g_conn).detach();
    std::thread(dispatch_loop, &g_conn).detach();
    return g_conn.dead ? nullptr : &g_conn;
}
