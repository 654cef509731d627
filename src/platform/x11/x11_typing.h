// Typing with XTest: what the other parts of the backend share with it. Internal to the backend.
#pragma once

#include <mutex>

// Serialises typing process-wide; also guards the spare-keycode slots. Taken before the display
// mutex, never after it.
std::mutex &x11_typing_mutex(void);

// Tests: one group per spare keycode, as without XKB (false: as many as the server allows).
void x11_set_one_group_for_tests(bool one);
