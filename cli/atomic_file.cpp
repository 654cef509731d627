#include "atomic_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "failure.h"

namespace quavel_cli {

namespace {

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

mode_t new_file_mode() {
    mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

} // namespace

void write_file_atomically(const std::string &path, std::string_view data) {
    std::filesystem::path target(path);
    std::string dir = target.parent_path().empty() ? "." : target.parent_path().string();
    std::string tmpl = dir + "/." + target.filename().string() + ".XXXXXX";
    int fd = mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) fail("cannot write " + path + ": " + errno_text(errno));
    struct stat st;
    mode_t mode = stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : new_file_mode();
    bool ok = fchmod(fd, mode) == 0;
    ok = write_all(fd, data) && ok;
    ok = fsync(fd) == 0 && ok;
    int err = errno;
    ok = close(fd) == 0 && ok;
    if (!ok) {
        unlink(tmpl.c_str());
        fail("cannot write " + path + ": " + errno_text(err));
    }
    if (rename(tmpl.c_str(), path.c_str()) != 0) {
        err = errno;
        unlink(tmpl.c_str());
        fail("cannot write " + path + ": " + errno_text(err));
    }
    // The rename is durable only once the directory entry is on disk too.
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
}

} // namespace quavel_cli
