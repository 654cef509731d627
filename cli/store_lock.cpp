#include "store_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>

#include "failure.h"

namespace quavel_cli {

namespace {

constexpr int k_wait_ms = 15000;

void sleep_ms(int ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

} // namespace

store_lock::store_lock(store_lock &&other) noexcept : fd_(other.fd_) {
    other.fd_ = -1;
}

store_lock &store_lock::operator=(store_lock &&other) noexcept {
    if (this != &other) {
        release();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

store_lock::~store_lock() {
    release();
}

void store_lock::release() {
    if (fd_ >= 0) close(fd_); // closing drops the flock
    fd_ = -1;
}

store_lock store_lock::acquire(const std::string &store_path, kind k) {
    const std::string path = store_path + ".lock";
    const bool exclusive = k == kind::exclusive;
    if (exclusive) {
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(store_path).parent_path(), ec);
        if (ec) fail("cannot create the store's directory for " + store_path + ": " + ec.message());
    }
    store_lock lock;
    lock.fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock.fd_ < 0 && !exclusive) lock.fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (lock.fd_ < 0) {
        if (!exclusive) return lock;
        fail("cannot open the lock file " + path + ": " + errno_text(errno));
    }
    const int op = (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
    // Polling with a deadline, not a blocking flock: a stuck holder must not hang the command.
    for (int waited = 0;; waited += 10) {
        if (flock(lock.fd_, op) == 0) return lock;
        if (errno != EWOULDBLOCK && errno != EINTR) {
            if (!exclusive) {
                lock.release();
                return lock;
            }
            fail("cannot lock " + path + ": " + errno_text(errno));
        }
        if (waited >= k_wait_ms)
            fail("the store is locked by another quavel command (" + path + "); try again");
        sleep_ms(10);
    }
}

} // namespace quavel_cli
