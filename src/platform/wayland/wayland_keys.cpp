// Key input on Wayland: quavel becomes the seat's input method and takes its keyboard grab, the
// one way an ordinary client sees the keys typed into other applications (sway offers it to any
// client). The grab takes every key from the applications, so each one is passed on at once,
// unchanged, through a virtual keyboard of this client carrying the grab's keymap and modifiers
// (the compositor never grabs the input method's own virtual keyboards, so nothing loops); every
// application keeps getting its keys, with or without text-input support. While the library
// erases a trigger and types its snippet (hold_input), the keys are kept instead and passed on
// behind the expansion, in order. The keys are looked up with the grab's keymap, modifier state
// and the user's Compose sequences (libxkbcommon) to follow what is typed, in memory only:
// nothing is logged, and nothing kept beyond the queue the worker reads and a hold's keys, both in
// key memory (locked, undumped, each key wiped once taken).
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <xkbcommon/xkbcommon-compose.h>
#include <xkbcommon/xkbcommon.h>

#include "platform/key_meaning.h"
#include "platform/platform_ops.h"
#include "platform/wayland/wayland_conn.h"
#include "platform/wayland/wayland_keymap.h"
#include "platform/wayland/wayland_module_hooks.h"
#include "util/key_memory.h"

namespace {

struct key_source {
    zwp_input_method_v2 *im = nullptr;
    zwp_input_method_keyboard_grab_v2 *grab = nullptr;
    zwp_virtual_keyboard_v1 *forward = nullptr;
    bool have_keymap = false; // the forwarding keyboard has one: keys may be passed on
    // The keymap last given to the forwarding keyboard. The compositor hands a keyboard's new
    // keymap to the grab, the forwarding keyboard's own included: given again, it would come back
    // again, the two swapping keymaps without end and every client compiling each one.
    std::string forwarded;
    bool unavailable = false; // another input method holds the seat, or the grab ended
    xkb_context *ctx = nullptr;
    xkb_keymap *keymap = nullptr;
    xkb_state *state = nullptr;
    xkb_compose_table *compose_table = nullptr;
    xkb_compose_state *compose = nullptr;
    std::set<uint32_t> down; // keys passed on pressed, released again when the grab ends
    // Keys whose press the application has had: their release is passed on at once even during a
    // hold, or the application would take the key for held down and repeat it meanwhile.
    std::set<uint32_t> passed;
    key_queue<key_event> ready;
    // While the library erases and types, the user's keys are kept here, in order, and passed on
    // behind the expansion.
    struct held {
        bool is_key; // a key event (key), else a modifiers event (mods)
        struct {
            uint32_t time, key, state;
        } key;
        struct {
            uint32_t depressed, latched, locked, group;
        } mods;
    };
    bool holding = false;
    key_queue<held> kept{1u << 20}; // a hold loses no key
    // Applications repeat a held key themselves, at the rate the grab announces; how many times
    // they did cannot be seen, so a key held past the delay forgets what was typed (repeat_at).
    int32_t repeat_rate = 25, repeat_delay = 600;
    uint32_t repeat_key = 0; // the key that would repeat (xkb keycode), 0 when none is held
    uint64_t repeat_at = 0;
};

key_source *g_src;

void push(key_source *s, int kind, int cause, const char *text = nullptr) {
    key_event_queue(&s->ready, kind, cause, text);
    // The waiter is woken once the events read together are dispatched, not at each key.
}

void on_press(key_source *s, uint32_t kc) {
    static const key_meaning_calls calls = KEY_MEANING_LINKED_CALLS;
    key_event e{};
    xkb_keysym_t ks = xkb_state_key_get_one_sym(s->state, kc);
    if (key_meaning_of(&calls, s->compose, ks, key_chord_held(&calls, s->state), &e))
        push(s, e.kind, e.cause, e.text);
    key_memory_wipe(&e, sizeof e);
}

void on_grab_keymap(void *data, zwp_input_method_keyboard_grab_v2 *, uint32_t format, int32_t fd,
                    uint32_t size) {
    auto *s = static_cast<key_source *>(data);
    std::string text;
    if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 && size > 0) {
        void *p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (p != MAP_FAILED) {
            text.assign(static_cast<const char *>(p), strnlen(static_cast<const char *>(p), size));
            munmap(p, size);
        }
    }
    close(fd);
    if (s->have_keymap && text == s->forwarded) return; // the one the keys go with already
    xkb_keymap *km =
        text.empty() ? nullptr
                     : xkb_keymap_new_from_string(s->ctx, text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                                  XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!km) return; // keys keep the last keymap
    if (s->state) xkb_state_unref(s->state);
    if (s->keymap) xkb_keymap_unref(s->keymap);
    s->keymap = km;
    s->state = xkb_state_new(km);
    s->have_keymap = wayland_keymap_upload(s->forward, text);
    if (s->have_keymap) s->forwarded = std::move(text);
}

