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
// no-op otherwise), and what was recorded before is forgotten either way.
void x11_own_keys_watch(bool on);
bool x11_own_keys_watched(void);
