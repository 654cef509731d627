// The one worker process per store: its pid file (locked for as long as it runs) and the state
// file in which it publishes its settings and statistics for `status` and `stats`.
#pragma once

#include <sys/types.h>

#include <string>

namespace quavel_cli {

// Held by `start` for its whole run. The flock on the pid file, not the file's existence, says
// that the worker runs: a killed process leaves a file but no lock.
class instance_lock {
public:
    // Fails with "already running for this store (pid N)" when another process holds it.
    static instance_lock acquire(const std::string &store_path);
    instance_lock(const instance_lock &) = delete;
    instance_lock &operator=(const instance_lock &) = delete;
    instance_lock(instance_lock &&o) noexcept;
    ~instance_lock();
    // Replaces the state file's content (a JSON document).
    void publish(const std::string &state_json) const;
    // Leaves what the user should hear of the worker's stop (one line) for `stop`, which prints
    // it: a worker stopped that way has no terminal of its own, or one nobody watches.
    void leave_stop_notice(const std::string &notice) const;

private:
    instance_lock() = default;
    int fd_ = -1;
    std::string pid_path_, state_path_, notice_path_;
};

struct instance_probe {
    bool running = false;
    pid_t pid = 0;
    std::string state_json; // the last published state; may be empty just after start
};

// Looks for the process that runs the worker for this store.
instance_probe probe_instance(const std::string &store_path);

// Waits up to timeout_ms for that process to end; true when it has.
bool wait_for_instance_exit(const std::string &store_path, int timeout_ms);

// The notice the ended worker left (leave_stop_notice), removed once read; empty when none.
std::string take_stop_notice(const std::string &store_path);

} // namespace quavel_cli
