#include "store_location.h"

#include <errno.h>
#include <pwd.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "failure.h"
#include "quavel.h"

namespace quavel_cli {

namespace {

std::string env(const char *name) {
    const char *v = getenv(name);
    return v ? v : "";
}

std::string home_dir() {
    std::string home = env("HOME");
    if (!home.empty()) return home;
    const passwd *pw = getpwuid(getuid());
    return pw && pw->pw_dir ? pw->pw_dir : "";
}

// Absolute and lexically tidy ("a/../b" stays as the user's file system sees it only after
// resolution, so only "." segments and doubled slashes are removed).
std::string absolute_path(const std::string &path) {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(path, ec);
    if (ec) fail("cannot make an absolute path of " + path + ": " + ec.message());
    return p.lexically_normal().string();
}

// A directory that holds our pid files must be ours alone: another user could otherwise plant or
// read them.
void check_private_dir(const std::string &dir) {
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0) fail("cannot use " + dir + ": " + errno_text(errno));
    if (!S_ISDIR(st.st_mode)) fail("cannot use " + dir + ": not a directory");
    if (st.st_uid != getuid()) fail("cannot use " + dir + ": owned by another user");
    if (st.st_mode & 022) fail("cannot use " + dir + ": writable by other users");
}

} // namespace

std::string config_dir(const std::string &way_out) {
    // Relative values are invalid for XDG_CONFIG_HOME and are ignored.
    std::string config = env("XDG_CONFIG_HOME");
    if (config.empty() || config[0] != '/') {
        std::string home = home_dir();
        if (home.empty()) fail("cannot find the home directory; set HOME or " + way_out);
        config = home + "/.config";
    }
    return config + "/quavel";
}

std::string resolve_store_path(const std::string &override_path) {
    std::string path = override_path;
    if (path.empty()) path = env("QUAVEL_STORE");
    if (path.empty()) path = config_dir("use --store") + "/snippets.json";
    path = absolute_path(path);
    // Given on the command line, a path that cannot be used is a usage error.
    const int status = override_path.empty() ? exit_failure : exit_usage;
    if (path.back() == '/') throw failure(status, "store path names a directory: " + path);
    // The library keeps at most 1023 bytes of the path; a longer one would silently name another
    // file.
    if (path.size() >= sizeof(E.store_path))
        throw failure(status, "store path too long (max " +
                                  std::to_string(sizeof(E.store_path) - 1) + " bytes)");
    return path;
}

std::string runtime_dir(bool create) {
    std::string base = env("XDG_RUNTIME_DIR");
    std::string dir = (!base.empty() && base[0] == '/')
                          ? base + "/quavel"
                          : "/tmp/quavel-" + std::to_string(static_cast<unsigned>(getuid()));
    if (!create) {
        struct stat st;
        if (lstat(dir.c_str(), &st) != 0) return "";
        check_private_dir(dir);
        return dir;
    }
    if (mkdir(dir.c_str(), 0700) == 0) {
        chmod(dir.c_str(), 0700); // mkdir applied the umask, which may take every bit
    } else if (errno != EEXIST) {
        fail("cannot create " + dir + ": " + errno_text(errno));
    } else {
        // One of ours that a umask such as 0777 made unusable (mode 0000, say) is repaired; one
        // that others may write is refused below, never repaired.
        struct stat st;
        if (lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid() &&
            (st.st_mode & 0700) != 0700 && (st.st_mode & 022) == 0)
            chmod(dir.c_str(), 0700);
    }
    check_private_dir(dir);
    return dir;
}

std::string store_key(const std::string &store_path) {
    // The same file reached through a symlinked directory is the same store.
    std::error_code ec;
    std::string canon = std::filesystem::weakly_canonical(store_path, ec).string();
    if (ec || canon.empty()) canon = store_path;
    uint64_t h = 1469598103934665603ULL; // FNV-1a
    for (unsigned char c : canon)
        h = (h ^ c) * 1099511628211ULL;
    char buf[24];
    snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
    return buf;
}

} // namespace quavel_cli
