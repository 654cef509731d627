// CPU that the worker costs while nothing happens: clipboard mode at the default poll period,
// measured as the whole process's CPU time over a stretch of wall time in which the main thread
// only sleeps.
//
// Usage: quavel_idle <backend> <seconds>. Prints one JSON line; a backend that cannot be had (no
// display, no libX11) is reported as skipped, not as a failure.
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "quavel.h"

namespace {

double clock_s(clockid_t id) {
    struct timespec ts;
    clock_gettime(id, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

void sleep_s(double s) {
    struct timespec ts {
        (time_t) s, (long)((s - (double)(time_t)s) * 1e9)
    };
    while (nanosleep(&ts, &ts) != 0) {
    }
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s <backend> <seconds>\n", argv[0]);
        return 2;
    }
    const char *backend = argv[1];
    double seconds = atof(argv[2]);
    char dir[] = "/tmp/quavel-idle-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    std::string store = std::string(dir) + "/snippets.json";
    // No poll_ms: the default period stays.
    std::string config = std::string("{\"backend\":\"") + backend +
                         "\",\"mode\":\"clipboard\",\"store\":\"" + store + "\"}";
    if (!qv_start(config.c_str())) {
        printf("{\"probe\":\"idle\",\"backend\":\"%s\",\"skipped\":\"%s\"}\n", backend,
               qv_last_error());
        rmdir(dir);
        return 0;
    }
    sleep_s(0.5); // past the first polls, which may open connections
    double cpu0 = clock_s(CLOCK_PROCESS_CPUTIME_ID), wall0 = clock_s(CLOCK_MONOTONIC);
    sleep_s(seconds);
    double cpu1 = clock_s(CLOCK_PROCESS_CPUTIME_ID), wall1 = clock_s(CLOCK_MONOTONIC);
    qv_stop();
    printf("{\"probe\":\"idle\",\"backend\":\"%s\",\"wall_s\":%.3f,\"cpu_s\":%.6f}\n", backend,
           wall1 - wall0, cpu1 - cpu0);
    unlink(store.c_str());
    rmdir(dir);
    return 0;
}
