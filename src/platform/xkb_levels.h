// What a keyboard layout types on which key and level, for backends that inject keysyms of the
// user's layout (rather than a keymap of their own): a character is typed as the keysym of its
// key's first level, with the modifiers its level needs pressed around it, each as a key of its
// own. Built with libxkbcommon from the layout's names. Internal to the modules linked to it.
#pragma once

#include <stdint.h>

#include <string>
#include <unordered_map>

// The modifiers a level may need (bits of xkb_level_key::mods); a character needing any other
// (Ctrl, NumLock, a group switch) is not typeable with the layout.
constexpr uint32_t XKB_LEVEL_SHIFT = 1u << 0;
constexpr uint32_t XKB_LEVEL_THREE = 1u << 1; // AltGr
// Held around a key for a shortcut, beside the level's own modifiers; never a level's.
constexpr uint32_t XKB_LEVEL_CONTROL = 1u << 8;

struct xkb_level_key {
    uint32_t base_keysym; // the keysym of the key's first level
    uint32_t mods;        // xkb_level_mod bits
    uint32_t keycode;     // the key's XKB keycode (evdev code + 8), for backends that send keys
};

class xkb_levels {
public:
    // Compiles layout (with variant and options, each may be empty); false with a reason in *why.
    bool load(const std::string &layout, const std::string &variant, const std::string &options,
              std::string *why);
    // The same from a keymap's text (as a compositor hands it to its clients).
    bool load_keymap(const std::string &keymap_text, std::string *why);
    // How to type the character cp (line feed is Return, tab is Tab, 0x08 BackSpace); false when
    // the layout has no key for it.
    bool find(uint32_t cp, xkb_level_key *out) const;
    // How to press the keysym itself (a key's first level, or reached with a modifier).
    bool find_keysym(uint32_t keysym, xkb_level_key *out) const;
    // The key of the chord that makes an application paste (a paste_keys value: Shift+Insert,
    // Ctrl+Shift+V, any other Ctrl+V) and the modifiers held around it (XKB_LEVEL_SHIFT,
    // XKB_LEVEL_CONTROL); false when the layout has no such key.
    bool find_paste_chord(int keys, xkb_level_key *key, uint32_t *held) const;

private:
    void fill(struct xkb_keymap *km);
    std::unordered_map<uint32_t, xkb_level_key> by_keysym_;
};

// Keysyms of the keys pressed around a level's keys, and of special keys.
#define XKB_LEVEL_KEYSYM_SHIFT 0xffe1u   // Shift_L
#define XKB_LEVEL_KEYSYM_LEVEL3 0xfe03u  // ISO_Level3_Shift
#define XKB_LEVEL_KEYSYM_CONTROL 0xffe3u // Control_L
#define XKB_LEVEL_KEYSYM_INSERT 0xff63u
#define XKB_LEVEL_KEYSYM_BACKSPACE 0xff08u
#define XKB_LEVEL_KEYSYM_LEFT 0xff51u
#define XKB_LEVEL_KEYSYM_DELETE 0xffffu

// The key each modifier bit is pressed with, in the order they are pressed (Ctrl first, so that a
// shortcut's Ctrl is down before a level's Shift).
struct xkb_level_mod_key {
    uint32_t bit, keysym;
};
inline constexpr xkb_level_mod_key XKB_LEVEL_MOD_KEYS[] = {
    {XKB_LEVEL_CONTROL, XKB_LEVEL_KEYSYM_CONTROL},
    {XKB_LEVEL_SHIFT, XKB_LEVEL_KEYSYM_SHIFT},
    {XKB_LEVEL_THREE, XKB_LEVEL_KEYSYM_LEVEL3},
};
