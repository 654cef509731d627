// A hotkey such as "ctrl+alt+e": modifier names and one key (an X keysym name) joined by '+'.
// Polled (hotkey_pressed_now): each part is down when any key carrying one of its keysyms, in any
// group or level, is down. Watched for the worker: a passive grab of the key with the modifiers
// on the root window, so the application never receives it; the event reader counts its presses
// between polls, so a tap shorter than the poll period is not missed.
#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <X11/keysym.h>
#include <string>
#include <vector>

#include "platform/x11/x11_display.h"
#include "platform/x11/x11_hooks.h"
#include "platform/x11/x11_hotkey.h"
#include "platform/x11/x11_keys.h"

namespace {

struct modifier_name {
    const char *name;
    KeySym syms[2];
};

const modifier_name k_modifiers[] = {
    {"ctrl", {XK_Control_L, XK_Control_R}},
    {"control", {XK_Control_L, XK_Control_R}},
    {"shift", {XK_Shift_L, XK_Shift_R}},
    {"alt", {XK_Alt_L, XK_Alt_R}},
    {"super", {XK_Super_L, XK_Super_R}},
    {"meta", {XK_Meta_L, XK_Meta_R}},
    {"altgr", {XK_ISO_Level3_Shift, XK_Mode_switch}},
};

bool ieq(const std::string &a, const char *b) {
    size_t n = strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; i++)
        if (tolower((unsigned char)a[i]) != tolower((unsigned char)b[i])) return false;
    return true;
}

// A key name as an X keysym name; "F12", "space", "Return". Names are tried as written, then in
// lower case and capitalised, so that "SPACE" and "return" work too.
KeySym key_by_name(const x11_api *x, const std::string &name) {
    KeySym ks = x->XStringToKeysym(name.c_str());
    if (ks != NoSymbol) return ks;
    std::string lower = name;
    for (char &ch : lower)
        ch = (char)tolower((unsigned char)ch);
    ks = x->XStringToKeysym(lower.c_str());
    if (ks != NoSymbol) return ks;
    lower[0] = (char)toupper((unsigned char)lower[0]);
    return x->XStringToKeysym(lower.c_str());
}

// One part of a hotkey: a modifier (either of two keysyms) or the key.
struct hotkey_part {
    std::vector<KeySym> syms;
    bool modifier;
    std::string name;
};

// The description as its parts; false, with the reason in *why, when it is not a hotkey the
// keymap can know.
bool parse(const x11_api *x, const char *hotkey, std::vector<hotkey_part> *parts,
           std::string *why) {
    if (!hotkey || !hotkey[0]) {
        *why = "no hotkey given";
        return false;
    }
    std::string s(hotkey);
    bool have_key = false;
    size_t start = 0;
    for (;;) {
        size_t plus = s.find('+', start);
        std::string tok =
            s.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
        size_t a = tok.find_first_not_of(" \t"), b = tok.find_last_not_of(" \t");
        if (a == std::string::npos) {
            *why = "an empty part";
            return false;
        }
        tok = tok.substr(a, b - a + 1);
        const modifier_name *mod = nullptr;
        for (const modifier_name &m : k_modifiers)
            if (ieq(tok, m.name)) mod = &m;
        if (mod) {
            parts->push_back({{mod->syms[0], mod->syms[1]}, true, tok});
        } else {
            if (have_key) {
                *why = "more than one key that is not a modifier";
                return false;
            }
            KeySym ks = key_by_name(x, tok);
            if (ks == NoSymbol) {
                *why = "no key is named \"" + tok + "\"";
                return false;
            }
            have_key = true;
            parts->push_back({{ks}, false, tok});
        }
        if (plus == std::string::npos) break;
        start = plus + 1;
    }
    if (!have_key) *why = "no key besides the modifiers";
    return have_key;
}

// ---- The watched hotkeys: passive grabs on the root window -------------------------------------

// The worker's hotkey, and the one that opens the host's snippet list.
enum { k_hotkey = 0, k_picker = 1, k_watches = 2 };

struct watch_state {
    bool active;
    std::vector<uint8_t> keycodes;
    std::vector<unsigned> masks; // the hotkey's modifiers with each Caps Lock/Num Lock combination
    bool held;                   // pressed, not yet released: repeats are not presses
    int presses;                 // since the last hotkey_presses call
    bool paused;                 // let go while the library sends keys
};
watch_state g_watches[k_watches];

// The modifier bit that the keysym's key sets, or 0 when no key gives it.
unsigned modifier_mask(x11_conn *c, XModifierKeymap *mm, KeySym ks) {
    KeyCode kc = c->x->XKeysymToKeycode(c->dpy, ks);
    if (!kc) return 0;
    for (int m = 0; m < 8; m++)
        for (int k = 0; k < mm->max_keypermod; k++)
            if (mm->modifiermap[m * mm->max_keypermod + k] == kc) return 1u << m;
    return 0;
}

