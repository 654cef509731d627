// What the X11 tests set inside the backend, under the spare keycodes' lock as typing reads it.
#include "platform/x11/x11_test_hooks.h"

#include "platform/x11/x11_spare_keys.h"
#include "platform/x11/x11_typing.h"

void x11_set_spare_limit_for_tests(int n) {
    std::lock_guard<std::mutex> slots(x11_slots_mutex());
    x11_spare_limit = n;
}

void x11_set_one_group_for_tests(bool one) {
    std::lock_guard<std::mutex> slots(x11_slots_mutex());
    x11_one_group = one;
}

void x11_set_core_slot_writes_for_tests(bool core) {
    std::lock_guard<std::mutex> slots(x11_slots_mutex());
    x11_core_slot_writes = core;
}

void x11_restore_keymap_for_tests(void) {
    x11_slots_restore_if_idle(0);
}
