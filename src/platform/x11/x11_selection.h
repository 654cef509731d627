// The CLIPBOARD selection as data of any target: fetching a value from its owner, and offering
// values of our own (the text being pasted, then the user's clipboard given back). Caller holds
// the display mutex for every function here. Internal to the backend.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

#include "platform/x11/x11_display.h"

// Answers to a conversion request fetched that long at most; an owner silent for longer gets no
// second request.
#define X11_SELECTION_WAIT_MS 300
#define X11_INCR_CHUNK_WAIT_MS 1000
// A transfer is read to its end even past what the caller keeps (the owner waits for it), but
// abandoned beyond this size.
#define X11_INCR_MAX_BYTES (64u << 20)

// One value as the property held it: items of format bits, in Xlib's layout (a 32-bit item takes
// a long), so that it can be offered again exactly as it came.
struct x11_value {
    Atom target = None;
    Atom type = None;
    int format = 8;
    unsigned long items = 0;
    std::string bytes;
    bool cut = false; // more than the caller keeps was sent; bytes holds the first part
};

enum class x11_fetch { data, none, timeout };

// Asks the owner of CLIPBOARD for target and reads the answer (INCR transfers followed), keeping
// at most keep bytes. none: no owner, or the owner refused (*refused set when it was asked).
x11_fetch x11_selection_fetch(x11_conn *c, Atom target, size_t keep, x11_value *out, bool *refused);

// What we offer on CLIPBOARD while we own it. An empty list offers nothing.
void x11_offer_set(x11_conn *c, std::vector<x11_value> values);
// Our values, as last set (empty when we own nothing).
const std::vector<x11_value> &x11_offer_values(void);
// Requests for one of the offered values answered since the offer was set (TARGETS and TIMESTAMP
// not counted), and whether an INCR transfer is still under way.
int x11_offer_answered(void);
bool x11_offer_sending(void);
// Called by the event reader for each event: true when it was a selection event for us (request,
// clear, or a step of a transfer we send) and has been dealt with.
bool x11_selection_event(x11_conn *c, const XEvent *ev);
