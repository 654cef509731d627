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
// Left and Delete, for moving the caret into an expansion and taking one back; likewise.
#define WAYLAND_CHAR_LEFT 0x11u
#define WAYLAND_CHAR_DELETE 0x7fu

struct wayland_typing_keymap {
    std::string text;                           // the keymap, as the compositor is given it
    std::unordered_map<uint32_t, uint32_t> key; // character -> XKB keycode
};

// A keymap with one key (one level, no modifiers) for each of chars (distinct, at most
// wayland_keymap_room(layout) of them). Line feed, tab and WAYLAND_CHAR_BACKSPACE and
// WAYLAND_CHAR_INSERT become Return, Tab, BackSpace and Insert. layout is the keysym the user's
// keymap has on each keycode (its first level; empty: not known): a character it has goes on the
// same key, the others on keys where it has nothing or a character, never on Escape, Control,
// BackSpace and the like. An application may read a key by its keycode with the keymap current
// when it handles it (GTK 3 does for BackSpace and shortcuts), which is the user's again by then.
// False when libxkbcommon refuses it or the keys run out.
bool wayland_keymap_build(const std::vector<uint32_t> &chars, const std::vector<uint32_t> &layout,
                          wayland_typing_keymap *out);
// How many keys a typing keymap can offer characters with the user's layout.
size_t wayland_keymap_room(const std::vector<uint32_t> &layout);

// Sends keymap text to the virtual keyboard (through a sealed memory file). Caller holds the
// connection mutex.
struct zwp_virtual_keyboard_v1;
bool wayland_keymap_upload(zwp_virtual_keyboard_v1 *vk, const std::string &text);

// The seat's keymap before quavel typed (what the user's keyboard uses), or "" when the seat has
// not said. Caller holds the connection mutex.
const std::string &wayland_user_keymap(void);
// Typing uploads text: the seat's keymap events that follow are not the user's.
void wayland_note_own_keymap(const std::string &text);
