// The output of a command run by sh -c, for the {shell:COMMAND} placeholder.
#pragma once

#include <stddef.h>

#include <string>

// Runs `sh -c command` with the user's rights and environment, its standard input /dev/null, and
// collects its standard output (at most cap bytes are kept; more is read and dropped). Gives up
// after timeout_ms, ending the command's whole process group. true when the command exited with
// status 0 in time; else false with the reason in err.
bool shell_run(const char *command, int timeout_ms, size_t cap, std::string &out, char *err,
               size_t err_size);
