// The output of a command run by sh -c, for the {shell:COMMAND} and {choice:...} placeholders.
#pragma once

#include <stddef.h>

#include <string>

// Runs `sh -c command` with the user's rights and environment, its standard input /dev/null, and
// collects its standard output (at most cap bytes are kept; more is read and dropped). Gives up
// after timeout_ms, ending the command's whole process group. true when the command exited with
// status 0 in time; else false with the reason in err.
// With io: its input on the command's standard input instead (at most 64 KiB), give_up asked
// every few milliseconds (true ends the command's group, as the timeout does), and the exit
// status of a command that exited stored in status (-1 otherwise).
struct shell_io {
    const std::string *input = nullptr;
    bool (*give_up)(void) = nullptr;
    int status = -1;
};
bool shell_run(const char *command, int timeout_ms, size_t cap, std::string &out, char *err,
               size_t err_size, shell_io *io = nullptr);
