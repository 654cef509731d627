// Reading the keymap and managing the spare keycodes that carry characters the layout lacks.
#include "platform/x11/x11_keymap.h"

#include <string.h>

#include <X11/keysym.h>
#include <algorithm>

#include "platform/x11/x11_keysym.h"

namespace {

std::mutex g_typing_mu;
std::vector<x11_slot> g_slots;
uint64_t g_last_typed_ms = 0;
int g_spare_limit = 0;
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
    c->x->XkbFreeKeyboard(xkb, 0, True);
}

} // namespace

std::mutex &x11_typing_mutex(void) {
    return g_typing_mu;
}

KeySym x11_keymap_sym(const x11_keymap *km, int kc, int col) {
    if (kc < km->min_kc || kc > km->max_kc || col >= km->per) return NoSymbol;
    return km->core[(size_t)(kc - km->min_kc) * (size_t)km->per + (size_t)col];
}

namespace {

// Adds the characters the keys type in state (a core state with its group bits) that nothing
// reaches yet, those without Shift first.
void add_reach(const x11_api *x, XkbDescPtr xkb, unsigned state, int8_t group, x11_keymap *km) {
    for (int shift = 0; shift < 2; shift++) {
        if (shift && !km->shift_kc) break;
        for (int kc = km->min_kc; kc <= km->max_kc; kc++) {
            if (km->modifier[kc]) continue;
            KeySym ks = NoSymbol;
            if (xkb) {
                unsigned consumed = 0;
                x->XkbTranslateKeyCode(xkb, (KeyCode)kc, state | (shift ? ShiftMask : 0), &consumed,
                                       &ks);
            } else {
                ks = x11_keymap_sym(km, kc, shift);
            }
            uint32_t ch = x11_keysym_char(ks);
            if (ch && !km->reach.count(ch)) km->reach[ch] = x11_key{(uint8_t)kc, shift != 0, group};
        }
    }
}

} // namespace

bool x11_keymap_read(x11_conn *c, unsigned base, bool other_groups, x11_keymap *km) {
    const x11_api *x = c->x;
    km->reach.clear();
    km->core.clear();
    memset(km->modifier, 0, sizeof km->modifier);
    km->shift_kc = 0;
    x->XDisplayKeycodes(c->dpy, &km->min_kc, &km->max_kc);
    if (km->max_kc > 255) km->max_kc = 255;
    int n = km->max_kc - km->min_kc + 1;
    KeySym *syms = x->XGetKeyboardMapping(c->dpy, (KeyCode)km->min_kc, n, &km->per);
    if (!syms) return false;
    km->core.assign(syms, syms + (size_t)n * (size_t)km->per);
    x->XFree(syms);
    XModifierKeymap *mm = x->XGetModifierMapping(c->dpy);
    if (mm) {
        for (int m = 0; m < 8; m++) {
            for (int i = 0; i < mm->max_keypermod; i++) {
                KeyCode kc = mm->modifiermap[m * mm->max_keypermod + i];
                if (!kc) continue;
                km->modifier[kc] = true;
                if (m == ShiftMapIndex && !km->shift_kc) km->shift_kc = kc;
            }
        }
        x->XFreeModifiermap(mm);
    }
    // XKB tells exactly what a client's lookup yields for a key in a given state (group, key
    // types, locked modifiers); the core mapping's first two columns are the fallback.
    XkbDescPtr xkb = x->XkbGetMap(c->dpy, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
    km->num_groups = 0;
    if (xkb && x->XkbGetControls(c->dpy, XkbGroupsWrapMask, xkb) == Success && xkb->ctrls)
        km->num_groups = std::min((int)xkb->ctrls->num_groups, XkbNumKbdGroups);
    // The user's group first, so that what the layout has is typed as the user would type it.
    add_reach(x, xkb, base, -1, km);
    int user_group = XkbGroupForCoreState(base);
    for (int g = 0; xkb && other_groups && g < km->num_groups; g++)
        if (g != user_group) add_reach(x, xkb, XkbBuildCoreState(base & 0xff, g), (int8_t)g, km);
    if (xkb) x->XkbFreeKeyboard(xkb, 0, True);
    return true;
}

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
    if (g_spare_limit > 0 && pool.size() > (size_t)g_spare_limit) {
        // Keep the keycodes already in use first, so a limit does not strand a mapped slot.
        std::stable_partition(pool.begin(), pool.end(),
                              [](const x11_slot &s) { return find_slot(s.kc) != nullptr; });
        pool.resize((size_t)g_spare_limit);
        std::stable_sort(pool.begin(), pool.end(), [](const x11_slot &a, const x11_slot &b) {
            return a.used_ms < b.used_ms;
        });
    }
    return pool;
}

bool x11_is_slot(uint8_t kc) {
    return find_slot(kc) != nullptr;
}

void x11_slots_write(x11_conn *c, const std::vector<x11_slot> &slots, int width) {
    std::vector<x11_slot> sorted = slots;
    std::sort(sorted.begin(), sorted.end(),
              [](const x11_slot &a, const x11_slot &b) { return a.kc < b.kc; });
    for (size_t i = 0; i < sorted.size();) {
        size_t j = i + 1;
        while (j < sorted.size() && sorted[j].kc == sorted[j - 1].kc + 1)
            j++;
        std::vector<KeySym> syms;
        for (size_t k = i; k < j; k++)
            syms.insert(syms.end(), sorted[k].sym, sorted[k].sym + width);
        c->x->XChangeKeyboardMapping(c->dpy, sorted[i].kc, width, syms.data(), (int)(j - i));
        i = j;
    }
    if (width > 2) g_wide_written = true;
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

void x11_slots_typed(uint64_t now_ms) {
    g_last_typed_ms = now_ms;
}

void x11_slots_restore_if_idle(uint64_t idle_ms) {
    std::unique_lock<std::mutex> t(g_typing_mu, std::try_to_lock);
    if (!t.owns_lock() || g_slots.empty()) return;
    if (x11_now_ms() - g_last_typed_ms < idle_ms) return;
    X11_LOCKED;
    x11_conn *c = x11_conn_live();
    if (!c) return;
    int given_back = 0;
    for (const x11_slot &s : g_slots) {
        // Only a keycode that still holds what typing put there is given back.
        int per = 0;
        KeySym *now = c->x->XGetKeyboardMapping(c->dpy, s.kc, 1, &per);
        bool ours = now != nullptr;
        for (int col = 0; ours && col < X11_SLOT_COLS; col++)
            ours = (col < per ? now[col] : NoSymbol) == s.sym[col];
        if (now) c->x->XFree(now);
        if (!ours) continue;
        KeySym none[2] = {NoSymbol, NoSymbol};
        c->x->XChangeKeyboardMapping(c->dpy, s.kc, 2, none, 1);
        given_back = s.kc;
    }
    if (g_wide_written && given_back) restore_group_count(c, (uint8_t)given_back);
    g_wide_written = false;
    c->x->XSync(c->dpy, False);
    g_slots.clear();
}

void x11_set_spare_limit_for_tests(int n) {
    std::lock_guard<std::mutex> t(g_typing_mu);
    g_spare_limit = n;
}
