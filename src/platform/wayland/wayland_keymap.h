// Keymaps for typing: one that carries exactly the characters a text needs, built and checked
// with libxkbcommon, and the user's own, kept to be given back. Internal to the module.
#pragma once

#include <stdint.h>

#include <string>
#include <unordered_map>
#include <vector>

// The first and last keycode (XKB numbering; the wire carries keycode - 8) a typing keymap uses:
// the range every client, Xwayland's included, accepts.
#define WAYLAND_FIRST_KEYCODE 9u
#define WAYLAND_LAST_KEYCODE 255u

// BackSpace, for erasing; never taken from the text to type.
#define WAYLAND_CHAR_BACKSPACE 0x08u
// Insert, for pasting with Shift+Insert; likewise never taken from the text.
#define WAYLAND_CHAR_INSERT 0x1au

struct wayland_typing_keymap {
    std::string text;                           // the keymap, as the compositor is given it
    std::unordered_map<uint32_t, uint32_t> key; // character -> XKB keycode
};

// A keymap with one key (one level, no modifiers) for each of chars (distinct, at most
// WAYLAND_LAST_KEYCODE - WAYLAND_FIRST_KEYCODE + 1 of them). Line feed, tab and
// WAYLAND_CHAR_BACKSPACE and WAYLAND_CHAR_INSERT become Return, Tab, BackSpace and Insert. False
// when libxkbcommon refuses it.
bool wayland_keymap_build(const std::vector<uint32_t> &chars, wayland_typing_keymap *out);

// Sends keymap text to the virtual keyboard (through a sealed memory file). Caller holds the
// connection mutex.
struct zwp_virtual_keyboard_v1;
bool wayland_keymap_upload(zwp_virtual_keyboard_v1 *vk, const std::string &text);

// The seat's keymap before quavel typed (what the user's keyboard uses), or "" when the seat has
// not said. Caller holds the connection mutex.
const std::string &wayland_user_keymap(void);
// Typing uploads text: the seat's keymap events that follow are not the user's.
void wayland_note_own_keymap(const std::string &text);
