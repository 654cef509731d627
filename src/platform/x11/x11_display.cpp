// Opening the one connection, trapping its errors, and reading its events (handing them to the
// listeners set by the opener).
#include "platform/x11/x11_display.h"

#include "platform/x11/x11_hooks.h"

#include <algorithm>
#include <atomic>

#include <poll.h>
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform/platform_ops.h"

namespace {

std::mutex g_mu;
// Key events of grabs of ours, kept for the hold (x11_capture_keys); guarded by g_mu.
bool g_capturing = false;
bool g_capturing_devices = false;
// Unbounded for what a hold can last: a hold loses no key.
key_queue<x11_key_event> g_captured{1u << 22};
x11_conn g_conn;
bool g_open = false;
int g_error = 0;
XErrorHandler g_prev_handler = nullptr;
// The reader's listeners (x11_set_event_handlers); guarded by g_mu.
const x11_event_handler *g_handlers = nullptr;
size_t g_handler_count = 0;

// The key source's Display, whose protocol errors are dropped.
std::atomic<Display *> g_other{nullptr};

// The error handler is process-wide in Xlib; errors on other Displays (the host's own) go on to
// whatever handler was installed before ours. The key source's own are expected (a window it
// watches may end before its request arrives) and dropped.
int on_error(Display *d, XErrorEvent *e) {
    if (d && d == g_conn.dpy) {
        g_error = e->error_code;
        return 0;
    }
    if (d == g_other.load()) return 0;
    return g_prev_handler ? g_prev_handler(d, e) : 0;
}

void keep_key(const x11_key_event &k) {
    g_captured.push(k);
}

// A key event of a device grab. A repeat is left out: the key is sent on down, and the
// application repeats nothing the user did not hold for long after the hold.
void capture_device_event(x11_conn *c, XGenericEventCookie *cookie) {
    if (!c->x->XGetEventData(c->dpy, cookie)) return;
    const XIDeviceEvent *de = (const XIDeviceEvent *)cookie->data;
    if ((cookie->evtype == XI_KeyPress && !(de->flags & XIKeyRepeat)) ||
        cookie->evtype == XI_KeyRelease)
        keep_key(x11_key_event{(unsigned)de->detail, cookie->evtype == XI_KeyPress, de->deviceid});
    ((XIDeviceEvent *)cookie->data)->detail = 0; // Xlib frees it as it is
    c->x->XFreeEventData(c->dpy, cookie);
}

// Called instead of exit() when the server goes away (libX11 1.7 and later), on the thread that
// used the connection: its owner sees the flag and reports the loss.
void on_io_exit(Display *, void *lost) {
    *(bool *)lost = true;
}

XIOErrorHandler g_prev_io = nullptr;
// The library's own Displays, whose loss is theirs to report; a free slot is NULL.
constexpr size_t k_max_ours = 8;
std::atomic<Display *> g_ours[k_max_ours];
std::mutex g_handlers_mu;

bool is_ours(Display *d) {
    for (const std::atomic<Display *> &o : g_ours)
        if (o.load() == d) return true;
    return false;
}

// Set while this thread is inside XOpenDisplay for one of the library's connections. Its exit
// handler can only be set once XOpenDisplay returns, and Xlib takes the one it calls before it
// calls the handler below: a loss during the set-up's round trips would end the process.
thread_local sigjmp_buf *t_opening = nullptr;

// Xlib's default handler prints its own message and may exit before the exit handler runs; a lost
// connection of the library's is the worker's to report. The host's Displays go on to whatever
// handler was installed before.
int on_io_error(Display *d) {
    // The connection being opened, which no one else has seen yet: left where it is, unfinished
    // (never used nor closed), and XOpenDisplay's frames with it, which hold nothing of anyone
    // else's (the display lock is let go before this handler is called).
    if (t_opening) siglongjmp(*t_opening, 1);
    if (is_ours(d)) return 0;
    return g_prev_io ? g_prev_io(d) : 0;
}

// XOpenDisplay, or NULL when the server cannot be reached or goes away during the set-up.
Display *open_guarded(const x11_api *x) {
    sigjmp_buf opening;
    if (sigsetjmp(opening, 0) != 0) {
        t_opening = nullptr;
        return nullptr;
    }
    t_opening = &opening;
    Display *dpy = x->XOpenDisplay(nullptr);
    t_opening = nullptr;
    return dpy;
}

bool open_locked(char *err, size_t err_size) {
    const x11_api *x = x11_api_load(err, err_size);
    if (!x) return false;
    const char *name = getenv("DISPLAY");
    if (!name || !*name) {
        snprintf(err, err_size, "backend x11: DISPLAY is not set");
        return false;
    }
    // Built in place: the connection's loss, at any request from here on, marks it dead.
    g_conn = x11_conn{};
    x11_conn &c = g_conn;
    Display *dpy = x11_open_display(x, &c.dead);
    if (!dpy) {
        snprintf(err, err_size, "backend x11: cannot open display %s", name);
        return false;
    }
    // Once the server is gone, no further request is made: the extensions' libraries do not all
    // survive a reply that never comes.
    auto lost = [&] {
        if (!c.dead) return false;
        snprintf(err, err_size, "backend x11: the display connection is lost");
        return true;
    };
    int ev, er, maj, min;
    if (!x->XTestQueryExtension(dpy, &ev, &er, &maj, &min)) {
        if (lost()) return false;
        x11_close_display(x, dpy);
        snprintf(err, err_size, "backend x11: display %s has no XTEST extension", name);
        return false;
    }
    c.x = x;
    c.dpy = dpy;
    c.root = DefaultRootWindow(dpy);
    XSetWindowAttributes attrs{};
    attrs.event_mask = PropertyChangeMask;
    c.win = x->XCreateWindow(dpy, c.root, -10, -10, 1, 1, 0, 0, InputOnly, CopyFromParent,
                             CWEventMask, &attrs);
    c.clipboard = x->XInternAtom(dpy, "CLIPBOARD", False);
    c.utf8_string = x->XInternAtom(dpy, "UTF8_STRING", False);
    c.string = XA_STRING;
    c.incr = x->XInternAtom(dpy, "INCR", False);
    c.net_active_window = x->XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False);
    c.net_wm_pid = x->XInternAtom(dpy, "_NET_WM_PID", False);
    c.wm_class = XA_WM_CLASS;
    c.targets = x->XInternAtom(dpy, "TARGETS", False);
    c.timestamp = x->XInternAtom(dpy, "TIMESTAMP", False);
    c.text = x->XInternAtom(dpy, "TEXT", False);
    c.text_plain_utf8 = x->XInternAtom(dpy, "text/plain;charset=utf-8", False);
    c.time_probe = x->XInternAtom(dpy, "QUAVEL_TIME", False);
    c.multiple = x->XInternAtom(dpy, "MULTIPLE", False);
    c.atom_pair = x->XInternAtom(dpy, "ATOM_PAIR", False);
    c.clipboard_manager = x->XInternAtom(dpy, "CLIPBOARD_MANAGER", False);
    c.save_targets = x->XInternAtom(dpy, "SAVE_TARGETS", False);
    c.save_prop = x->XInternAtom(dpy, "QUAVEL_SAVE_TARGETS", False);
    char prop[32];
    for (unsigned i = 0; i < 4; i++) {
        snprintf(prop, sizeof prop, "QUAVEL_SELECTION_%u", i);
        c.sel_prop[i] = x->XInternAtom(dpy, prop, False);
    }
    c.xfixes_event = -1;
    int fmaj = 5, fmin = 0;
    if (lost()) return false;
    if (x->groups.xfixes.have && x->XFixesQueryExtension(dpy, &ev, &er) && !c.dead &&
        x->XFixesQueryVersion(dpy, &fmaj, &fmin) && !c.dead) {
        x->XFixesSelectSelectionInput(dpy, c.win, c.clipboard,
                                      XFixesSetSelectionOwnerNotifyMask |
                                          XFixesSelectionWindowDestroyNotifyMask |
                                          XFixesSelectionClientCloseNotifyMask);
        c.xfixes_event = ev;
    }
    c.xi_opcode = -1;
    int xi_major = 2, xi_minor = 0;
    if (x->groups.device_hold.have &&
        x->XQueryExtension(dpy, "XInputExtension", &c.xi_opcode, &ev, &er) &&
        (c.dead || x->XIQueryVersion(dpy, &xi_major, &xi_minor) != Success || xi_major < 2))
        c.xi_opcode = -1;
    c.clipboard_changed = true;
    x->XSync(dpy, False);
    if (lost()) return false;
    g_open = true;
    return true;
}