// The last key pressed is the one an application repeats while it is held (a modifier repeats
// nothing and leaves a repeat going).
void note_repeat(key_source *s, uint32_t kc) {
    if (key_is_modifier(xkb_state_key_get_one_sym(s->state, kc))) return;
    bool repeats = s->repeat_rate > 0 && xkb_keymap_key_repeats(s->keymap, kc);
    s->repeat_key = repeats ? kc : 0;
    s->repeat_at = repeats ? wayland_now_ms() + (uint64_t)std::max(s->repeat_delay, 0) : 0;
}

// A key held past the repeat delay: the application is typing it again and again.
void check_repeat(key_source *s) {
    if (!s->repeat_at || wayland_now_ms() < s->repeat_at) return;
    s->repeat_at = 0;
    if (s->compose) xkb_compose_state_reset(s->compose);
    push(s, KEY_EVENT_RESET, KEY_RESET_OTHER);
}

void pass_key(key_source *s, uint32_t time, uint32_t key, uint32_t state) {
    zwp_virtual_keyboard_v1_key(s->forward, time, key, state);
    if (state == WL_KEYBOARD_KEY_STATE_PRESSED)
        s->passed.insert(key);
    else
        s->passed.erase(key);
    if (wayland_conn *c = wayland_conn_live()) wayland_flush(c);
}

void on_grab_key(void *data, zwp_input_method_keyboard_grab_v2 *, uint32_t, uint32_t time,
                 uint32_t key, uint32_t state) {
    auto *s = static_cast<key_source *>(data);
    bool release = state == WL_KEYBOARD_KEY_STATE_RELEASED;
    if (s->holding && !(release && s->passed.count(key))) {
        s->kept.push({true, {time, key, state}, {}});
    } else if (s->have_keymap) {
        pass_key(s, time, key, state);
    }
    if (state == WL_KEYBOARD_KEY_STATE_PRESSED) {
        s->down.insert(key);
        if (s->state) {
            on_press(s, key + 8);
            note_repeat(s, key + 8);
        }
    } else {
        s->down.erase(key);
        if (key + 8 == s->repeat_key) s->repeat_key = 0, s->repeat_at = 0;
    }
}

void on_grab_modifiers(void *data, zwp_input_method_keyboard_grab_v2 *, uint32_t, uint32_t dep,
                       uint32_t lat, uint32_t lock, uint32_t group) {
    auto *s = static_cast<key_source *>(data);
    if (s->state) xkb_state_update_mask(s->state, dep, lat, lock, 0, 0, group);
    if (s->holding)
        s->kept.push({false, {}, {dep, lat, lock, group}});
    else if (s->have_keymap) {
        zwp_virtual_keyboard_v1_modifiers(s->forward, dep, lat, lock, group);
        if (wayland_conn *c = wayland_conn_live()) wayland_flush(c);
    }
}

// Passes on what was kept during a hold, in the order it came. Caller holds the mutex.
void release_kept(key_source *s) {
    s->holding = false;
    wayland_conn *c = wayland_conn_live();
    if (s->have_keymap && c) {
        for (size_t i = 0; i < s->kept.size(); i++) {
            const key_source::held &h = s->kept[i];
            if (h.is_key) {
                pass_key(s, h.key.time, h.key.key, h.key.state);
            } else {
                zwp_virtual_keyboard_v1_modifiers(s->forward, h.mods.depressed, h.mods.latched,
                                                  h.mods.locked, h.mods.group);
                wayland_flush(c);
            }
            if (!wayland_conn_live()) break;
        }
    }
    s->kept.clear();
    if (c && wayland_conn_live()) wayland_flush(c);
}

void on_grab_repeat(void *data, zwp_input_method_keyboard_grab_v2 *, int32_t rate, int32_t delay) {
    auto *s = static_cast<key_source *>(data);
    s->repeat_rate = rate;
    s->repeat_delay = delay;
}

const zwp_input_method_keyboard_grab_v2_listener k_grab = {
    .keymap = on_grab_keymap,
    .key = on_grab_key,
    .modifiers = on_grab_modifiers,
    .repeat_info = on_grab_repeat,
};

// The text-input side of the input method is not used: nothing is composed or committed.
void on_im_nothing(void *, zwp_input_method_v2 *) {}
void on_im_surrounding(void *, zwp_input_method_v2 *, const char *, uint32_t, uint32_t) {}
void on_im_cause(void *, zwp_input_method_v2 *, uint32_t) {}
void on_im_content(void *, zwp_input_method_v2 *, uint32_t, uint32_t) {}

void on_im_unavailable(void *data, zwp_input_method_v2 *) {
    static_cast<key_source *>(data)->unavailable = true;
    wayland_cv().notify_all();
}

const zwp_input_method_v2_listener k_im = {
    .activate = on_im_nothing,
    .deactivate = on_im_nothing,
    .surrounding_text = on_im_surrounding,
    .text_change_cause = on_im_cause,
    .content_type = on_im_content,
    .done = on_im_nothing,
    .unavailable = on_im_unavailable,
};

const char *compose_locale(void) {
    for (const char *v : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char *l = getenv(v);
        if (l && l[0]) return l;
    }
    return "C";
}

