// Saves the store in a loop, alternating between two known tables, until it is killed: the crash
// safety test kills it at random moments. With "once" it saves table A a single time and exits.
// With "lock" it only takes and drops the save lock in a loop.
//   qv_saver STORE_PATH loop|once|lock
// Prints "ready" once it is about to save; prints a message and exits 3 when a save fails.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "saver_tables.h"

namespace {

// A failure is reported on stdout too: the test reads it there, since a saver that fails may
// still be killed before it has exited.
bool save(char which) {
    saver_fill(which);
    if (qv_store_write()) return true;
    printf("save of %c failed: %s\n", which, qv_last_error());
    fflush(stdout);
    return false;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: qv_saver STORE_PATH loop|once|lock\n");
        return 2;
    }
    qv_load_defaults();
    FIELD_SET(E.store_path, argv[1]);
    if (strcmp(argv[2], "once") == 0) return save('A') ? 0 : 3;
    if (write(1, "ready\n", 6) != 6) return 2;
    if (strcmp(argv[2], "lock") == 0) {
        char err[256];
        for (int i = 0; i < 2000000; i++) {
            int fd = save_lock_take(argv[1], err, sizeof err);
            if (fd < 0) {
                printf("lock failed: %s\n", err);
                return 3;
            }
            save_lock_drop(fd);
        }
        return 0;
    }
    // Bounded, so that a saver whose test went away cannot run on for ever.
    for (int i = 0; i < 200000; i++)
        if (!save(i % 2 ? 'B' : 'A')) return 3;
    return 0;
}