// Whether a listener took the event.
bool hand_on(x11_conn *c, const XEvent *ev) {
    for (size_t i = 0; i < g_handler_count; i++)
        if (g_handlers[i](c, ev)) return true;
    return false;
}

} // namespace

std::mutex &x11_display_mutex(void) {
    return g_mu;
}

void x11_set_event_handlers(const x11_event_handler *handlers, size_t count) {
    X11_LOCKED;
    g_handlers = handlers;
    g_handler_count = count;
}

x11_conn *x11_conn_open(char *err, size_t err_size) {
    X11_LOCKED;
    // A broken connection is left behind (closing it is not safe) and a new one opened.
    if (g_open && !g_conn.dead) return &g_conn;
    g_open = false;
    if (!open_locked(err, err_size)) return nullptr;
    return &g_conn;
}

x11_conn *x11_conn_live(void) {
    return g_open && !g_conn.dead ? &g_conn : nullptr;
}

Display *x11_open_display(const x11_api *x, bool *lost) {
    {
        std::lock_guard<std::mutex> g(g_handlers_mu);
        XErrorHandler prev = x->XSetErrorHandler(on_error);
        if (prev != on_error) g_prev_handler = prev;
        if (x->groups.io_exit_handler.have) {
            XIOErrorHandler prev_io = x->XSetIOErrorHandler(on_io_error);
            if (prev_io != on_io_error) g_prev_io = prev_io;
        }
    }
    // Without the exit handler (libX11 before 1.7) our I/O error handler is not installed.
    Display *dpy = x->groups.io_exit_handler.have ? open_guarded(x) : x->XOpenDisplay(nullptr);
    if (!dpy) return nullptr;
    *lost = false;
    // Without the exit handler (libX11 before 1.7) Xlib ends the process whatever the handler
    // does: its own message is then the only word the user gets.
    if (!x->groups.io_exit_handler.have) return dpy;
    for (std::atomic<Display *> &o : g_ours) {
        Display *none = nullptr;
        if (o.compare_exchange_strong(none, dpy)) break;
    }
    x->XSetIOErrorExitHandler(dpy, on_io_exit, lost);
    return dpy;
}

