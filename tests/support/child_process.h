// Child processes of the tests and benchmark programs: started from an argv (never through a
// shell), with the descriptors and environment each caller needs, waited for or ended by pid.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

// Where one of a child's standard descriptors goes.
enum class child_io {
    inherit, // this process's own
    null,    // /dev/null
    pipe,    // a pipe to this process (child_process::in, out or err)
};

struct child_options {
    child_io in = child_io::inherit, out = child_io::inherit, err = child_io::inherit;
    // A descriptor of the caller's (a log file, a pipe) for stdout or stderr; wins over out/err.
    // The caller keeps it and closes it.
    int out_fd = -1, err_fd = -1;
    // "NAME=value" entries over this process's environment (or alone, with clear_env).
    std::vector<std::string> env;
    bool clear_env = false;
    // Run in the child just before exec (a user change, a working directory); false: not started.
    std::function<bool()> before_exec;
};

struct child_process {
    pid_t pid = 0;
    int in = -1, out = -1, err = -1; // this process's ends of the pipes asked for
};

// Starts argv[0] (looked up on PATH when it has no slash). False, with nothing left running, when
// it could not be started: no such program, before_exec failed, fork or pipe failed.
bool child_start(child_process *c, const std::vector<std::string> &argv,
                 const child_options &o = {});
// Waits for its end and closes its pipes; its exit status, or -1 when a signal ended it (or none
// was started). The signal that ended it, or 0, into *signal when signal is not NULL.
int child_wait(child_process *c, int *signal = nullptr);
// Waits up to timeout_ms for it to end by itself: true once it has (waited for, its pipes closed),
// or when none runs.
bool child_exited(child_process *c, int timeout_ms);
// Ends it by its pid (SIGTERM, SIGKILL after grace_ms), waits for it and closes its pipes; nothing
// when none runs.
void child_stop(child_process *c, int grace_ms = 2000);

// One line (without its line feed) from the child's stdout within timeout_ms.
bool child_read_line(child_process *c, std::string *line, int timeout_ms);
// The child's stdout to its end, within timeout_ms (< 0: no limit); false when time ran out.
bool child_read_all(child_process *c, std::string *out, int timeout_ms = -1);

// Runs argv to its end; stdout into *out when out is not NULL. Its exit status, or -1 when it
// could not start, a signal ended it, or it did not end within timeout_ms (< 0: no limit; it is
// then ended by its pid).
int child_run(const std::vector<std::string> &argv, const child_options &o = {},
              std::string *out = nullptr, int timeout_ms = -1);

// The path of prog on PATH, when it is an executable there.
bool find_program(const char *prog, std::string *path);
bool have_program(const char *prog);
