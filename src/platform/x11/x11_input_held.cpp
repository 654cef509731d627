// The held flag and the count of sends in progress (see x11_input_held.h).
#include "platform/x11/x11_input_held.h"

#include <atomic>

namespace {

// Written by the hold under the display mutex; read by the key source's thread too.
std::atomic<bool> g_server_held{false};
std::atomic<int> g_sending{0};

} // namespace

bool x11_input_held(void) {
    return g_server_held || g_sending > 0;
}

void x11_server_held_set(bool held) {
    g_server_held = held;
}

x11_sending_scope::x11_sending_scope() {
    g_sending++;
}

x11_sending_scope::~x11_sending_scope() {
    g_sending--;
}
