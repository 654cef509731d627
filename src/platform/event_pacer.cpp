// Pacing for injected input events (see event_pacer.h).
#include "platform/event_pacer.h"

#include <errno.h>
#include <time.h>

namespace {

uint64_t now_ns(void) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

} // namespace

void event_pacer::wait(uint32_t gap_us) {
    if (last_ns_) {
        // The deadline is absolute, so a sleep cut short by a signal resumes with the same ts and
        // adds no time; one already past makes the sleep return at once.
        uint64_t due = last_ns_ + (uint64_t)gap_us * 1000u;
        timespec ts{(time_t)(due / 1000000000u), (long)(due % 1000000000u)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
        }
    }
    last_ns_ = now_ns();
}
