// The text the typing benchmarks type, when it has arrived, and how what arrived is scored. Shared
// by the typing benchmarks.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

// The code points of UTF-8 text (well-formed input only).
std::vector<uint32_t> decode(const std::string &s);

// A fixed mix: mostly ASCII words, with accented Latin, Greek, Cyrillic, CJK, emoji, tabs and
// line feeds, chars code points long. narrow: ASCII and accented Latin only, so that every missing
// character fits the X11 spare keycodes at once.
std::string mixed_text(size_t chars, bool narrow);

// Edit distance in characters: every character received wrong, lost or extra counts one.
size_t edit_distance(const std::vector<uint32_t> &a, const std::vector<uint32_t> &b);

// Waits until what received gives (the text an application wrote out) is text, or has not grown
// for 2 s (a character lost, or the application gone); the time (now_us) it last grew, start_us
// when it never did.
uint64_t arrival_us(const std::function<std::string()> &received, const std::string &text,
                    uint64_t start_us);
