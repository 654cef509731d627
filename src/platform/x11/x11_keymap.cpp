// Reading the keymap: which key, in which group and with or without Shift, types each character.
#include "platform/x11/x11_keymap.h"

#include <string.h>

#include <X11/keysym.h>

#include "platform/x11/x11_keysym.h"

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

bool x11_keymap_read_core(x11_conn *c, x11_keymap *km) {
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
    return true;
}

bool x11_keymap_read(x11_conn *c, unsigned base, bool other_groups, x11_keymap *km) {
    const x11_api *x = c->x;
    if (!x11_keymap_read_core(c, km)) return false;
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

bool x11_keymap_lock_key(const x11_keymap *km, int kc) {
    KeySym ks = x11_keymap_sym(km, kc, 0);
    return ks == XK_Caps_Lock || ks == XK_Num_Lock || ks == XK_Scroll_Lock || ks == XK_Shift_Lock;
}
