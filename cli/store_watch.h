// Notices that another process saved the store. Saves replace the file by a rename, so the inode
// changes with every save; size and modification time cover editors that write in place.
#pragma once

#include <sys/types.h>

#include <string>

namespace quavel_cli {

class store_watch {
public:
    explicit store_watch(std::string path);
    // True once per change of the file since the previous call (or since construction).
    bool changed();

private:
    struct fingerprint {
        bool exists = false;
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = 0;
        long long mtime_ns = 0;
        long long ctime_ns = 0;
        bool operator==(const fingerprint &) const = default;
    };
    fingerprint take() const;

    std::string path_;
    fingerprint last_;
};

} // namespace quavel_cli
