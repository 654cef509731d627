// The CLIPBOARD and PRIMARY selections as data of any target: fetching a value from their owner,
// and offering values of our own (the text being pasted, then the user's selection given back).
// Caller holds the display mutex for every function here. Internal to the backend.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "platform/x11/x11_display.h"

// Answers to a conversion request fetched that long at most; an owner silent for longer gets no
// second request.
#define X11_SELECTION_WAIT_MS 300
#define X11_INCR_CHUNK_WAIT_MS 1000
// A whole read (every request of it, every chunk of its transfers) ends by then: an owner that
// streams slowly cannot keep a paste, and the input it holds, waiting longer.
#define X11_READ_MAX_MS 2000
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

// Asks the owner of selection (CLIPBOARD or XA_PRIMARY) for target and reads the answer (INCR
// transfers followed), keeping at most keep bytes, until deadline_ms of x11_now_ms at the latest.
// none: no owner, or the owner refused (*refused set when it was asked). timeout: the owner did
// not answer, or not all of it in time; a transfer left unfinished is drained as its chunks come
// (each deleted, which is what the owner waits for), so that the owner can serve others again.
x11_fetch x11_selection_fetch(x11_conn *c, Atom selection, Atom target, size_t keep,
                              uint64_t deadline_ms, x11_value *out, bool *refused);

// What we offer on selection (CLIPBOARD or XA_PRIMARY) while we own it, taken at server time
// since (its TIMESTAMP). An empty list offers nothing.
void x11_offer_set(x11_conn *c, Atom selection, std::vector<x11_value> values, Time since);
// Our values for selection, as last set (empty when we own nothing there).
const std::vector<x11_value> &x11_offer_values(x11_conn *c, Atom selection);
// Whether we offer anything on either selection.
bool x11_offering(void);
// Requests for one of the values offered on selection answered since that offer was set
// (TARGETS and TIMESTAMP not counted; still counted once another client took the selection), from
// the client that made the window of_client only unless it is None; and whether an INCR transfer
// is still under way.
int x11_offer_answered(x11_conn *c, Atom selection, Window of_client);
bool x11_offer_sending(void);
// A listener of the event reader (x11_set_event_handlers): true when it was a selection event for
// us (request, clear, a step of a transfer we send or of one we drain) and has been dealt with.
bool x11_selection_event(x11_conn *c, const XEvent *ev);
// The server's time now, from an empty change of a property of ours; CurrentTime when no answer.
Time x11_server_time(x11_conn *c);
// text as the values a text selection offers: UTF8_STRING, text/plain;charset=utf-8, STRING
// (Latin-1, '?' for what it lacks) and TEXT.
std::vector<x11_value> x11_text_values(x11_conn *c, const char *text);
