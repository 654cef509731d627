// Typing with XTest: what the other parts of the backend share with it. Internal to the backend.
#pragma once

#include <mutex>
#include <vector>

#include "platform/x11/x11_display.h"

// Spare keycodes get one group each (plain and Shift levels) instead of four, as without XKB: set
// when the server did not give a spare keycode the groups written to it. Guarded by the spare
// keycodes' lock (x11_slots_mutex).
extern bool x11_one_group;

// Presses the keys of syms in order and releases them in reverse (a chord such as Ctrl+V), with the
// keyboard made ready as for typing: nothing is sent while a grab is active (TYPE_SKIPPED), keys
// the user holds are released and pressed again afterwards. Caller holds the spare keycodes' lock
// and the display mutex (through display). TYPE_* results as typing.
int x11_press_chord(x11_conn *c, const std::vector<KeySym> &syms,
                    std::unique_lock<std::mutex> *display);
