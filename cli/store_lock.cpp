#include "store_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "core/file_replace.h"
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
    if (exclusive) make_private_parent_dirs(store_path.c_str());
    // The lock file is no more readable than the store; a link planted at its name is never
    // followed (O_NOFOLLOW), dangling or not.
    struct stat st;
    const mode_t mode = stat(store_path.c_str(), &st) == 0 ? st.st_mode & 0666 : 0600;
    store_lock lock;
    lock.fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (lock.fd_ >= 0)
        fchmod(lock.fd_, mode); // open() applied the umask
    else if (errno == EEXIST)
        lock.fd_ = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (lock.fd_ < 0 && !exclusive && errno != ELOOP)
        lock.fd_ = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (lock.fd_ < 0) {
        const int err = errno;
        if (err == ELOOP)
            fail("cannot lock " + path + ": it is a symbolic link, which is not followed");
        if (!exclusive) return lock;
        if (err == ENOENT || err == ENOTDIR)
            fail("cannot create the store's directory for " + store_path + ": " + errno_text(err));
        fail("cannot open the lock file " + path + ": " + errno_text(err));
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
