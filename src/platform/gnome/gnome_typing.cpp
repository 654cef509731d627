// Typing through mutter's remote desktop sessions, with the user's own layout.
//
// A character is sent as the keysym of its key's first level, with the modifiers its level needs
// pressed before it as keys of their own (not left to the compositor to add): GNOME 43 with its
// input method running reads a modifier that comes with the key as no modifier at all, so
// capitals arrive small and Ctrl+V types "v". Every event comes at least a millisecond after the
// previous one, for the same reason and so that a slow application is never flooded (the
// compositor drops a client that falls behind). A modifier stays down across the characters that
// need it. A character outside the layout has no key (the compositor drops its keysym): such a
// text is pasted instead, by the caller.
//
// Under gnome-shell before 48, whose input method (IBus) takes every key in, even that is not
// enough on a loaded machine: keys typed with Shift arrived without it now and then (1 to 3
// symbols in 60, at any gap from 1 to 10 ms, Shift held across characters or pressed for each).
// There a text needing a modifier is pasted too; plain keys still type.
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <iterator>
#include <mutex>
#include <vector>

#include "platform/event_pacer.h"
#include "platform/gdbus/gdbus_bus.h"
#include "platform/gnome/gnome_module_hooks.h"
#include "platform/gnome/gnome_remote_desktop.h"
#include "platform/platform_ops.h"
#include "platform/xkb_levels.h"
#include "quavel.h"
#include "util/typeable_chars.h"

namespace {

// Every event at least a millisecond after the last: GNOME 43's input method reads a modifier and
// a key that come within one millisecond as one event, and no application is flooded (500
// characters a second at most, where GTK 4 windows were seen to keep up with 10,000 and GTK 3 ones
// with a long paragraph at well under 1,000). Where the input method may still drop a modifier,
// text that needs one is pasted instead (gnome_modifiers_unreliable).
constexpr uint32_t k_event_gap_us = 1000;
// Where the input method may miss a modifier, a shortcut's events (the paste keys, one per paste)
// go far apart: a missed Ctrl makes Ctrl+V type "v" (seen under gnome-shell 43 on a loaded
// machine; at this gap, never in six runs of every case in parallel).
constexpr uint32_t k_shortcut_gap_us = 60000;

std::atomic<bool> g_interrupted{false};
thread_local std::string t_failure;
std::mutex g_typing; // one text at a time
event_pacer g_pacer;

// The keys for chars, or false when one has none in the layout, or needs a modifier that may not
// arrive.
bool plan(const std::vector<uint32_t> &chars, std::vector<xkb_level_key> *keys) {
    const xkb_levels &layout = gnome_layout();
    const bool plain_only = gnome_modifiers_unreliable();
    keys->reserve(chars.size());
    for (uint32_t cp : chars) {
        xkb_level_key k;
        if (!layout.find(cp, &k) || (plain_only && k.mods)) return false;
        keys->push_back(k);
    }
    return true;
}

struct typing_job {
    const std::vector<xkb_level_key> *keys;
    uint32_t held_extra; // modifiers held around every key (a shortcut's Ctrl), keysyms' bits
    bool ok;
    std::string why; // why no session could be had
};

uint32_t g_gap_us = k_event_gap_us; // under g_typing

bool send(rd_session *s, uint32_t keysym, uint32_t keycode, bool down) {
    g_pacer.wait(g_gap_us);
    return s->key(keysym, keycode, down);
}

// A modifier's key in the layout (for the routes that send key codes), 0 when it has none.
bool send_mod(rd_session *s, uint32_t keysym, bool down) {
    xkb_level_key k{};
    if (!gnome_layout().find_keysym(keysym, &k)) k.keycode = 0;
    return send(s, keysym, k.keycode, down);
}

// Moves the held modifiers from *held to want, releasing before pressing.
bool set_mods(rd_session *s, uint32_t *held, uint32_t want) {
    for (size_t i = std::size(XKB_LEVEL_MOD_KEYS); i-- > 0;)
        if ((*held & XKB_LEVEL_MOD_KEYS[i].bit) && !(want & XKB_LEVEL_MOD_KEYS[i].bit)) {
            if (!send_mod(s, XKB_LEVEL_MOD_KEYS[i].keysym, false)) return false;
            *held &= ~XKB_LEVEL_MOD_KEYS[i].bit;
        }
    for (const auto &m : XKB_LEVEL_MOD_KEYS)
        if (!(*held & m.bit) && (want & m.bit)) {
            if (!send_mod(s, m.keysym, true)) return false;
            *held |= m.bit;
        }
    return true;
}

void type_with(rd_session *held_session, void *p) {
    auto *job = static_cast<typing_job *>(p);
    rd_session own;
    rd_session *s = held_session;
    if (!s) {
        if (!own.open(&job->why)) return;
        s = &own;
    }
    uint32_t held = 0;
    bool ok = true;
    for (const xkb_level_key &k : *job->keys) {
        if (g_interrupted.load()) {
            ok = false;
            break;
        }
        ok = set_mods(s, &held, k.mods | job->held_extra) &&
             send(s, k.base_keysym, k.keycode, true) && send(s, k.base_keysym, k.keycode, false);
        if (!ok) break;
    }
    // Never left down, whatever went wrong.
    bool released = set_mods(s, &held, 0);
    s->flush();
    job->ok = ok && released;
}

int type_keys(const std::vector<xkb_level_key> &keys, uint32_t held_extra = 0) {
    std::lock_guard<std::mutex> one(g_typing);
    t_failure.clear();
    if (g_interrupted.load()) return TYPE_FAILED;
    if (keys.empty()) return 0;
    typing_job job{&keys, held_extra, false, {}};
    g_gap_us = held_extra && gnome_modifiers_unreliable() ? k_shortcut_gap_us : k_event_gap_us;
    gnome_with_clipboard_session(type_with, &job);
    t_failure = job.why;
    return job.ok ? 0 : TYPE_FAILED;
}

uint64_t now_ms(void) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

// The shell's major version (0: no shell, plain mutter) and whether its input method runs.
bool ask_modifiers_unreliable(void) {
    if (!gdbus_name_has_owner("org.freedesktop.IBus")) return false;
    GVariant *r =
        gdbus_call("org.gnome.Shell", "/org/gnome/Shell", "org.freedesktop.DBus.Properties", "Get",
                   g_variant_new("(ss)", "org.gnome.Shell", "ShellVersion"), "(v)", 2000, nullptr);
    if (!r) return false;
    GVariant *v = nullptr;
    g_variant_get(r, "(v)", &v);
    int major = v && g_variant_is_of_type(v, G_VARIANT_TYPE_STRING)
                    ? atoi(g_variant_get_string(v, nullptr))
                    : 0;
    if (v) g_variant_unref(v);
    g_variant_unref(r);
    return major > 0 && major < 48;
}

} // namespace

