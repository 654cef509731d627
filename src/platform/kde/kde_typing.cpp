// Typing through KWin's EIS where it offers it (kde_eis.cpp), else its fake input: each character
// is its key in the user's keymap (the one KWin hands every client), with Shift or AltGr pressed
// around it as keys of their own; KWin runs them through its own keyboard state, as it does the
// user's keys. A character outside the keymap has
// no key: such a text is pasted instead, by the caller.
//
// KWin passes each key on to the focused application at once and reads no back pressure from it:
// an application that falls behind (a GTK 3 text view laying out a long paragraph) has its socket
// fill up, and KWin disconnects it, losing its window. So every key waits its turn: at least
// k_event_gap_us after the previous event, and where the application's process is known (window
// management names its pid), until the buffer of what it has not read yet is mostly empty.
#include <stdio.h>

#include <atomic>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "fake-input-client.h"
#include "platform/event_pacer.h"
#include "platform/kde/kde_module_hooks.h"
#include "platform/platform_ops.h"
#include "platform/wayland/wayland_client_backlog.h"
#include "platform/wayland/wayland_conn.h"
#include "platform/wayland/wayland_keymap.h"
#include "platform/wayland/wayland_module_hooks.h"
#include "platform/xkb_levels.h"
#include "quavel.h"
#include "util/typeable_chars.h"

namespace {

// 2 events a character at most every 0.6 ms: at most 1,600 characters a second (about 1,000 with
// Shift pressed around capitals and symbols, bench/typing_desktop_vs_x11.sh kde), where a GTK 3
// window typing a long paragraph unpaced was disconnected, and kept up at 1 to 2 ms.
constexpr uint32_t k_event_gap_us = 300;
// How often the application's unread buffer is looked at, and how full it may be (thousandths).
constexpr size_t k_check = 32;
constexpr long k_full = 250;
constexpr int k_sync_timeout_ms = 5000;

std::atomic<bool> g_interrupted{false};
std::mutex g_typing; // one text at a time
event_pacer g_pacer;

// The user's keymap as last learnt, and its keys. Under the typing mutex.
std::string g_keymap_text;
xkb_levels g_levels;

// Caller holds the typing mutex.
bool refresh_levels(std::string *why) {
    std::string text;
    {
        std::lock_guard<std::mutex> g(wayland_mutex());
        text = wayland_user_keymap();
    }
    if (text.empty()) {
        *why = "KWin has not said which keymap the keyboard uses";
        return false;
    }
    if (text == g_keymap_text) return true;
    if (!g_levels.load_keymap(text, why)) return false;
    g_keymap_text = text;
    return true;
}

bool plan(const std::vector<uint32_t> &chars, std::vector<xkb_level_key> *keys) {
    keys->reserve(chars.size());
    for (uint32_t cp : chars) {
        xkb_level_key k;
        if (!g_levels.find(cp, &k)) return false;
        keys->push_back(k);
    }
    return true;
}

struct sender {
    std::vector<unsigned long> sockets; // the focused application's, when known
    size_t sent = 0;

