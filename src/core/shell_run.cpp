// Runs a placeholder's command. The deadline follows the monotonic clock directly: the platform's
// clock hook may be fixed by a host (or a test), and a command must still be ended in time.
#include "core/shell_run.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

namespace {

long long mono_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int wait_child(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

} // namespace

bool shell_run(const char *command, int timeout_ms, size_t cap, std::string &out, char *err,
               size_t err_size, shell_io *io) {
    out.clear();
    if (io) io->status = -1;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        snprintf(err, err_size, "cannot run the command: %s", strerror(errno));
        return false;
    }
    // The input goes through a socket, so that a command that exits without reading it costs a
    // failed send, not the SIGPIPE that a pipe would raise in the host.
    int in[2] = {-1, -1};
    if (io && io->input && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) {
        snprintf(err, err_size, "cannot run the command: %s", strerror(errno));
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    if (in[1] >= 0)
        posix_spawn_file_actions_adddup2(&fa, in[1], 0);
    else
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawnattr_init(&attr);
    // A group of its own, so that a timeout ends what the command started too.
    posix_spawnattr_setpgroup(&attr, 0);
    // The signals a host blocks for a loop of its own (the quavel worker's) are not the command's.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
    char sh[] = "/bin/sh", dash_c[] = "-c";
    char *argv[] = {sh, dash_c, const_cast<char *>(command), nullptr};
    pid_t pid;
    int rc = posix_spawn(&pid, sh, &fa, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    close(fds[1]);
    if (in[1] >= 0) close(in[1]);
    if (rc != 0) {
        close(fds[0]);
        if (in[0] >= 0) close(in[0]);
        snprintf(err, err_size, "cannot run the command: %s", strerror(rc));
        return false;
    }
    if (in[0] >= 0) {
        // A list of lines fits the socket's buffer: sent whole without waiting for the reader.
        const std::string &text = *io->input;
        for (size_t done = 0; done < text.size();) {
            ssize_t n =
                send(in[0], text.data() + done, text.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += (size_t)n;
        }
        shutdown(in[0], SHUT_WR);
    }
    long long deadline = mono_ms() + timeout_ms;
    bool timed_out = false, given_up = false, exited = false;
    int status = 0;
    char buf[4096];
    auto keep = [&](ssize_t n) {
        size_t room = out.size() < cap ? cap - out.size() : 0;
        out.append(buf, (size_t)n < room ? (size_t)n : room);
    };
    for (;;) {
        long long left = deadline - mono_ms();
        if (left <= 0 || (io && io->give_up && io->give_up())) {
            timed_out = left <= 0;
            given_up = !timed_out;
            break;
        }
        // In short slices, to see the shell exit while something it left in the background
        // still holds the pipe open: its output is what it printed before it exited.
        struct pollfd p = {fds[0], POLLIN, 0};
        int pr = poll(&p, 1, left < 20 ? (int)left : 20);
        if (pr < 0 && errno == EINTR) continue;
        if (pr == 0) {
            pid_t w = waitpid(pid, &status, WNOHANG);
            if (w == pid) {
                exited = true;
                fcntl(fds[0], F_SETFL, O_NONBLOCK);
                ssize_t n;
                while ((n = read(fds[0], buf, sizeof buf)) > 0)
                    keep(n);
                break;
            }
            continue;
        }
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        keep(n);
    }
    close(fds[0]);
    if (in[0] >= 0) close(in[0]);
    if (timed_out || given_up) {
        kill(-pid, SIGKILL);
        if (!exited) wait_child(pid);
        out.clear();
        if (timed_out)
            snprintf(err, err_size, "the command did not finish within %d ms", timeout_ms);
        else
            snprintf(err, err_size, "the command was ended: the worker is stopping");
        return false;
    }
    if (!exited) status = wait_child(pid);
    if (io && WIFEXITED(status)) io->status = WEXITSTATUS(status);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        out.clear();
        if (WIFEXITED(status))
            snprintf(err, err_size, "the command exited with status %d", WEXITSTATUS(status));
        else
            snprintf(err, err_size, "the command was ended by signal %d", WTERMSIG(status));
        return false;
    }
    return true;
}
