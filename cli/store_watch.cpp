/*
 * Detects a changed file by comparing stat snapshots; changed() stores a differing one as the
 * baseline for its next call.
 */
#include "store_watch.h"

#include <sys/stat.h>

namespace quavel_cli {

// path_ is declared before last_, so it is already set when take() reads it here.
store_watch::store_watch(std::string path) : path_(std::move(path)), last_(take()) {}

store_watch::fingerprint store_watch::take() const {
    fingerprint f;
    struct stat st;
    if (stat(path_.c_str(), &st) != 0) return f;
    f.exists = true;
    f.dev = st.st_dev;
    f.ino = st.st_ino;
    f.size = st.st_size;
    f.mtime_ns = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
    f.ctime_ns = st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec;
    return f;
}

bool store_watch::changed() {
    fingerprint now = take();
    if (now == last_) return false;
    last_ = now;
    return true;
}

} // namespace quavel_cli
