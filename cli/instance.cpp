#include "instance.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "atomic_file.h"
#include "failure.h"
#include "store_location.h"
#include "text_input.h"

namespace quavel_cli {

namespace {

void sleep_ms(int ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

std::string base_path(const std::string &dir, const std::string &store_path) {
    return dir + "/" + store_key(store_path);
}

pid_t read_pid(int fd) {
    char buf[32] = {0};
    ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
    if (n <= 0) return 0;
    return static_cast<pid_t>(atol(buf));
}

// The pid a starting process writes right after it took the lock: wait a moment for it.
pid_t read_pid_patiently(int fd) {
    for (int i = 0; i < 50; i++) {
        if (pid_t pid = read_pid(fd)) return pid;
        sleep_ms(10);
    }
    return 0;
}

} // namespace

instance_lock::instance_lock(instance_lock &&o) noexcept
    : fd_(o.fd_), pid_path_(std::move(o.pid_path_)), state_path_(std::move(o.state_path_)),
      notice_path_(std::move(o.notice_path_)) {
    o.fd_ = -1;
}

instance_lock::~instance_lock() {
    if (fd_ < 0) return;
    // Unlinked while still locked, so that no other process can lock this file and then find a
    // different one under the same name.
    unlink(state_path_.c_str());
    unlink(pid_path_.c_str());
    close(fd_);
}

instance_lock instance_lock::acquire(const std::string &store_path) {
    const std::string base = base_path(runtime_dir(true), store_path);
    instance_lock lock;
    lock.pid_path_ = base + ".pid";
    lock.state_path_ = base + ".json";
    lock.notice_path_ = base + ".notice";
    for (int attempt = 0;; attempt++) {
        int fd = open(lock.pid_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) fail("cannot open " + lock.pid_path_ + ": " + errno_text(errno));
        // open() applied the umask: a pid file that its user cannot read hides the worker.
        fchmod(fd, 0600);
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            // A status or stop probing at this moment holds a shared lock briefly.
            if (errno == EWOULDBLOCK && attempt < 25) {
                close(fd);
                sleep_ms(20);
                continue;
            }
            pid_t pid = read_pid_patiently(fd);
            close(fd);
            throw failure(exit_running,
                          "already running for this store" +
                              (pid ? " (pid " + std::to_string(pid) + ")" : std::string()));
        }
        // The file may have been unlinked by an exiting worker between open and flock.
        struct stat held, named;
        if (fstat(fd, &held) != 0 || stat(lock.pid_path_.c_str(), &named) != 0 ||
            held.st_ino != named.st_ino || held.st_dev != named.st_dev) {
            close(fd);
            continue;
        }
        std::string pid = std::to_string(getpid()) + "\n";
        if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) < 0) {
            int err = errno;
            close(fd);
            fail("cannot write " + lock.pid_path_ + ": " + errno_text(err));
        }
        // What an earlier worker left for a `stop` that never came is not this one's.
        unlink(lock.notice_path_.c_str());
        lock.fd_ = fd;
        return lock;
    }
}

void instance_lock::publish(const std::string &state_json) const {
    // Readable by its user whatever the umask (0777 would leave it unreadable to `status`).
    write_file_atomically(state_path_, state_json + "\n", 0600);
}

void instance_lock::leave_stop_notice(const std::string &notice) const {
    write_file_atomically(notice_path_, notice + "\n", 0600);
}

instance_probe probe_instance(const std::string &store_path) {
    instance_probe p;
    std::string dir = runtime_dir(false);
    if (dir.empty()) return p;
    const std::string base = base_path(dir, store_path);
    int fd = open((base + ".pid").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return p;
    if (flock(fd, LOCK_SH | LOCK_NB) == 0) {
        close(fd); // nobody holds it: a file left by a process that was killed
        return p;
    }
    p.running = errno == EWOULDBLOCK;
    if (p.running) p.pid = read_pid_patiently(fd);
    close(fd);
    if (p.running) {
        try {
            p.state_json = read_input(base + ".json", 1 << 20, "state");
        } catch (const failure &) {
            // Published only once the worker runs.
        }
    }
    return p;
}

bool wait_for_instance_exit(const std::string &store_path, int timeout_ms) {
    std::string dir = runtime_dir(false);
    if (dir.empty()) return true;
    int fd = open((base_path(dir, store_path) + ".pid").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    for (int waited = 0; waited <= timeout_ms; waited += 20) {
        if (flock(fd, LOCK_SH | LOCK_NB) == 0) {
            close(fd);
            return true;
        }
        sleep_ms(20);
    }
    close(fd);
    return false;
}

std::string take_stop_notice(const std::string &store_path) {
    std::string dir = runtime_dir(false);
    if (dir.empty()) return {};
    const std::string path = base_path(dir, store_path) + ".notice";
    std::string text;
    try {
        text = read_input(path, 4096, "stop notice");
    } catch (const failure &) {
        return {}; // none left
    }
    unlink(path.c_str());
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

} // namespace quavel_cli
