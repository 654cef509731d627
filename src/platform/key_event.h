// What the engine and its backends say to each other about keys: what a key the user typed meant,
// and the keys that make an application paste.
#pragma once

#include <stdint.h>

// What a backend reports of the keys the user types, already turned into what the user's layout
// gives (modifiers, groups, dead keys and compose sequences resolved in the backend): one
// character, a BackSpace, or a reason to forget what was typed so far. Keys the library typed
// itself never appear, so an expansion cannot trigger another.
enum key_event_kind {
    KEY_EVENT_CHAR = 1,      // text holds one character (UTF-8, NUL-terminated)
    KEY_EVENT_BACKSPACE = 2, // the last character typed is gone
    KEY_EVENT_RESET = 3,     // cause says why the caret may no longer follow the typed text
    // The watched hotkey (hotkey_watch) was pressed and let go: reported, in order with the keys,
    // only while a hotkey is watched. It types nothing into the application, so it is no reset.
    KEY_EVENT_HOTKEY = 4,
};
enum key_reset_cause {
    KEY_RESET_NAVIGATION = 1, // arrows, Home, End, Page Up/Down, Delete and the like
    KEY_RESET_ESCAPE = 2,
    KEY_RESET_BUTTON = 3, // any pointer button
    KEY_RESET_CHORD = 4,  // a key pressed while Ctrl, Alt or Super is held
    KEY_RESET_FOCUS = 5,  // another window has the keyboard focus
    KEY_RESET_OTHER = 6,  // a key that types nothing the buffer can follow (Return is a character)
};
struct key_event {
    int kind;  // key_event_kind
    int cause; // key_reset_cause for KEY_EVENT_RESET, else 0
    char text[8];
    // When the backend had the key (CLOCK_MONOTONIC milliseconds), 0 when it does not say: a pass
    // asked for a hotkey pressed earlier stops before the keys that came after it.
    uint64_t at;
};

// Keys the engine presses to move the caret back into an expansion and to take one back.
enum edit_key {
    EDIT_KEY_LEFT = 1,
    EDIT_KEY_DELETE = 2,
};

// The keys that make an application paste, as the rules keep them; 0 means "the application's
// usual keys" and is resolved by the engine before the paste hook is called.
enum paste_keys {
    PASTE_KEYS_DEFAULT = 0,
    PASTE_KEYS_CTRL_V = 1,
    PASTE_KEYS_CTRL_SHIFT_V = 2,
    PASTE_KEYS_SHIFT_INSERT = 3,
};
