// What the key source (x11_keys.cpp) tells the typing, and the hotkey the worker has it watch.
// Internal to the backend.
#pragma once

#include <stdint.h>

#include <vector>

#include "platform/x11/x11_display.h"

// Fills keys (a bitmap by keycode, as XQueryKeymap's) with the keys the user's devices hold as the
// key source saw them: their own press and release events up to now, the library's left out.
// While the library has released a key the user holds, the server's state says it is up, and a
// release the user makes then changes nothing there: this record still tells. 0 when no key
// source is open, -1 when it could not catch up in time. Caller holds the display mutex of c.
int x11_keys_user_held(x11_conn *c, unsigned char keys[32]);

// The hotkey the worker watches (x11_hotkey.cpp): its keycodes and the exact modifier states its
// grab takes. A press of one of them in one of those states is the hotkey's, not a chord, and is
// reported as KEY_EVENT_HOTKEY when the key is let go. Empty lists: no hotkey is watched.
void x11_keys_watch_hotkey(const std::vector<uint8_t> &keycodes,
                           const std::vector<unsigned> &masks);