void grab_keys(x11_conn *c, const watch_state &w, bool grab) {
    for (uint8_t kc : w.keycodes)
        for (unsigned m : w.masks)
            if (grab)
                c->x->XGrabKey(c->dpy, kc, m, c->root, False, GrabModeAsync, GrabModeAsync);
            else
                c->x->XUngrabKey(c->dpy, kc, m, c->root);
    c->x->XSync(c->dpy, False);
}

void ungrab_locked(x11_conn *c, int slot) {
    grab_keys(c, g_watches[slot], false);
    g_watches[slot] = watch_state{};
    if (slot == k_hotkey) x11_keys_watch_hotkey({}, {});
}

// The keycodes whose plain or Shift level carries ks; *shifted when only the Shift level does.
std::vector<uint8_t> keycodes_of(x11_conn *c, KeySym ks, bool *shifted) {
    std::vector<uint8_t> plain, shift;
    int min_kc, max_kc, per = 0;
    c->x->XDisplayKeycodes(c->dpy, &min_kc, &max_kc);
    if (max_kc > 255) max_kc = 255;
    KeySym *map = c->x->XGetKeyboardMapping(c->dpy, (KeyCode)min_kc, max_kc - min_kc + 1, &per);
    if (!map) return {};
    for (int kc = min_kc; kc <= max_kc; kc++) {
        const KeySym *row = map + (size_t)(kc - min_kc) * (size_t)per;
        // A key whose only symbol is a letter has its upper case on the Shift level.
        if (per > 0 && row[0] == ks)
            plain.push_back((uint8_t)kc);
        else if (per > 1 && row[1] == ks)
            shift.push_back((uint8_t)kc);
    }
    c->x->XFree(map);
    *shifted = plain.empty() && !shift.empty();
    return plain.empty() ? shift : plain;
}

bool any_down(x11_conn *c, const std::vector<uint8_t> &kcs) {
    char keys[32];
    c->x->XQueryKeymap(c->dpy, keys);
    for (uint8_t kc : kcs)
        if ((keys[kc / 8] >> (kc % 8)) & 1) return true;
    return false;
}

} // namespace

int x11_hotkey_down(const char *hotkey) {
    X11_LOCKED;
    x11_conn *c = x11_conn_live();
    if (!c) return 0;
    std::vector<hotkey_part> parts;
    std::string why;
    if (!parse(c->x, hotkey, &parts, &why)) return 0;
    int min_kc, max_kc, per = 0;
    c->x->XDisplayKeycodes(c->dpy, &min_kc, &max_kc);
    if (max_kc > 255) max_kc = 255;
    KeySym *map = c->x->XGetKeyboardMapping(c->dpy, (KeyCode)min_kc, max_kc - min_kc + 1, &per);
    if (!map) return 0;
    char keys[32];
    c->x->XQueryKeymap(c->dpy, keys);
    int all_down = 1;
    for (const hotkey_part &part : parts) {
        bool down = false;
        for (int kc = min_kc; kc <= max_kc && !down; kc++) {
            if (!((keys[kc / 8] >> (kc % 8)) & 1)) continue;
            const KeySym *row = map + (size_t)(kc - min_kc) * (size_t)per;
            for (int col = 0; col < per && !down; col++)
                for (KeySym ks : part.syms)
                    down = down || row[col] == ks;
        }
        if (!down) all_down = 0;
    }
    c->x->XFree(map);
    return all_down;
}

