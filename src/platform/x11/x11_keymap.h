// The keyboard as the typing sees it: which key (and whether with Shift) types each character in
// the current layout. Internal to the backend.
#pragma once

#include <stdint.h>

#include <unordered_map>
#include <vector>

#include "platform/x11/x11_display.h"

struct x11_key {
    uint8_t kc;
    bool shift;
    int8_t group; // the group to lock while typing the key; -1: the user's own
};

struct x11_keymap {
    int min_kc, max_kc, per;
    std::vector<KeySym> core; // the core mapping, per keysyms for each keycode from min_kc
    bool modifier[256];       // the keycode is in the modifier map
    uint8_t shift_kc;         // a key that sets Shift, 0 when there is none
    int num_groups;           // groups a locked group can select (XKB); 0 without XKB
    std::unordered_map<uint32_t, x11_key> reach; // character -> key typing it
};

// Reads the mapping and works out, for the modifier state base (locked modifiers and group as
// XkbBuildCoreState makes them), which key types each character: in base's group first, then,
// when other_groups, in each other group by locking it. Caller holds the display mutex.
bool x11_keymap_read(x11_conn *c, unsigned base, bool other_groups, x11_keymap *km);
KeySym x11_keymap_sym(const x11_keymap *km, int kc, int col);
// Whether kc is a lock key (Caps, Num, Scroll or Shift Lock): held, it changes nothing typed.
bool x11_keymap_lock_key(const x11_keymap *km, int kc);
// Reads only the core mapping and the modifier keys, leaving reach empty.
bool x11_keymap_read_core(x11_conn *c, x11_keymap *km);
