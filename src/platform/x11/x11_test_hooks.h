// What the X11 tests set inside the backend. In the tests' static archive only
// (x11_test_hooks.cpp), never in the shipped library.
#pragma once

// Limits how many spare keycodes typing may use (0: no limit).
void x11_set_spare_limit_for_tests(int n);
// One group per spare keycode, as without XKB (false: as many as the server allows).
void x11_set_one_group_for_tests(bool one);
// Gives the spare keycodes back now, as an idle period would.
void x11_restore_keymap_for_tests(void);
// Spare keycodes written and given back with core requests, one per run of adjacent keycodes (as
// without XKB), instead of one XKB request (false).
void x11_set_core_slot_writes_for_tests(bool core);
