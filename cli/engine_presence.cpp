#include "engine_presence.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <vector>

#include "failure.h"
#include "store_location.h"

namespace quavel_cli {

namespace {

std::string lock_path(const std::string &dir, const std::string &store_path) {
    return dir + "/" + store_key(store_path) + ".engine";
}

} // namespace

bool engine_presence::hold(std::string *why) {
    if (fd_ >= 0) return true;
    try {
        const std::string path = lock_path(runtime_dir(true), store_);
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) {
            *why = "cannot open " + path + ": " + errno_text(errno);
            return false;
        }
        // Exclusive: a second engine for the same store (another session's) is refused, and a
        // probe's shared lock fails while this one is held.
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            *why = path + " is held by another engine";
            close(fd);
            return false;
        }
        fd_ = fd;
        return true;
    } catch (const failure &f) {
        *why = f.what();
        return false;
    }
}

void engine_presence::release() {
    if (fd_ < 0) return;
    close(fd_);
    fd_ = -1;
}

bool engine_selected(const std::string &store_path) {
    const std::string dir = runtime_dir(false);
    if (dir.empty()) return false;
    int fd = open(lock_path(dir, store_path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool held = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return held;
}

bool engine_installed() {
    std::vector<std::string> dirs;
    const char *path = getenv("IBUS_COMPONENT_PATH");
    if (path && path[0]) {
        std::string all = path;
        for (size_t at = 0; at <= all.size();) {
            size_t end = all.find(':', at);
            if (end == std::string::npos) end = all.size();
            if (end > at) dirs.push_back(all.substr(at, end - at));
            at = end + 1;
        }
    } else {
#ifdef QV_IBUS_COMPONENT_DIR
        dirs.push_back(QV_IBUS_COMPONENT_DIR);
#endif
        dirs.push_back("/usr/share/ibus/component");
    }
    for (const std::string &d : dirs)
        if (access((d + "/quavel.xml").c_str(), R_OK) == 0) return true;
    return false;
}

std::string engine_selection_help(const std::string &backend) {
    if (backend == "kde")
        return "select it in System Settings: Keyboard > Virtual Keyboard > IBus Wayland, then run "
               "`ibus engine quavel`";
    return "add it in Settings: Keyboard > Input Sources > + > Other > quavel, and pick it with "
           "Super+Space or the input source menu";
}

} // namespace quavel_cli