// Gives every key back to the applications; keys still down are released first, so that none
// stays pressed (and repeating) in the focused application. Caller holds the mutex.
void close_locked(key_source *s) {
    release_kept(s);
    if (s->forward) {
        for (uint32_t key : s->down) {
            zwp_virtual_keyboard_v1_key(s->forward, (uint32_t)wayland_now_ms(), key,
                                        WL_KEYBOARD_KEY_STATE_RELEASED);
            if (wayland_conn *c = wayland_conn_live()) wayland_flush(c);
        }
        zwp_virtual_keyboard_v1_destroy(s->forward);
    }
    // An input method refused the seat is inert: the compositor made no grab for it, so the grab
    // is only forgotten here (a release would name an object the compositor does not know).
    if (s->grab && s->unavailable)
        wl_proxy_destroy(reinterpret_cast<wl_proxy *>(s->grab));
    else if (s->grab)
        zwp_input_method_keyboard_grab_v2_release(s->grab);
    if (s->im) zwp_input_method_v2_destroy(s->im);
    if (s->compose) xkb_compose_state_unref(s->compose);
    if (s->compose_table) xkb_compose_table_unref(s->compose_table);
    if (s->state) xkb_state_unref(s->state);
    if (s->keymap) xkb_keymap_unref(s->keymap);
    if (s->ctx) xkb_context_unref(s->ctx);
    if (wayland_conn *c = wayland_conn_live()) wayland_flush(c);
    delete s;
}

} // namespace

int wayland_keys_open(char *err, size_t err_size) {
    std::unique_lock<std::mutex> lk(wayland_mutex());
    wayland_conn *c = wayland_conn_live();
    if (!c) {
        snprintf(err, err_size, "backend wayland: the connection to the compositor broke");
        return 0;
    }
    if (g_src) return 1;
    if (!c->im_manager) {
        snprintf(err, err_size,
                 "backend wayland cannot see keys: the compositor offers no input method "
                 "(zwp_input_method_manager_v2)");
        return 0;
    }
    auto *s = new key_source;
    s->ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (s->ctx) {
        s->compose_table = xkb_compose_table_new_from_locale(s->ctx, compose_locale(),
                                                             XKB_COMPOSE_COMPILE_NO_FLAGS);
        if (s->compose_table)
            s->compose = xkb_compose_state_new(s->compose_table, XKB_COMPOSE_STATE_NO_FLAGS);
    }
    s->forward = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(c->vk_manager, c->seat);
    s->im = zwp_input_method_manager_v2_get_input_method(c->im_manager, c->seat);
    zwp_input_method_v2_add_listener(s->im, &k_im, s);
    s->grab = zwp_input_method_v2_grab_keyboard(s->im);
    zwp_input_method_keyboard_grab_v2_add_listener(s->grab, &k_grab, s);
    // The answer to the request (unavailable, or the grab's keymap) comes within a round trip.
    bool answered = wayland_sync(c, lk, 2000);
    if (!s->ctx || !answered || s->unavailable || !wayland_conn_live()) {
        snprintf(err, err_size, "backend wayland cannot see keys: %s",
                 !s->ctx          ? "libxkbcommon has no context"
                 : s->unavailable ? "another input method holds the seat"
                                  : "the compositor did not answer");
        close_locked(s);
        return 0;
    }
    g_src = s;
    return 1;
}

int wayland_keys_next(key_event *ev, int timeout_ms) {
    std::unique_lock<std::mutex> lk(wayland_mutex());
    key_source *s = g_src;
    if (!s) return -1;
    uint64_t end = wayland_now_ms() + (uint64_t)std::max(timeout_ms, 0);
    for (;;) {
        check_repeat(s);
        if (!s->ready.empty() || s->unavailable || !wayland_conn_live()) break;
        uint64_t now = wayland_now_ms();
        if (now >= end) break;
        uint64_t until = s->repeat_at && s->repeat_at < end ? s->repeat_at : end;
        wayland_cv().wait_for(lk, std::chrono::milliseconds(until - now), [&] {
            return !s->ready.empty() || s->unavailable || !wayland_conn_live();
        });
    }
    if (s->ready.take(ev)) return 1;
    return s->unavailable || !wayland_conn_live() ? -1 : 0;
}

void wayland_keys_close(void) {
    std::lock_guard<std::mutex> g(wayland_mutex());
    if (!g_src) return;
    close_locked(g_src);
    g_src = nullptr;
}

int wayland_hold_input(int on) {
    std::lock_guard<std::mutex> g(wayland_mutex());
    key_source *s = g_src;
    if (!s || !wayland_conn_live()) return 0;
    if (on)
        s->holding = true;
    else
        release_kept(s);
    return 1;
}

void wayland_keys_focus_moved(void) {
    if (!g_src) return;
    if (g_src->compose) xkb_compose_state_reset(g_src->compose);
    push(g_src, KEY_EVENT_RESET, KEY_RESET_FOCUS);
}
