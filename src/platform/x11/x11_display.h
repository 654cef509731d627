// The backend's one connection to the X server, with its hidden window and atoms. Xlib is not
// thread-safe by default and the host may not have called XInitThreads, so every use of the
// Display goes through x11_display_mutex(). Internal to the backend.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <mutex>
#include <vector>

#include "platform/x11/x11_api.h"
#include "util/key_memory.h"

struct x11_conn {
    const x11_api *x;
    Display *dpy;
    Window root;
    Window win; // hidden, never mapped: selection requests are answered onto it
    Atom clipboard, utf8_string, string, incr, net_active_window, net_wm_pid, wm_class;
    Atom targets, timestamp, text, text_plain_utf8, time_probe;
    Atom multiple, atom_pair, clipboard_manager, save_targets, save_prop;
    Atom sel_prop[4];  // rotated, so that a late answer to a timed-out request is not taken for
    unsigned sel_next; // the answer to the next one
    int xfixes_event;  // first XFixes event code, or -1 without XFixes
    int xi_opcode;     // XInput 2's major opcode, or -1 without it (or without libXi)
    bool dead;         // the connection broke; every hook then reports failure
    bool clipboard_changed; // an XFixes owner event came since the last clipboard read
};

std::mutex &x11_display_mutex(void);
#define X11_LOCKED std::lock_guard<std::mutex> x11_guard_(x11_display_mutex())

// The reader's listeners: each is shown every event the reader does not keep for itself, in the
// order set, and returns true when the event was its own and has been dealt with (then no one
// after it, nor the caller waiting, sees it). Set by the opener of the connection
// (x11_backend.cpp: the selections, then the hotkey), so that this file depends on none of them.
// Takes the display mutex itself.
typedef bool (*x11_event_handler)(x11_conn *c, const XEvent *ev);
void x11_set_event_handlers(const x11_event_handler *handlers, size_t count);

// Opens DISPLAY on the first successful call and returns the connection; NULL with a reason in err
// ("backend x11: cannot open display :5"). Takes the display mutex itself.
x11_conn *x11_conn_open(char *err, size_t err_size);
// The open connection, or NULL before the first successful x11_conn_open or after it broke. Caller
// holds the display mutex.
x11_conn *x11_conn_live(void);

// Protocol errors on our Display are recorded instead of ending the process; this returns the last
// one's code (0 when none) and clears it. Caller holds the display mutex.
int x11_take_error(void);

// Reads queued events, noting XFixes owner changes (by other clients: our own taking of the
// clipboard is no change), keeping captured keys and handing the rest to the listeners
// (x11_set_event_handlers: selection requests answered, the hotkey followed), until one
// satisfies want (then true, the event in *ev) or deadline_ms of the monotonic clock passes
// (false). want NULL: drain what is queued and return false. Caller holds the display mutex.
bool x11_wait_event(x11_conn *c, uint64_t deadline_ms, bool (*want)(const XEvent *, void *),
                    void *arg, XEvent *ev);

// Key events that reach the connection through grabs of ours are kept, in order, instead of being
// dropped: those of a keyboard grab (the master's events: device 0) while x11_capture_keys is on,
// those of device grabs (x11_device_hold.h: device is the keyboard's id, repeats left out) while
// x11_capture_devices is on. x11_capture_take reads what the connection has and moves the
// keyboard grab's events, and the devices' too when devices is set, into out, turning that capture
// off; what it does not move stays kept. Both live in key memory (key_memory.h), each event wiped
// once taken. Caller holds the display mutex.
struct x11_key_event {
    unsigned kc;
    bool down;
    int device;
};
void x11_capture_keys(void);
void x11_capture_devices(void);
void x11_capture_take(x11_conn *c, bool devices, key_queue<x11_key_event> *out);

// Answers what the connection has queued (selection requests for what we offer, above all) when
// the display mutex is free, and returns the connection's descriptor for a caller that waits on
// other input meanwhile (-1 when there is no live connection or another thread holds the mutex,
// and so reads the connection itself).
int x11_serve_queued(void);

uint64_t x11_now_ms(void);

// Opens DISPLAY as one of the library's connections: its loss sets *lost (from within Xlib, on the
// thread that used it) for the caller to report, instead of Xlib printing it and ending the
// process. NULL when it cannot be opened. x11_close_display closes one that is not lost (closing a
// lost one is not safe: it is left behind).
Display *x11_open_display(const x11_api *x, bool *lost);
void x11_close_display(const x11_api *x, Display *dpy);

// The key source's own Display, whose protocol errors are dropped (NULL: none): a window it watches
// may end before its request arrives.
void x11_drop_errors_of(Display *dpy);
