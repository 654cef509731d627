// Bounded reads and writes of another client's pipe (see fd_io.h).
#include "platform/fd_io.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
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
            break;
        }
    }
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