    // One key event, once its turn has come. False when the connection broke.
    bool key(uint32_t keycode, bool down) {
        if (g_interrupted.load()) return false;
        g_pacer.wait(k_event_gap_us);
        const bool eis = kde_eis_ready();
        // Keys sent through EIS have reached KWin, and through it the application's socket.
        if (eis && (sent + 1) % k_check == 0 && !sockets.empty() && !kde_eis_sync()) return false;
        std::unique_lock<std::mutex> lk(wayland_mutex());
        wayland_conn *c = wayland_conn_live();
        org_kde_kwin_fake_input *fi = kde_fake_input();
        if (!c || (!fi && !eis)) return false;
        if (++sent % k_check == 0) {
            // What was sent has reached KWin, and through it the application's socket.
            if (!wayland_sync(c, lk, k_sync_timeout_ms)) return false;
            while (!sockets.empty()) {
                long fill = client_backlog(sockets);
                if (fill < 0) sockets.clear(); // the kernel does not say: the gap alone
                if (fill <= k_full) break;
                wayland_cv().wait_for(lk, std::chrono::milliseconds(2), [&] { return c->dead; });
                if (!wayland_conn_live()) return false;
            }
        }
        org_kde_kwin_fake_input_keyboard_key(
            fi, keycode - 8, down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
        return wayland_flush(c);
    }

    // Moves the held modifiers from *held to want, releasing before pressing.
    bool mods(uint32_t *held, uint32_t want) {
        for (size_t i = std::size(XKB_LEVEL_MOD_KEYS); i-- > 0;)
            if ((*held & XKB_LEVEL_MOD_KEYS[i].bit) && !(want & XKB_LEVEL_MOD_KEYS[i].bit)) {
                xkb_level_key k;
                if (!g_levels.find_keysym(XKB_LEVEL_MOD_KEYS[i].keysym, &k) ||
                    !key(k.keycode, false))
                    return false;
                *held &= ~XKB_LEVEL_MOD_KEYS[i].bit;
            }
        for (const auto &m : XKB_LEVEL_MOD_KEYS)
            if (!(*held & m.bit) && (want & m.bit)) {
                xkb_level_key k;
                if (!g_levels.find_keysym(m.keysym, &k) || !key(k.keycode, true)) return false;
                *held |= m.bit;
            }
        return true;
    }
};

// Caller holds the typing mutex.
int type_keys(const std::vector<xkb_level_key> &keys, uint32_t held_extra = 0) {
    if (g_interrupted.load()) return TYPE_FAILED;
    if (keys.empty()) return 0;
    sender s;
    if (keys.size() > k_check) {
        long pid = kde_focused_pid();
        if (pid > 0) s.sockets = client_sockets((pid_t)pid);
    }
    uint32_t held = 0;
    bool ok = true;
    for (const xkb_level_key &k : keys) {
        ok =
            s.mods(&held, k.mods | held_extra) && s.key(k.keycode, true) && s.key(k.keycode, false);
        if (!ok) break;
    }
    // Never left down, whatever went wrong (an interruption included).
    bool was = g_interrupted.exchange(false);
    bool released = s.mods(&held, 0);
    if (was) g_interrupted.store(true);
    bool synced = !kde_eis_ready() || kde_eis_sync();
    std::unique_lock<std::mutex> lk(wayland_mutex());
    wayland_conn *c = wayland_conn_live();
    synced = c && wayland_sync(c, lk, k_sync_timeout_ms) && synced;
    return ok && released && synced ? 0 : TYPE_FAILED;
}

} // namespace

bool kde_keymap_ready(char *why, size_t why_size) {
    std::lock_guard<std::mutex> one(g_typing);
    std::string reason;
    if (refresh_levels(&reason)) return true;
    snprintf(why, why_size, "%s", reason.c_str());
    return false;
}

int kde_text_typeable(const char *text) {
    std::lock_guard<std::mutex> one(g_typing);
    std::string why;
    std::vector<xkb_level_key> keys;
    return refresh_levels(&why) && plan(typeable_chars(text), &keys) ? 1 : 0;
}

int kde_type_text(const char *text, int dry_run) {
    if (dry_run) return TYPE_SKIPPED;
    std::lock_guard<std::mutex> one(g_typing);
    std::string why;
    std::vector<xkb_level_key> keys;
    if (!refresh_levels(&why) || !plan(typeable_chars(text), &keys)) return TYPE_FAILED;
    return type_keys(keys);
}

int kde_erase_chars(int count, int dry_run) {
    if (dry_run) return TYPE_SKIPPED;
    if (count <= 0) return 0;
    std::lock_guard<std::mutex> one(g_typing);
    std::string why;
    xkb_level_key bs;
    if (!refresh_levels(&why) || !g_levels.find(0x08, &bs)) return TYPE_FAILED;
    return type_keys(std::vector<xkb_level_key>((size_t)count, bs));
}

int kde_press_keys(int key, int count, int dry_run) {
    if (dry_run) return TYPE_SKIPPED;
    if (count <= 0) return 0;
    std::lock_guard<std::mutex> one(g_typing);
    std::string why;
    xkb_level_key k;
    uint32_t sym = key == EDIT_KEY_LEFT ? XKB_LEVEL_KEYSYM_LEFT : XKB_LEVEL_KEYSYM_DELETE;
    if (!refresh_levels(&why) || !g_levels.find_keysym(sym, &k)) return TYPE_FAILED;
    return type_keys(std::vector<xkb_level_key>((size_t)count, k));
}

// The paste path's keys (wayland_clipboard.cpp presses them through this).
int wayland_press_paste_keys(int keys) {
    std::lock_guard<std::mutex> one(g_typing);
    std::string why;
    xkb_level_key k;
    uint32_t held;
    if (!refresh_levels(&why) || !g_levels.find_paste_chord(keys, &k, &held)) return TYPE_FAILED;
    return type_keys({k}, held);
}

void kde_interrupt_typing(void) {
    g_interrupted.store(true);
}

void kde_typing_rearm(void) {
    g_interrupted.store(false);
}
