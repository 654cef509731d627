// Where a character starts and how long it is, as the typed buffer and the key loop step through
// what the user typed: whole characters of every length, and stray bytes that must not make a
// step run past a character's four bytes.
#include <gtest/gtest.h>

#include <string.h>

#include "util/utf8.h"

namespace {

struct step_case {
    const char *name;
    const char *text;
    size_t len_at_0;      // utf8_char_len(text, strlen)
    size_t start_of_last; // utf8_char_start(text, strlen)
};

const step_case k_steps[] = {
    {"ascii", "ab", 1, 1},
    {"two_bytes", "\xc3\xa9", 2, 0},          // é
    {"three_bytes", "a\xe2\x82\xac", 1, 1},   // a€
    {"four_bytes", "\xf0\x9f\x98\x80", 4, 0}, // 😀
    {"stray_continuations", "\x80\x80\x80\x80\x80\x80", 4, 2},
    {"lead_cut_short", "a\xe2\x82", 1, 1},
};

TEST(Utf8Step, FindsEachCharactersStartAndLength) {
    for (const step_case &c : k_steps) {
        SCOPED_TRACE(c.name);
        size_t n = strlen(c.text);
        EXPECT_EQ(utf8_char_len(c.text, n), c.len_at_0);
        EXPECT_EQ(utf8_char_start(c.text, n), c.start_of_last);
    }
    EXPECT_EQ(utf8_char_len("a", 0), 0u);
    EXPECT_EQ(utf8_char_start("a", 0), 0u);
}

} // namespace
