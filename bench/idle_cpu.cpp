// CPU that the worker costs while nothing happens: clipboard mode at the default poll period,
// measured as the whole process's CPU time over a stretch of wall time in which the main thread
// only sleeps.
//
// With the backend "floor" no engine runs: one thread only sleeps the poll period in a loop, which
// is what waking up ten times a second costs on this machine by itself.
//
// Usage: quavel_idle <backend> <seconds> [case]. Prints one JSON line (case, when given, names
// what the clipboard held); a backend that cannot be had (no
// display, no libX11) is reported as skipped, not as a failure.
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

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
    if (argc != 3 && argc != 4) {
        fprintf(stderr, "usage: %s <backend> <seconds> [case]\n", argv[0]);
        return 2;
    }
    const char *backend = argv[1];
    double seconds = atof(argv[2]);
    const char *what = argc == 4 ? argv[3] : "empty clipboard";
    char dir[] = "/tmp/quavel-idle-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    std::string store = std::string(dir) + "/snippets.json";
    if (std::string(backend) == "floor") {
        std::atomic<bool> run{true};
        std::thread sleeper([&run] {
            while (run)
                usleep(100 * 1000);
        });
        sleep_s(0.5);
        double cpu0 = clock_s(CLOCK_PROCESS_CPUTIME_ID), wall0 = clock_s(CLOCK_MONOTONIC);
        sleep_s(seconds);
        double cpu1 = clock_s(CLOCK_PROCESS_CPUTIME_ID), wall1 = clock_s(CLOCK_MONOTONIC);
        run = false;
        sleeper.join();
        printf("{\"probe\":\"idle\",\"backend\":\"floor\",\"case\":\"a thread that only sleeps "
               "100 ms\",\"wall_s\":%.3f,\"cpu_s\":%.6f}\n",
               wall1 - wall0, cpu1 - cpu0);
        rmdir(dir);
        return 0;
    }
    // No poll_ms: the default period stays.
    std::string config = std::string("{\"backend\":\"") + backend +
                         "\",\"mode\":\"clipboard\",\"store\":\"" + store + "\"}";
    if (!qv_start(config.c_str())) {
        // The reason goes into a JSON string: no quotes or backslashes in it.
        std::string why = qv_last_error();
        for (char &c : why)
            if (c == '"' || c == '\\' || (unsigned char)c < 0x20) c = '\'';
        printf("{\"probe\":\"idle\",\"backend\":\"%s\",\"case\":\"%s\",\"skipped\":\"%s\"}\n",
               backend, what, why.c_str());
        rmdir(dir);
        return 0;
    }
    sleep_s(0.5); // past the first polls, which may open connections
    double cpu0 = clock_s(CLOCK_PROCESS_CPUTIME_ID), wall0 = clock_s(CLOCK_MONOTONIC);
    sleep_s(seconds);
    double cpu1 = clock_s(CLOCK_PROCESS_CPUTIME_ID), wall1 = clock_s(CLOCK_MONOTONIC);
    qv_stop();
    printf("{\"probe\":\"idle\",\"backend\":\"%s\",\"case\":\"%s\",\"wall_s\":%.3f,"
           "\"cpu_s\":%.6f}\n",
           backend, what, wall1 - wall0, cpu1 - cpu0);
    unlink(store.c_str());
    rmdir(dir);
    return 0;
}
