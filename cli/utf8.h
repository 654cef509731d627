// UTF-8 checks and terminal-width arithmetic for the command's own output.
#pragma once

#include <stddef.h>

#include <string>
#include <string_view>

namespace quavel_cli {

// Offset of the first byte that is not part of well-formed UTF-8 (overlong forms, surrogates and
// code points above U+10FFFF count as malformed), or npos when the whole text is well formed.
size_t utf8_invalid_at(std::string_view text);

// The text with every control character and malformed byte made visible (\n, \t, \xNN), and
// the invisible characters that change what a terminal shows (bidi controls, zero-width
// characters, line separators) as \uXXXX, so that a message or a table cell stays on one line and
// reads as what it holds whatever the user's data is.
std::string printable(std::string_view text);

// As printable, but line feeds and tabs stay as they are: a text of several lines shown on a
// terminal, which can no longer retitle, clear or write the clipboard of that terminal.
std::string terminal_safe(std::string_view text);

// As printable for control characters and malformed bytes only: every other character stays
// (list --plain, whose escapes scripts undo).
std::string controls_escaped(std::string_view text);

// Columns a UTF-8 text takes on a terminal: combining marks and format characters take none,
// East Asian wide and full-width characters (most emoji among them) two, everything else one.
size_t display_width(std::string_view text);

// The longest prefix of text that fits in width columns; when text is wider, the prefix ends with
// an ellipsis that is counted in the width.
std::string fit_width(std::string_view text, size_t width);

// The characters of text in lower case, for matching that ignores letter case in every script
// (a malformed byte becomes U+FFFD).
std::u32string case_folded(std::string_view text);

} // namespace quavel_cli
