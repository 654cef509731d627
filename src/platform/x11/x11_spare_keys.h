// The spare keycodes that typing maps the characters a layout lacks onto. Internal to the backend.
#pragma once

#include <stdint.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "platform/x11/x11_keymap.h"

// The spare keycodes' lock. Whoever sends keys or changes the keyboard mapping takes it for the
// whole of its work (a typing, a paste, a hand-off): it serialises them process-wide. Taken before
// the display mutex, never after it. Every function here is called with it held unless it says
// otherwise.
std::mutex &x11_slots_mutex(void);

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
// Maps each slot's keycode to its first width keysyms, in one request where XKB allows, then syncs.
// Caller also holds the display mutex.
void x11_slots_write(x11_conn *c, const std::vector<x11_slot> &slots, int width);
// Records what the server made of the slots' mapping (it may fill in an upper-case level), so
// that x11_slots_check recognises them later.
void x11_slots_readback(const x11_keymap *km);
void x11_slot_used(uint8_t kc, uint64_t now_ms);
void x11_slots_typed(uint64_t now_ms); // typing ended: the idle clock starts
// The server was held until now: no client could look up the keys typed meanwhile, so every slot
// typed with counts as used now.
void x11_slots_released(uint64_t now_ms);

// Gives the slots back (no symbols) once no typing has happened for idle_ms, and the server's
// group count with them; does nothing while a typing runs. Takes both mutexes itself.
void x11_slots_restore_if_idle(uint64_t idle_ms);
// How long after its last use a slot may be mapped to another character: the receiving client must
// have looked the last key up before its keycode changes meaning.
#define X11_SLOT_SETTLE_MS 150
// Typing keeps its mapping this long after the last key before giving the keycodes back.
#define X11_SLOT_IDLE_MS 1500

// Spare keycodes are written and given back with core requests, one per run of adjacent keycodes,
// as when the server has no XKB, instead of one XKB request for them all (for the benchmark that
// compares the two). Guarded by the spare keycodes' lock.
extern bool x11_core_slot_writes;

// How many spare keycodes typing may use (0: no limit). Guarded by the spare keycodes' lock.
extern int x11_spare_limit;

// Keyboard mapping requests the typing has sent (each one a keymap change every client handles),
// for the typing benchmark.
extern std::atomic<uint64_t> x11_keymap_changes;