namespace {

int watch(int slot, const char *hotkey, char *err, size_t err_size) {
    X11_LOCKED;
    x11_conn *c = x11_conn_live();
    if (!c) {
        snprintf(err, err_size, "backend x11: the display connection is lost");
        return 0;
    }
    watch_state &w = g_watches[slot];
    if (w.active) ungrab_locked(c, slot);
    std::vector<hotkey_part> parts;
    std::string why;
    const char *desc = hotkey ? hotkey : "";
    if (!parse(c->x, hotkey, &parts, &why)) {
        snprintf(err, err_size, "hotkey %s: %s", desc, why.c_str());
        return 0;
    }
    XModifierKeymap *mm = c->x->XGetModifierMapping(c->dpy);
    if (!mm) {
        snprintf(err, err_size, "hotkey %s: the modifier map cannot be read", desc);
        return 0;
    }
    unsigned mods = 0;
    std::vector<uint8_t> kcs;
    bool shifted = false;
    for (const hotkey_part &p : parts) {
        if (!p.modifier) {
            // "E" means the E key, not Shift+E: letters are grabbed on their plain level.
            KeySym ks = p.syms[0];
            if (ks >= XK_A && ks <= XK_Z) ks += XK_a - XK_A;
            kcs = keycodes_of(c, ks, &shifted);
            if (kcs.empty()) why = "the keyboard has no key \"" + p.name + "\"";
            continue;
        }
        unsigned m = modifier_mask(c, mm, p.syms[0]) | modifier_mask(c, mm, p.syms[1]);
        if (!m) why = "no key of the keyboard gives the modifier \"" + p.name + "\"";
        mods |= m;
    }
    unsigned num_lock = modifier_mask(c, mm, XK_Num_Lock);
    c->x->XFreeModifiermap(mm);
    if (!why.empty()) {
        snprintf(err, err_size, "hotkey %s: %s", desc, why.c_str());
        return 0;
    }
    if (shifted) mods |= ShiftMask;
    // The grab is exact about modifiers: Caps Lock and Num Lock must not stop the hotkey.
    std::vector<unsigned> masks{mods, mods | LockMask};
    if (num_lock && !(mods & num_lock)) {
        masks.push_back(mods | num_lock);
        masks.push_back(mods | num_lock | LockMask);
    }
    x11_take_error();
    w = watch_state{true, kcs, masks, false, 0, false};
    grab_keys(c, w, true);
    if (x11_take_error() != 0) {
        // BadAccess: another client grabs one of the combinations already.
        ungrab_locked(c, slot);
        snprintf(err, err_size, "hotkey %s is taken by another application", desc);
        return 0;
    }
    // Held keys then repeat as presses alone, which the held state ignores.
    if (c->x->groups.detectable_repeat.have)
        c->x->XkbSetDetectableAutoRepeat(c->dpy, True, nullptr);
    // The key source, when it runs, tells the hotkey's presses from chords (the picker's is a
    // chord to it, which ends what it follows, as the list's window will take the focus).
    if (slot == k_hotkey) x11_keys_watch_hotkey(kcs, masks);
    return 1;
}

int presses(int slot) {
    X11_LOCKED;
    x11_conn *c = x11_conn_live();
    watch_state &w = g_watches[slot];
    if (!c || !w.active) return 0;
    x11_wait_event(c, 0, nullptr, nullptr, nullptr);
    // A release can go elsewhere (typing lets the grab go): the key's state settles it.
    if (w.held && !any_down(c, w.keycodes)) w.held = false;
    // Reported once the key is up again: typing while the user still holds the hotkey's
    // modifiers would turn the text into shortcuts.
    if (w.held) return 0;
    int n = w.presses;
    w.presses = 0;
    return n;
}

void unwatch(int slot) {
    X11_LOCKED;
    x11_conn *c = x11_conn_live();
    if (c && g_watches[slot].active) ungrab_locked(c, slot);
    g_watches[slot] = watch_state{};
    if (slot == k_hotkey) x11_keys_watch_hotkey({}, {});
}

} // namespace

int x11_hotkey_watch(const char *hotkey, char *err, size_t err_size) {
    return watch(k_hotkey, hotkey, err, err_size);
}

int x11_hotkey_presses(void) {
    return presses(k_hotkey);
}

void x11_hotkey_unwatch(void) {
    unwatch(k_hotkey);
}

int x11_picker_hotkey_watch(const char *hotkey, char *err, size_t err_size) {
    return watch(k_picker, hotkey, err, err_size);
}

int x11_picker_hotkey_presses(void) {
    return presses(k_picker);
}

void x11_picker_hotkey_unwatch(void) {
    unwatch(k_picker);
}

bool x11_hotkey_event(x11_conn *, const XEvent *ev) {
    if (ev->type != KeyPress && ev->type != KeyRelease) return false;
    uint8_t kc = (uint8_t)ev->xkey.keycode;
    // The core modifiers held: the two hotkeys may share a key and differ by them alone.
    unsigned mods = ev->xkey.state & 0xff;
    bool counted = false;
    for (watch_state &w : g_watches) {
        if (!w.active) continue;
        bool ours = false;
        for (uint8_t k : w.keycodes)
            ours = ours || k == kc;
        if (!ours) continue;
        counted = true;
        if (ev->type == KeyPress) {
            bool combination = false;
            for (unsigned m : w.masks)
                combination = combination || m == mods;
            if (!combination) continue;
            if (!w.held) w.presses++;
            w.held = true;
        } else {
            w.held = false;
        }
    }
    return counted;
}

void x11_hotkey_pause(x11_conn *c, bool pause) {
    bool queued = false;
    for (watch_state &w : g_watches) {
        if (!w.active || w.paused == pause) continue;
        // Presses already queued are counted before the grab goes.
        if (pause && !queued) x11_wait_event(c, 0, nullptr, nullptr, nullptr);
        queued = true;
        grab_keys(c, w, !pause);
        // Taking it again can fail only if another client grabbed the keys meanwhile.
        x11_take_error();
        w.paused = pause;
    }
}
