// Text that the user hands to a command: arguments, files and standard input, checked before any
// of it reaches the library.
#pragma once

#include <stddef.h>

#include <string>
#include <string_view>

#include "failure.h"

namespace quavel_cli {

// Reads a whole file ("-": standard input), refusing more than limit bytes; what names the input
// in messages.
std::string read_input(const std::string &path, size_t limit, const std::string &what);

// Drops one final line feed (or CR LF): files and pipes end their last line with one, a snippet
// does not mean to type it.
std::string strip_final_newline(std::string text);

// Fails (with status) with "<what> is not valid UTF-8 (byte N)" or "<what> contains a NUL byte".
void check_text(std::string_view text, const std::string &what, int status = exit_failure);
// check_text plus a byte limit: "<what> too long (max N bytes)".
void check_field(std::string_view text, size_t max_bytes, const std::string &what,
                 int status = exit_failure);
// check_field for a value given on the command line, where a value out of range is a usage error.
inline void check_argument(std::string_view text, size_t max_bytes, const std::string &what) {
    check_field(text, max_bytes, what, exit_usage);
}

} // namespace quavel_cli
