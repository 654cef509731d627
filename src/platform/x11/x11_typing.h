// Typing with XTest: what the other parts of the backend share with it. Internal to the backend.
#pragma once

#include <mutex>

// Serialises typing process-wide; also guards the spare-keycode slots. Taken before the display
// mutex, never after it.
std::mutex &x11_typing_mutex(void);

// Spare keycodes get one group each (plain and Shift levels) instead of four, as without XKB: set
// when the server did not give a spare keycode the groups written to it. Guarded by the typing
// mutex.
extern bool x11_one_group;
