// How a command ends when it cannot do its job: one exception type carrying the exit status, caught
// once in main, so every error reaches the user as one "quavel: <message>" line.
#pragma once

#include <stdexcept>
#include <string>

namespace quavel_cli {

// exit_running: start found a worker running for the store already. A status of its own, so that
// a service manager restarting failed starts can be told not to restart this one.
enum exit_status : int { exit_ok = 0, exit_failure = 1, exit_usage = 2, exit_running = 3 };

struct failure : std::runtime_error {
    int status;
    failure(int st, const std::string &message) : std::runtime_error(message), status(st) {}
};

// A command that could not be carried out (status 1).
[[noreturn]] void fail(const std::string &message);
// A command line that does not make sense (status 2).
[[noreturn]] void usage_fail(const std::string &message);
// A failed library call: its own message, with context in front when given.
[[noreturn]] void fail_library(const std::string &context = "");

// "quavel: warning: <message>" on standard error; the command goes on.
void warn(const std::string &message);
// "quavel: <message>" on standard error: progress that is neither data nor an error.
void note(const std::string &message);

// The errno text, for messages about files.
std::string errno_text(int err);

} // namespace quavel_cli
