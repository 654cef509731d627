// Reading and writing a descriptor another client holds the other end of (a clipboard transfer's
// pipe) without hanging on it: each call gives up after a bounded time. Shared by the desktop
// modules.
#pragma once

#include <stddef.h>

#include <string>

// Writes all of bytes to fd (made non-blocking), giving up after timeout_ms, so that a reader that
// never reads cannot hold the caller up.
void fd_write_all(int fd, const std::string &bytes, int timeout_ms);

// Appends what fd (made non-blocking) gives to *out until it ends, *out holds want bytes or more,
// or timeout_ms have passed. Whether it ended (the writer closed its end).
bool fd_read_until(int fd, std::string *out, size_t want, int timeout_ms);
