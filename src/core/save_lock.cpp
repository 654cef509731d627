// The lock that serialises saves of one store across processes: an open-file-description lock on
// the store's lock file (store_lock_file.h), the one the command's own read-change-save lock uses.
// The command holds its flock() on that file while it calls the library; on Linux flock() and
// fcntl() locks do not conflict, so the library's lock inside a save never waits on its own host.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "core/engine.h"
#include "core/platform_calls.h"
#include "core/store_lock_file.h"

namespace {

constexpr int k_default_wait_ms = 10000;

} // namespace

int save_lock_take(const char *store, char *err, size_t err_size) {
    char path[4200];
    int fd = store_lock_open(store, O_RDWR, true, path, sizeof path, err, err_size);
    if (fd < 0) return -1;
    int wait_ms = EI.save_lock_wait_ms > 0 ? EI.save_lock_wait_ms : k_default_wait_ms;
    // Polling with a deadline rather than F_OFD_SETLKW: a stuck holder must not hang the host.
    for (int waited = 0;; waited += 5) {
        struct flock fl;
        memset(&fl, 0, sizeof fl);
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        if (fcntl(fd, F_OFD_SETLK, &fl) == 0) return fd;
        int e = errno;
        if (e != EAGAIN && e != EACCES && e != EINTR) {
            close(fd);
            snprintf(err, err_size, "cannot lock %s: %s", path, strerror(e));
            return -1;
        }
        if (waited >= wait_ms) {
            close(fd);
            snprintf(err, err_size,
                     "store %s is being saved by another process (lock %s held for %d ms); "
                     "nothing saved",
                     store, path, wait_ms);
            return -1;
        }
        pf_sleep_ms(5);
    }
}

void save_lock_drop(int fd) {
    if (fd >= 0) close(fd); // closing the only descriptor releases the lock
}
