#include "store_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "core/file_replace.h"
#include "core/store_lock_file.h"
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
    const bool exclusive = k == kind::exclusive;
    if (exclusive) make_private_parent_dirs(store_path.c_str());
    char path[4200] = "", err[4400];
    store_lock lock;
    lock.fd_ =
        store_lock_open(store_path.c_str(), O_RDWR, true, path, sizeof path, err, sizeof err);
    if (lock.fd_ < 0 && !exclusive && errno != ELOOP && path[0])
        lock.fd_ = store_lock_open(store_path.c_str(), O_RDONLY, false, path, sizeof path, err,
                                   sizeof err);
    if (lock.fd_ < 0) {
        const int err_no = errno;
        if (err_no == ELOOP) fail(err);
        if (!exclusive) return lock;
        if (!path[0]) fail(err);
        if (err_no == ENOENT || err_no == ENOTDIR)
            fail("cannot create the store's directory for " + store_path + ": " +
                 errno_text(err_no));
        fail("cannot open the lock file " + std::string(path) + ": " + errno_text(err_no));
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
            fail("cannot lock " + std::string(path) + ": " + errno_text(errno));
        }
        if (waited >= k_wait_ms)
            fail("the store is locked by another quavel command (" + std::string(path) +
                 "); try again");
        sleep_ms(10);
    }
}

} // namespace quavel_cli
