// Bounded reads and writes of another client's pipe (see fd_io.h).
#include "platform/fd_io.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <time.h>
#include <unistd.h>

namespace {

uint64_t now_ms(void) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

} // namespace

void fd_write_all(int fd, const std::string &bytes, int timeout_ms) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    // A reader that closed its end raises SIGPIPE, whose default action ends the host's process:
    // held back on this thread while writing, and the one a write raised taken (EPIPE says it).
    sigset_t pipe_set, old, pending;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    bool broken = false;
    size_t done = 0;
    uint64_t until = now_ms() + (uint64_t)timeout_ms;
    while (done < bytes.size() && now_ms() < until) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += (size_t)n;
        } else if (n < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, 50);
        } else if (n < 0 && errno != EINTR) {
            broken = errno == EPIPE;
            break;
        }
    }
    if (broken && !was_pending) {
        timespec zero{0, 0};
        sigtimedwait(&pipe_set, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

bool fd_read_until(int fd, std::string *out, size_t want, int timeout_ms) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    char buf[65536];
    uint64_t until = now_ms() + (uint64_t)timeout_ms;
    while (out->size() < want) {
        uint64_t now = now_ms();
        if (now >= until) return false;
        pollfd pf{fd, POLLIN, 0};
        if (poll(&pf, 1, (int)(until - now)) <= 0) continue;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            return false;
        }
        out->append(buf, (size_t)n);
    }
    return false;
}
