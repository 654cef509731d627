// Keys pressed as on a keyboard, for the KDE tests: through KWin's fake input on a connection of
// the test program's own (its grant file names it), so that KWin handles them as it handles a
// user's, global shortcuts included.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

// Presses the keys (evdev codes) in order and lets them go in reverse; false with the reason.
bool kwin_press_chord(const std::vector<uint32_t> &evdev_codes, std::string *why);
