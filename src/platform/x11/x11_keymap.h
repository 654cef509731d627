// The keyboard as the typing sees it: which key (and whether with Shift) types each character in
// the current layout, and the spare keycodes that typing maps missing characters onto. Internal to
// the backend.
#pragma once

#include <stdint.h>

#include <mutex>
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

// Serialises typing process-wide; also guards the spare-keycode slots. Taken before the display
// mutex, never after it.
std::mutex &x11_typing_mutex(void);

// Reads the mapping and works out, for the modifier state base (locked modifiers and group as
// XkbBuildCoreState makes them), which key types each character: in base's group first, then,
// when other_groups, in each other group by locking it. Caller holds the display mutex.
bool x11_keymap_read(x11_conn *c, unsigned base, bool other_groups, x11_keymap *km);
KeySym x11_keymap_sym(const x11_keymap *km, int kc, int col);

// ---- Spare keycodes (caller holds the typing mutex) -------------------------------------------
// The core mapping columns one change can fill on a spare keycode: with XKB they become groups 1
// to 4 of two levels each; without it only the first two (plain and Shift) are used.
#define X11_SLOT_COLS 8
// A spare keycode that typing has mapped, with what it holds and when it was last typed.
struct x11_slot {
    uint8_t kc;
    KeySym sym[X11_SLOT_COLS];
    uint64_t used_ms;
};
// Forgets slots whose mapping someone else changed since.
void x11_slots_check(const x11_keymap *km);
// The keycodes typing may remap, best first: unused spare keycodes from the top of the range, then
// its own slots, least recently typed first.
std::vector<x11_slot> x11_slot_pool(const x11_keymap *km);
bool x11_is_slot(uint8_t kc);
// Maps each slot's keycode to its first width keysyms in as few requests as possible, then syncs.
// Caller also holds the display mutex.
void x11_slots_write(x11_conn *c, const std::vector<x11_slot> &slots, int width);
// Records what the server made of the slots' mapping (it may fill in an upper-case level), so
// that x11_slots_check recognises them later.
void x11_slots_readback(const x11_keymap *km);
void x11_slot_used(uint8_t kc, uint64_t now_ms);
void x11_slots_typed(uint64_t now_ms); // typing ended: the idle clock starts

// Gives the slots back (no symbols) once no typing has happened for idle_ms, and the server's
// group count with them; does nothing while a typing runs. Takes both mutexes itself.
void x11_slots_restore_if_idle(uint64_t idle_ms);
// How long after its last use a slot may be mapped to another character: the receiving client must
// have looked the last key up before its keycode changes meaning.
#define X11_SLOT_SETTLE_MS 150
// Typing keeps its mapping this long after the last key before giving the keycodes back.
#define X11_SLOT_IDLE_MS 1500

// Tests: limit how many spare keycodes typing may use (0: no limit).
void x11_set_spare_limit_for_tests(int n);
// Tests: one group per spare keycode, as without XKB (false: as many as the server allows).
void x11_set_one_group_for_tests(bool one);
