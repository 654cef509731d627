/*
 * Runs the command line program on a store, appending its stderr, and its stdout unless the caller
 * wants it, to a log beside the store.
 */
#include "support/cli_run.h"

#include <fcntl.h>
#include <unistd.h>

int quavel_run(const char *cli, const std::string &store, std::vector<std::string> args,
               child_process *background, const std::vector<std::string> &env, std::string *out) {
    args.insert(args.begin(), {cli, "--store", store});
    std::string log = store + ".log";
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    child_options o;
    o.err_fd = fd;
    if (out)
        o.out = child_io::pipe;
    else
        o.out_fd = fd;
    o.env = env;
    child_process c;
    bool started = child_start(&c, args, o);
    if (fd >= 0) close(fd);
    if (!started) return -1;
    if (background) {
        *background = c;
        // Zero here means only started; waiting for the child or stopping it passes to the caller.
        return 0;
    }
    // Drained before the wait, since a child blocked on a full pipe would not end.
    if (out) child_read_all(&c, out);
    return child_wait(&c);
}
