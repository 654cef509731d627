// The advisory lock beside the store that serialises the read-change-save cycles of quavel
// commands running at the same time.
#pragma once

#include <string>

namespace quavel_cli {

class store_lock {
public:
    enum class kind { shared, exclusive };

    store_lock() = default;
    store_lock(const store_lock &) = delete;
    store_lock &operator=(const store_lock &) = delete;
    store_lock(store_lock &&other) noexcept;
    store_lock &operator=(store_lock &&other) noexcept;
    ~store_lock();

    // Locks "<store>.lock". An exclusive lock creates the store's directory and the lock file as
    // needed and fails when it cannot; a shared lock is best effort (a reader of a store in a
    // directory that does not exist, or is read-only, has nothing to be protected from). Waits
    // for another holder up to a few seconds, then fails naming the lock file.
    static store_lock acquire(const std::string &store_path, kind k);

    bool held() const { return fd_ >= 0; }
    void release();

private:
    int fd_ = -1;
};

} // namespace quavel_cli
