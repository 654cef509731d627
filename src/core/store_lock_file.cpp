// The lock file of a store, the same for every name of it (see store_lock_file.h).
#include "core/store_lock_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/file_replace.h"

namespace {

constexpr size_t k_path_max = 4096;

} // namespace

int store_lock_open(const char *store, int flags, bool create, char *lock_path,
                    size_t lock_path_size, char *err, size_t err_size) {
    // The links at the store's name followed (only ours or root's): the file a save replaces. The
    // directories on the way need no resolving: however they are spelled, they reach the one
    // directory that holds that file, and so its one lock file.
    char real[k_path_max];
    char path[k_path_max + 8];
    if (!resolve_own_links(store, real, sizeof real, err, err_size)) {
        if (errno == 0) errno = EPERM;
        return -1;
    }
    snprintf(path, sizeof path, "%s.lock", real);
    if (lock_path) snprintf(lock_path, lock_path_size, "%s", path);
    int fd;
    if (create) {
        // The store's mode says who may read it only when the caller chose it: another user's
        // file at the store's name is not a choice of the caller's.
        struct stat st;
        mode_t mode = stat(real, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid()
                          ? st.st_mode & 0666
                          : 0600;
        // O_NOFOLLOW: a link planted at the name, dangling or not, is never opened or created
        // through.
        fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0)
            fchmod(fd, mode); // open() applied the umask
        else if (errno == EEXIST)
            fd = open(path, flags | O_NOFOLLOW | O_CLOEXEC);
    } else {
        fd = open(path, flags | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
        int e = errno;
        if (e == ELOOP)
            snprintf(err, err_size, "cannot lock %s: it is a symbolic link, which is not followed",
                     path);
        else
            snprintf(err, err_size, "cannot lock %s: %s", path, strerror(e));
        errno = e;
    }
    return fd;
}
