// What a pressed key means to the text the user types, for every key source (X11, Wayland, the
// input method engine): from the key's keysym, whether Ctrl, Alt or Super is held, and the
// user's Compose sequence in progress, to the key_event the engine follows. libxkbcommon is
// reached through a table of its calls, as each source reaches it (dlopen'd or linked).
#pragma once

#include <stdint.h>

#include <xkbcommon/xkbcommon-compose.h>
#include <xkbcommon/xkbcommon.h>

#include "platform/key_event.h"
#include "util/key_memory.h"

struct key_meaning_calls {
    xkb_keysym_t (*key_get_one_sym)(xkb_state *, xkb_keycode_t);
    int (*mod_name_is_active)(xkb_state *, const char *, enum xkb_state_component);
    uint32_t (*keysym_to_utf32)(xkb_keysym_t);
    enum xkb_compose_feed_result (*compose_feed)(xkb_compose_state *, xkb_keysym_t);
    enum xkb_compose_status (*compose_status)(xkb_compose_state *);
    int (*compose_utf8)(xkb_compose_state *, char *, size_t);
    void (*compose_reset)(xkb_compose_state *);
};

// The calls of the libxkbcommon linked to the caller (for sources that link it).
#define KEY_MEANING_LINKED_CALLS                                                                   \
    key_meaning_calls {                                                                            \
        xkb_state_key_get_one_sym, xkb_state_mod_name_is_active, xkb_keysym_to_utf32,              \
            xkb_compose_state_feed, xkb_compose_state_get_status, xkb_compose_state_get_utf8,      \
            xkb_compose_state_reset                                                                \
    }

// A key that only changes what other keys type (Shift, the level and group keys, the locks):
// its press is nothing of its own.
bool key_is_modifier(xkb_keysym_t ks);

// Ctrl, Alt or Super held in st: a key pressed now is a shortcut, not text.
bool key_chord_held(const key_meaning_calls *x, xkb_state *st);

// What a press of the key with keysym ks means. compose may be null (no Compose sequences).
// False when it means nothing to the text (NoSymbol, a modifier, a key inside a Compose sequence,
// Delete); else *out holds a character, a BackSpace or a reset.
bool key_meaning_of(const key_meaning_calls *x, xkb_compose_state *compose, xkb_keysym_t ks,
                    bool chord, key_event *out);

// Queues what a key source reports (kind, cause, one character of text or none) for the engine.
// A queue at its bound (no worker reading) forgets what it holds, as a reset does, and keeps a
// reset in its place. The event is wiped once queued.
void key_event_queue(key_queue<key_event> *ready, int kind, int cause, const char *text = nullptr);
