// The monotonic clock the tests and benchmark programs time and bound their waits with.
#pragma once

#include <stdint.h>
#include <time.h>

inline uint64_t now_us() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

inline uint64_t now_ms() {
    return now_us() / 1000u;
}
