// What a pressed key means to the typed text, shared by every key source.
#include "platform/key_meaning.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include <initializer_list>

#include "util/utf8.h"

bool key_is_modifier(xkb_keysym_t ks) {
    return (ks >= XKB_KEY_Shift_L && ks <= XKB_KEY_Hyper_R) ||
           (ks >= XKB_KEY_ISO_Lock && ks <= XKB_KEY_ISO_Last_Group_Lock) ||
           ks == XKB_KEY_Mode_switch || ks == XKB_KEY_Num_Lock || ks == XKB_KEY_ISO_Level5_Shift ||
           ks == XKB_KEY_ISO_Level5_Latch || ks == XKB_KEY_ISO_Level5_Lock;
}

namespace {

bool is_navigation(xkb_keysym_t ks) {
    return (ks >= XKB_KEY_Home && ks <= XKB_KEY_Begin) ||
           (ks >= XKB_KEY_KP_Home && ks <= XKB_KEY_KP_Begin);
}

void set(key_event *out, int kind, int cause) {
    memset(out, 0, sizeof *out);
    out->kind = kind;
    out->cause = cause;
}

} // namespace

bool key_chord_held(const key_meaning_calls *x, xkb_state *st) {
    for (const char *mod : {XKB_MOD_NAME_CTRL, XKB_MOD_NAME_ALT, XKB_MOD_NAME_LOGO})
        if (x->mod_name_is_active(st, mod, XKB_STATE_MODS_EFFECTIVE) > 0) return true;
    return false;
}

bool key_meaning_of(const key_meaning_calls *x, xkb_compose_state *compose, xkb_keysym_t ks,
                    bool chord, key_event *out) {
    if (ks == XKB_KEY_NoSymbol || key_is_modifier(ks)) return false;
    int cause = chord                  ? KEY_RESET_CHORD
                : ks == XKB_KEY_Escape ? KEY_RESET_ESCAPE
                : is_navigation(ks)    ? KEY_RESET_NAVIGATION
                                       : 0;
    if (cause) {
        if (compose) x->compose_reset(compose);
        set(out, KEY_EVENT_RESET, cause);
        return true;
    }
    if (ks == XKB_KEY_BackSpace) {
        // A BackSpace inside a dead-key sequence cancels the sequence, not a character.
        if (compose && x->compose_status(compose) == XKB_COMPOSE_COMPOSING) {
            x->compose_reset(compose);
            return false;
        }
        set(out, KEY_EVENT_BACKSPACE, 0);
        return true;
    }
    if (ks == XKB_KEY_Delete || ks == XKB_KEY_KP_Delete) return false; // what lies before stays
    if (compose && x->compose_feed(compose, ks) == XKB_COMPOSE_FEED_ACCEPTED) {
        switch (x->compose_status(compose)) {
        case XKB_COMPOSE_COMPOSING:
            return false; // more keys to come
        case XKB_COMPOSE_COMPOSED: {
            set(out, KEY_EVENT_CHAR, 0);
            x->compose_utf8(compose, out->text, sizeof out->text);
            x->compose_reset(compose);
            return out->text[0] != '\0';
        }
        case XKB_COMPOSE_CANCELLED:
            x->compose_reset(compose);
            return false;
        case XKB_COMPOSE_NOTHING:
            break;
        }
    }
    uint32_t cp = ks == XKB_KEY_Return || ks == XKB_KEY_KP_Enter ? '\n'
                  : ks == XKB_KEY_Tab                            ? '\t'
                                                                 : x->keysym_to_utf32(ks);
    if (cp == '\n' || cp == '\t' || (cp >= 0x20 && cp != 0x7f)) {
        set(out, KEY_EVENT_CHAR, 0);
        utf8_encode(cp, out->text);
    } else {
        // Function keys and the like: what they do to the text cannot be followed.
        set(out, KEY_EVENT_RESET, KEY_RESET_OTHER);
    }
    return true;
}

void key_event_queue(key_queue<key_event> *ready, int kind, int cause, const char *text) {
    key_event e{};
    e.kind = kind;
    e.cause = cause;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    e.at = (uint64_t)now.tv_sec * 1000u + (uint64_t)now.tv_nsec / 1000000u;
    if (text) snprintf(e.text, sizeof e.text, "%s", text);
    if (!ready->push(e)) {
        ready->clear();
        key_event reset{};
        reset.kind = KEY_EVENT_RESET;
        reset.cause = KEY_RESET_OTHER;
        ready->push(reset);
    }
    key_memory_wipe(&e, sizeof e);
}