void x11_close_display(const x11_api *x, Display *dpy) {
    for (std::atomic<Display *> &o : g_ours) {
        Display *d = dpy;
        o.compare_exchange_strong(d, nullptr);
    }
    x->XCloseDisplay(dpy);
}

int x11_take_error(void) {
    int e = g_error;
    g_error = 0;
    return e;
}

uint64_t x11_now_ms(void) {
    return posix_now_millis();
}

bool x11_wait_event(x11_conn *c, uint64_t deadline_ms, bool (*want)(const XEvent *, void *),
                    void *arg, XEvent *ev) {
    const x11_api *x = c->x;
    XEvent scratch;
    if (!ev) ev = &scratch;
    for (;;) {
        while (!c->dead && x->XPending(c->dpy) > 0) {
            x->XNextEvent(c->dpy, ev);
            if (c->xfixes_event >= 0 && ev->type == c->xfixes_event + XFixesSelectionNotify) {
                if (((const XFixesSelectionNotifyEvent *)ev)->owner != c->win)
                    c->clipboard_changed = true;
            } else if (g_capturing && (ev->type == KeyPress || ev->type == KeyRelease)) {
                keep_key(x11_key_event{ev->xkey.keycode, ev->type == KeyPress, 0});
                ev->xkey.keycode = 0;
            } else if (ev->type == GenericEvent && ev->xcookie.extension == c->xi_opcode) {
                if (g_capturing_devices) capture_device_event(c, &ev->xcookie);
            } else if (hand_on(c, ev)) {
                continue;
            } else if (want && want(ev, arg))
                return true;
        }
        if (c->dead || !want) return false;
        uint64_t now = x11_now_ms();
        if (now >= deadline_ms) return false;
        struct pollfd p = {ConnectionNumber(c->dpy), POLLIN, 0};
        poll(&p, 1, (int)(deadline_ms - now));
    }
}

int x11_display_lost(void) {
    X11_LOCKED;
    return g_open && g_conn.dead ? 1 : 0;
}

void x11_capture_keys(void) {
    g_capturing = true;
}

void x11_capture_devices(void) {
    g_capturing_devices = true;
}

void x11_capture_take(x11_conn *c, bool devices, key_queue<x11_key_event> *out) {
    if ((g_capturing || g_capturing_devices) && !c->dead) {
        c->x->XSync(c->dpy, False);
        x11_wait_event(c, 0, nullptr, nullptr, nullptr);
    }
    g_capturing = false;
    if (devices) g_capturing_devices = false;
    // What stays kept goes round to the back, in its order.
    x11_key_event k;
    for (size_t n = g_captured.size(); n > 0 && g_captured.take(&k); n--)
        (devices || k.device == 0 ? out : &g_captured)->push(k);
    key_memory_wipe(&k, sizeof k);
}

int x11_serve_queued(void) {
    // A holder of the mutex reads the connection itself.
    std::unique_lock<std::mutex> g(g_mu, std::try_to_lock);
    x11_conn *c = g.owns_lock() ? x11_conn_live() : nullptr;
    if (!c) return -1;
    x11_wait_event(c, 0, nullptr, nullptr, nullptr);
    return ConnectionNumber(c->dpy);
}

void x11_drop_errors_of(Display *dpy) {
    g_other = dpy;
}
