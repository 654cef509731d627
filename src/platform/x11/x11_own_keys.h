// The library's own key events. XTest keys come from one shared device whatever client sent them,
// so every key the library sends is recorded first, and the key source leaves out an XTest event
// that matches the oldest recorded one. The hold, the typing and the key source all use it.
// Internal to the backend.
#pragma once

#include "platform/x11/x11_display.h"

// Sends a key event of the library's through XTest on c, recorded first: every key the library
// sends goes through here. Caller holds the display mutex.
void x11_send_own_key(x11_conn *c, unsigned kc, bool down);
// Whether an XTest key event is one the library sent; consumes its record.
bool x11_own_key_take(unsigned kc, bool down);
// The key source opened (on) or closed: keys are recorded only while one is open (recording is a
// no-op otherwise), and what was recorded before is forgotten either way. marker and capture: the
// source's window and the property of it that x11_own_keys_capture sets (None: not told).
void x11_own_keys_watch(bool on, Window marker = None, Atom capture = None);
bool x11_own_keys_watched(void);

// The XTest keys that come while a keyboard grab of the hold keeps them (on) are the user's but
// reach no application until they are sent on: the key source is told, in order with the events
// (a property of its marker set, then deleted), to leave them out, and follows the copies sent on
// instead (x11_send_user_key), in the state they are then typed in, as the application gets them.
// Caller holds the display mutex, and the server from before the keys are kept until the source is
// told (on), or from the last one kept until it is told (off).
void x11_own_keys_capture(x11_conn *c, bool on);
// Sends on a key the user typed, kept by the hold: through XTest on c, not recorded, so that the
// key source takes it for the user's. Caller holds the display mutex.
void x11_send_user_key(x11_conn *c, unsigned kc, bool down);