bool gnome_modifiers_unreliable(void) {
    // Asked again now and then: the input method may start or stop.
    static std::mutex mu;
    static uint64_t asked_at;
    static bool answer;
    std::lock_guard<std::mutex> g(mu);
    uint64_t now = now_ms();
    if (!asked_at || now - asked_at > 5000) {
        answer = ask_modifiers_unreliable();
        asked_at = now ? now : 1;
    }
    return answer;
}

int gnome_text_typeable(const char *text) {
    std::vector<xkb_level_key> keys;
    return plan(typeable_chars(text), &keys) ? 1 : 0;
}

int gnome_type_text(const char *text, int dry_run) {
    if (dry_run) return TYPE_SKIPPED;
    std::vector<xkb_level_key> keys;
    if (!plan(typeable_chars(text), &keys)) return TYPE_FAILED;
    return type_keys(keys);
}

int gnome_erase_chars(int count, int dry_run) {
    if (dry_run) return TYPE_SKIPPED;
    if (count <= 0) return 0;
    xkb_level_key bs;
    if (!gnome_layout().find(0x08, &bs)) return TYPE_FAILED;
    return type_keys(std::vector<xkb_level_key>((size_t)count, bs));
}

int gnome_press_keys(int key, int count, int dry_run) {
    if (dry_run) return TYPE_SKIPPED;
    if (count <= 0) return 0;
    xkb_level_key k;
    uint32_t sym = key == EDIT_KEY_LEFT ? XKB_LEVEL_KEYSYM_LEFT : XKB_LEVEL_KEYSYM_DELETE;
    if (!gnome_layout().find_keysym(sym, &k)) return TYPE_FAILED;
    return type_keys(std::vector<xkb_level_key>((size_t)count, k));
}

int gnome_press_paste_keys(int keys) {
    xkb_level_key k;
    uint32_t held;
    if (!gnome_layout().find_paste_chord(keys, &k, &held)) return TYPE_FAILED;
    return type_keys({k}, held);
}

void gnome_interrupt_typing(void) {
    g_interrupted.store(true);
}

const std::string &gnome_typing_failure(void) {
    return t_failure;
}

void gnome_typing_rearm(void) {
    g_interrupted.store(false);
}
