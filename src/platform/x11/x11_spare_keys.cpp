// The spare keycodes that typing maps the characters a layout lacks onto, and giving them back.
#include "platform/x11/x11_spare_keys.h"

#include <string.h>

#include <X11/keysym.h>
#include <algorithm>
#include <atomic>

#include "platform/x11/x11_device_hold.h"
#include "platform/x11/x11_input_held.h"

int x11_spare_limit = 0;

std::atomic<uint64_t> x11_keymap_changes{0};

bool x11_core_slot_writes = false;

namespace {

std::mutex g_slots_mu;
std::vector<x11_slot> g_slots;
uint64_t g_last_typed_ms = 0;
bool g_wide_written = false; // slots got groups beyond the first: the server's count grew

x11_slot *find_slot(uint8_t kc) {
    for (x11_slot &s : g_slots)
        if (s.kc == kc) return &s;
    return nullptr;
}

// A core mapping change only ever raises the server's group count (it switches the user's layouts
// in a cycle through that many groups); an XKB change of a key's symbols makes the server count the
// groups the keys have again. kc is a spare keycode just given back: rewriting it changes nothing.
void restore_group_count(x11_conn *c, uint8_t kc) {
    XkbDescPtr xkb = c->x->XkbGetMap(c->dpy, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
    if (!xkb) return;
    XkbMapChangesRec changes{};
    changes.changed = XkbKeySymsMask;
    changes.first_key_sym = kc;
    changes.num_key_syms = 1;
    c->x->XkbChangeMap(c->dpy, xkb, &changes);
    x11_keymap_changes++;
    c->x->XkbFreeKeyboard(xkb, 0, True);
}

// Gives key kc of xkb the groups held in cols (plain and Shift of each group in turn, NoSymbol
// where unused; the trailing empty groups are left out): what a core write of the same columns
// makes of it, one or two levels a group. No columns at all leave the key empty.
bool set_key_syms(const x11_api *x, XkbDescPtr xkb, uint8_t kc, const KeySym *cols, int ncols) {
    int groups = 0, width = 1;
    for (int g = 0; g < ncols / 2 && g < XkbNumKbdGroups; g++) {
        if (cols[2 * g] != NoSymbol || cols[2 * g + 1] != NoSymbol) groups = g + 1;
        if (cols[2 * g + 1] != NoSymbol) width = 2;
    }
    // Resized before the counts change: the resize copies the key's old symbols by them.
    KeySym *syms = x->XkbResizeKeySyms(xkb, kc, groups * width);
    if (!syms) return false;
    XkbSymMapPtr map = &xkb->map->key_sym_map[kc];
    for (int g = 0; g < XkbNumKbdGroups; g++)
        map->kt_index[g] = width == 2 ? XkbTwoLevelIndex : XkbOneLevelIndex;
    map->group_info = (unsigned char)XkbSetNumGroups(0, groups);
    map->width = (unsigned char)width;
    for (int g = 0; g < groups; g++) {
        syms[g * width] = cols[2 * g];
        if (width == 2) syms[g * width + 1] = cols[2 * g + 1];
    }
    return true;
}

// Writes every slot's first width columns (none: gives the keycode back) in one XKB request over
// the range of keycodes they span; the keys between them go out as the server holds them, read
// under a server grab so that nothing changes them in between. One request is one keymap change
// for every client to handle, where core requests need one per run of adjacent keycodes. The
// server counts its groups again from the keys, so a give-back restores the user's count too.
// false when XKB cannot be used (the caller falls back to core requests).
bool xkb_write_device(x11_conn *c, unsigned device, const std::vector<x11_slot> &slots, int width) {
    const x11_api *x = c->x;
    XkbDescPtr xkb = x->XkbGetMap(c->dpy, XkbKeyTypesMask | XkbKeySymsMask, device);
    bool ok = xkb && xkb->map && xkb->map->num_types > XkbTwoLevelIndex;
    int first = 255, last = 0;
    for (size_t i = 0; ok && i < slots.size(); i++) {
        const x11_slot &s = slots[i];
        ok = s.kc >= xkb->min_key_code && s.kc <= xkb->max_key_code &&
             set_key_syms(x, xkb, s.kc, s.sym, width);
        first = std::min(first, (int)s.kc);
        last = std::max(last, (int)s.kc);
    }
    if (ok) {
        XkbMapChangesRec changes{};
        changes.changed = XkbKeySymsMask;
        changes.first_key_sym = (KeyCode)first;
        changes.num_key_syms = (unsigned char)(last - first + 1);
        ok = x->XkbChangeMap(c->dpy, xkb, &changes);
    }
    if (xkb) x->XkbFreeKeyboard(xkb, 0, True);
    return ok;
}

bool xkb_write(x11_conn *c, const std::vector<x11_slot> &slots, int width) {
    if (slots.empty()) return true;
    const x11_api *x = c->x;
    bool grab = !x11_input_held(); // a hold of the typing's own is already a server grab
    if (grab) x->XGrabServer(c->dpy);
    bool ok = xkb_write_device(c, XkbUseCoreKbd, slots, width);
    if (ok) {
        x11_keymap_changes++;
        // A keyboard held for a replacement is detached from the core keyboard, which passes the
        // change on to its attached keyboards only; the master takes a keyboard's keymap when that
        // keyboard sends a key, so one left with the old keymap would undo the change.
        for (int id : x11_devices_held_ids())
            xkb_write_device(c, (unsigned)id, slots, width);
    }
    if (grab) x->XUngrabServer(c->dpy);
    x->XSync(c->dpy, False);
    return ok;
}

// The same with core requests, one per run of adjacent keycodes.
void core_write(x11_conn *c, const std::vector<x11_slot> &slots, int width) {
    for (size_t i = 0; i < slots.size();) {
        size_t j = i + 1;
        while (j < slots.size() && slots[j].kc == slots[j - 1].kc + 1)
            j++;
        std::vector<KeySym> syms;
        for (size_t k = i; k < j; k++)
            syms.insert(syms.end(), slots[k].sym, slots[k].sym + width);
        c->x->XChangeKeyboardMapping(c->dpy, slots[i].kc, width, syms.data(), (int)(j - i));
        x11_keymap_changes++;
        i = j;
    }
}

} // namespace

void x11_slots_check(const x11_keymap *km) {
    g_slots.erase(std::remove_if(g_slots.begin(), g_slots.end(),
                                 [km](const x11_slot &s) {
                                     for (int col = 0; col < X11_SLOT_COLS; col++)
                                         if (x11_keymap_sym(km, s.kc, col) != s.sym[col])
                                             return true;
                                     return false;
                                 }),
                  g_slots.end());
}

std::vector<x11_slot> x11_slot_pool(const x11_keymap *km) {
    std::vector<x11_slot> pool;
    for (int kc = km->max_kc; kc >= km->min_kc; kc--) {
        if (km->modifier[kc] || find_slot((uint8_t)kc)) continue;
        bool empty = true;
        for (int col = 0; col < km->per && empty; col++)
            empty = x11_keymap_sym(km, kc, col) == NoSymbol;
        if (empty) pool.push_back(x11_slot{(uint8_t)kc, {}, 0});
    }
    std::vector<x11_slot> own = g_slots;
    std::stable_sort(own.begin(), own.end(),
                     [](const x11_slot &a, const x11_slot &b) { return a.used_ms < b.used_ms; });
    pool.insert(pool.end(), own.begin(), own.end());
    if (x11_spare_limit > 0 && pool.size() > (size_t)x11_spare_limit) {
        // Keep the keycodes already in use first, so a limit does not strand a mapped slot.
        std::stable_partition(pool.begin(), pool.end(),
                              [](const x11_slot &s) { return find_slot(s.kc) != nullptr; });
        pool.resize((size_t)x11_spare_limit);
        std::stable_sort(pool.begin(), pool.end(), [](const x11_slot &a, const x11_slot &b) {
            return a.used_ms < b.used_ms;
        });
    }
    return pool;
}

std::mutex &x11_slots_mutex(void) {
    return g_slots_mu;
}

bool x11_is_slot(uint8_t kc) {
    return find_slot(kc) != nullptr;
}

void x11_slots_write(x11_conn *c, const std::vector<x11_slot> &slots, int width) {
    std::vector<x11_slot> sorted = slots;
    std::sort(sorted.begin(), sorted.end(),
              [](const x11_slot &a, const x11_slot &b) { return a.kc < b.kc; });
    if (x11_core_slot_writes || !xkb_write(c, sorted, width)) {
        core_write(c, sorted, width);
        if (width > 2) g_wide_written = true;
    }
    for (const x11_slot &s : sorted) {
        x11_slot *old = find_slot(s.kc);
        if (old)
            std::copy(s.sym, s.sym + X11_SLOT_COLS, old->sym);
        else
            g_slots.push_back(s);
    }
    c->x->XSync(c->dpy, False);
}

void x11_slots_readback(const x11_keymap *km) {
    for (x11_slot &s : g_slots)
        for (int col = 0; col < X11_SLOT_COLS; col++)
            s.sym[col] = x11_keymap_sym(km, s.kc, col);
}

void x11_slot_used(uint8_t kc, uint64_t now_ms) {
    x11_slot *s = find_slot(kc);
    if (s) s->used_ms = now_ms;
}

void x11_slots_released(uint64_t now_ms) {
    for (x11_slot &s : g_slots)
        if (s.used_ms) s.used_ms = now_ms;
}

void x11_slots_typed(uint64_t now_ms) {
    g_last_typed_ms = now_ms;
}

void x11_slots_restore_if_idle(uint64_t idle_ms) {
    std::unique_lock<std::mutex> t(x11_slots_mutex(), std::try_to_lock);
    if (!t.owns_lock() || g_slots.empty()) return;
    if (x11_now_ms() - g_last_typed_ms < idle_ms) return;
    X11_LOCKED;
    x11_conn *c = x11_conn_live();
    if (!c) return;
    std::vector<uint8_t> ours_kcs;
    for (const x11_slot &s : g_slots) {
        // Only a keycode that still holds what typing put there is given back.
        int per = 0;
        KeySym *now = c->x->XGetKeyboardMapping(c->dpy, s.kc, 1, &per);
        bool ours = now != nullptr;
        for (int col = 0; ours && col < X11_SLOT_COLS; col++)
            ours = (col < per ? now[col] : NoSymbol) == s.sym[col];
        if (now) c->x->XFree(now);
        if (ours) ours_kcs.push_back(s.kc);
    }
    std::sort(ours_kcs.begin(), ours_kcs.end());
    std::vector<x11_slot> empty;
    for (uint8_t kc : ours_kcs)
        empty.push_back(x11_slot{kc, {}, 0});
    if (x11_core_slot_writes || !xkb_write(c, empty, 2)) {
        core_write(c, empty, 2);
        if (g_wide_written && !empty.empty()) restore_group_count(c, empty.back().kc);
    }
    g_wide_written = false;
    c->x->XSync(c->dpy, False);
    g_slots.clear();
}
