// The worker's test for keys typed into a blocked application (see key_filter.h).
#include "platform/key_filter.h"

#include <atomic>

namespace {

std::atomic<bool (*)(void)> g_blocked_now{nullptr};

} // namespace

void key_filter_set(bool (*blocked_now)(void)) {
    g_blocked_now = blocked_now;
}

bool key_filter_set_now(void) {
    return g_blocked_now.load() != nullptr;
}

bool key_filter_blocked_now(void) {
    bool (*f)(void) = g_blocked_now.load();
    return f && f();
}
