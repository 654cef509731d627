// The characters of a text that a backend can type. Shared by the desktop backends.
#pragma once

#include <stdint.h>

#include <vector>

// The characters of UTF-8 text that can be typed, in order: CR LF and a lone CR become one line
// feed (the Return key), tab stays (the Tab key); other control characters and malformed bytes
// are left out (there is no key for them).
std::vector<uint32_t> typeable_chars(const char *text);
