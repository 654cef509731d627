// Polling a hotkey such as "ctrl+alt+e": modifier names and one key (an X keysym name) joined by
// '+'. Each part is down when any key carrying one of its keysyms, in any group or level, is down.
#include <ctype.h>
#include <string.h>

#include <X11/keysym.h>
#include <string>
#include <vector>

#include "platform/x11/x11_display.h"
#include "platform/x11/x11_hooks.h"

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

// The description as groups of keysyms, one group per part; false when it is not a hotkey.
bool parse(const x11_api *x, const char *hotkey, std::vector<std::vector<KeySym>> *parts) {
    if (!hotkey) return false;
    std::string s(hotkey);
    bool have_key = false;
    size_t start = 0;
    for (;;) {
        size_t plus = s.find('+', start);
        std::string tok =
            s.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
        size_t a = tok.find_first_not_of(" \t"), b = tok.find_last_not_of(" \t");
        if (a == std::string::npos) return false;
        tok = tok.substr(a, b - a + 1);
        const modifier_name *mod = nullptr;
        for (const modifier_name &m : k_modifiers)
            if (ieq(tok, m.name)) mod = &m;
        if (mod) {
            parts->push_back({mod->syms[0], mod->syms[1]});
        } else {
            KeySym ks = key_by_name(x, tok);
            if (ks == NoSymbol || have_key) return false;
            have_key = true;
            parts->push_back({ks});
        }
        if (plus == std::string::npos) break;
        start = plus + 1;
    }
    return have_key;
}

} // namespace

int x11_hotkey_down(const char *hotkey) {
    X11_LOCKED;
    x11_conn *c = x11_conn_live();
    if (!c) return 0;
    std::vector<std::vector<KeySym>> parts;
    if (!parse(c->x, hotkey, &parts)) return 0;
    int min_kc, max_kc, per = 0;
    c->x->XDisplayKeycodes(c->dpy, &min_kc, &max_kc);
    if (max_kc > 255) max_kc = 255;
    KeySym *map = c->x->XGetKeyboardMapping(c->dpy, (KeyCode)min_kc, max_kc - min_kc + 1, &per);
    if (!map) return 0;
    char keys[32];
    c->x->XQueryKeymap(c->dpy, keys);
    int all_down = 1;
    for (const std::vector<KeySym> &part : parts) {
        bool down = false;
        for (int kc = min_kc; kc <= max_kc && !down; kc++) {
            if (!((keys[kc / 8] >> (kc % 8)) & 1)) continue;
            const KeySym *row = map + (size_t)(kc - min_kc) * (size_t)per;
            for (int col = 0; col < per && !down; col++)
                for (KeySym ks : part)
                    down = down || row[col] == ks;
        }
        if (!down) all_down = 0;
    }
    c->x->XFree(map);
    return all_down;
}
