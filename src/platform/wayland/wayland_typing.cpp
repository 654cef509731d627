// Typing UTF-8 text through a virtual keyboard.
//
// A text is typed with a keymap of its own: one key for each distinct character, whatever the
// user's layout, so every character types and none needs a modifier. The keymap is uploaded, the
// keys sent, and the user's keymap uploaded again, so that the focused client is left reading the
// layout it had. Wayland keeps a device's keymap and key events in one ordered stream, so a key
// always reaches the client after the keymap it was sent with: unlike X11 nothing must wait for a
// client to catch up. A text with more distinct characters than the keymap has keys is typed in
// batches, one keymap each.
//
// The compositor passes each key on to the focused client at once, and the client reads its socket
// only as fast as it handles keys (a text view lays each one out): what it has not read waits in
// the socket, whose buffer holds the keys of about 4,000 characters. Once that is full the
// compositor gives up on the client, which loses its window and whatever was not saved. No
// protocol says when a client has read its keys; the kernel does (wait_turn), and where it cannot
// be asked typing keeps to a pace. A text longer than WAYLAND_TYPED_MAX characters is not typed at
// all. Typing into a window that closed meanwhile
// fails: the text did not arrive.
//
// The virtual keyboard is a device of its own: the user's held keys and locked modifiers (the
// hotkey, Caps Lock) stay on the user's keyboard and do not apply to these keys, and its own
// modifiers are all released while it types.
//
// The keyboard is made when the backend opens, not at the first text: a seat without any keyboard
// (a headless one) gains one then, and clients take a keyboard of their own only when the seat
// announces one, so keys sent at once would reach nobody.
#include <math.h>

#include <algorithm>
#include <unordered_set>

#include <xkbcommon/xkbcommon.h>

#include "platform/platform_ops.h"
#include "platform/wayland/wayland_client_backlog.h"
#include "platform/wayland/wayland_conn.h"
#include "platform/wayland/wayland_keymap.h"
#include "platform/wayland/wayland_module.h"
#include "platform/wayland/wayland_module_hooks.h"
#include "platform/wayland/wayland_sway_ipc.h"
#include "quavel.h"
#include "util/typeable_chars.h"

namespace {

zwp_virtual_keyboard_v1 *g_vk;
// One text or chord at a time: the round trips let go of the connection mutex.
std::mutex g_typing;

// The compositor reads a client's requests as they come and answers none of these; a round trip
// now and then keeps the queue of keys in its socket short.
constexpr size_t k_keys_per_sync = 256;
constexpr int k_sync_timeout_ms = 5000;

// Where the focused application's process is known (sway names it) and its sockets can be read (it
// is the user's), typing looks every k_check characters, once the compositor has passed them on,
// at how full the buffer is that holds what the application has not read: past k_full thousandths
// it waits until the application has caught up.
constexpr long k_full = 250;
constexpr uint64_t k_stuck_ms = 10000;
constexpr size_t k_check = 64;
// Elsewhere it keeps to a pace: k_burst characters at once, then k_per_ms each millisecond (a GTK
// 4 text view on a loaded machine fell behind at 4,000 a second).
constexpr double k_burst = 500;
constexpr double k_per_ms = 2.5;
// Characters' worth of time waited for at once when the burst is spent.
constexpr double k_step = 64;

// What may be sent at once; refilled with time, shared by every text (one types at a time).
struct pace {
    double allowed = k_burst;
    uint64_t at = 0;
    void refill() {
        uint64_t now = wayland_now_ms();
        if (at) allowed = std::min(k_burst, allowed + (double)(now - at) * k_per_ms);
        at = now;
    }
};
pace g_pace;

// What a text is typed into: the window (0: none known) and its process's sockets (none: not
// known, keep to the pace).
struct target {
    uint64_t window = 0;
    std::vector<unsigned long> sockets;
};

// Waits, the connection mutex released, until the next key may be sent. False when the connection
// broke or the window typed into closed.
bool wait_turn(wayland_conn *c, std::unique_lock<std::mutex> &lk, target *t, size_t sent) {
    auto gone = [&] {
        return !wayland_conn_live() || (t->window && !wayland_toplevel_open(t->window));
    };
    if (!t->sockets.empty()) {
        if (sent % k_check) return true;
        if (!wayland_sync(c, lk, k_sync_timeout_ms) || gone()) return false;
        // An application that reads nothing for k_stuck_ms is hung: the rest is not typed.
        long least = -1;
        for (uint64_t since = wayland_now_ms();;) {
            long fill = client_backlog(t->sockets);
            if (fill < 0) break; // the kernel does not say: keep to the pace
            if (fill <= k_full) return true;
            if (least < 0 || fill < least) least = fill, since = wayland_now_ms();
            if (wayland_now_ms() - since > k_stuck_ms) return false;
            wayland_cv().wait_for(lk, std::chrono::milliseconds(2), [&] { return c->dead; });
            if (gone()) return false;
        }
        t->sockets.clear();
    }
    g_pace.refill();
    if (g_pace.allowed >= 1) {
        g_pace.allowed -= 1;
        return true;
    }
    // What was sent is passed on first (a round trip), so that a window the keys closed is seen.
    if (!wayland_sync(c, lk, k_sync_timeout_ms) || gone()) return false;
    int ms = (int)ceil((k_step - g_pace.allowed) / k_per_ms);
    wayland_cv().wait_for(lk, std::chrono::milliseconds(ms), [&] { return c->dead; });
    g_pace.refill();
    g_pace.allowed -= 1;
    return !gone();
}

// The end of the batch from pos: as many characters as one keymap holds keys for, and those
// distinct characters in first-use order.
size_t plan_batch(const std::vector<uint32_t> &chars, size_t pos, size_t room,
                  std::vector<uint32_t> *keys) {
    // BackSpace and the paste chord's keys are in every keymap, where the user's keymap has them:
    // an application that handles a BackSpace or Ctrl+V once the next keymap has come reads the
    // same key.
    std::unordered_set<uint32_t> seen = {WAYLAND_CHAR_BACKSPACE, WAYLAND_CHAR_INSERT, 'v'};
    keys->assign(seen.begin(), seen.end());
    const size_t cap = room;
    size_t i = pos;
    for (; i < chars.size(); i++) {
        if (seen.count(chars[i])) continue;
        if (seen.size() == cap) break;
        seen.insert(chars[i]);
        keys->push_back(chars[i]);
    }
    return i;
}

bool send_batch(wayland_conn *c, std::unique_lock<std::mutex> &lk,
                const std::vector<uint32_t> &chars, size_t pos, size_t end,
                const wayland_typing_keymap &km, uint32_t mods, target *t) {
    wayland_note_own_keymap(km.text);
    if (!wayland_keymap_upload(g_vk, km.text)) return false;
    zwp_virtual_keyboard_v1_modifiers(g_vk, mods, 0, 0, 0);
    for (size_t i = pos; i < end; i++) {
        // Keys sent once the window has closed would go to the one that has the focus next.
        if (!wait_turn(c, lk, t, i - pos) || (t->window && !wayland_toplevel_open(t->window)))
            return false;
        uint32_t key = km.key.at(chars[i]) - 8;
        uint32_t t = (uint32_t)wayland_now_ms();
        zwp_virtual_keyboard_v1_key(g_vk, t, key, WL_KEYBOARD_KEY_STATE_PRESSED);
        zwp_virtual_keyboard_v1_key(g_vk, t, key, WL_KEYBOARD_KEY_STATE_RELEASED);
        if (!wayland_flush(c)) return false;
        if ((i - pos + 1) % k_keys_per_sync == 0 && !wayland_sync(c, lk, k_sync_timeout_ms))
            return false;
    }
    if (mods) zwp_virtual_keyboard_v1_modifiers(g_vk, 0, 0, 0, 0);
    return wayland_sync(c, lk, k_sync_timeout_ms) &&
           (!t->window || wayland_toplevel_open(t->window));
}

} // namespace

const char *const wayland_backend_label = "wayland";

// The wlroots module types through a virtual keyboard and binds nothing beyond the connection's.
void wayland_desktop_global(wl_registry *, uint32_t, const char *, uint32_t) {}

const char *wayland_typing_missing(const wayland_conn *c) {
    return c->vk_manager ? nullptr
                         : "virtual keyboards (zwp_virtual_keyboard_manager_v1), needed for typing";
}

void wayland_typing_attach(wayland_conn *c) {
    g_vk = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(c->vk_manager, c->seat);
}

namespace {

// The user's keymap (or, while the seat has not said, the default one libxkbcommon builds, as a
// headless seat's keyboard would have), compiled; kept for the text it was built from.
struct user_keys {
    std::string text;
    xkb_keymap *keymap = nullptr;
};
user_keys g_user;

xkb_keymap *user_keymap(std::string *text) {
    std::string want = wayland_user_keymap();
    if (g_user.keymap && (want.empty() || want == g_user.text)) {
        *text = g_user.text;
        return g_user.keymap;
    }
    xkb_context *ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (!ctx) return nullptr;
    xkb_keymap *km = want.empty()
                         ? xkb_keymap_new_from_names(ctx, nullptr, XKB_KEYMAP_COMPILE_NO_FLAGS)
                         : xkb_keymap_new_from_string(ctx, want.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                                      XKB_KEYMAP_COMPILE_NO_FLAGS);
    xkb_context_unref(ctx);
    if (!km) return nullptr;
    if (want.empty()) {
        char *t = xkb_keymap_get_as_string(km, XKB_KEYMAP_FORMAT_TEXT_V1);
        if (!t) {
            xkb_keymap_unref(km);
            return nullptr;
        }
        want = t;
        free(t);
    }
    if (g_user.keymap) xkb_keymap_unref(g_user.keymap);
    g_user = {want, km};
    *text = want;
    return km;
}

// The keysym the user's keymap has on each keycode, at its first level.
std::vector<uint32_t> user_layout(void) {
    std::string text;
    xkb_keymap *km = user_keymap(&text);
    std::vector<uint32_t> layout;
    if (!km) return layout;
    layout.assign(WAYLAND_LAST_KEYCODE + 1, XKB_KEY_NoSymbol);
    for (xkb_keycode_t kc = xkb_keymap_min_keycode(km);
         kc <= xkb_keymap_max_keycode(km) && kc <= WAYLAND_LAST_KEYCODE; kc++) {
        const xkb_keysym_t *syms;
        if (xkb_keymap_key_get_syms_by_level(km, kc, 0, 0, &syms) >= 1) layout[kc] = syms[0];
    }
    return layout;
}

// mods: modifiers held down around the keys (a shortcut), as a mask of the core modifiers.
int type_chars(const std::vector<uint32_t> &chars, uint32_t mods = 0) {
    std::lock_guard<std::mutex> one(g_typing);
    target t;
    if (chars.size() > k_check)
        if (long pid = sway_focused_pid(); pid > 0) t.sockets = client_sockets((pid_t)pid);
    std::unique_lock<std::mutex> lk(wayland_mutex());
    wayland_conn *c = wayland_conn_live();
    if (!c) return TYPE_FAILED;
    if (chars.empty()) return 0;
    if (!g_vk || chars.size() > WAYLAND_TYPED_MAX) return TYPE_FAILED;
    // Learnt before the first upload: the seat's keymap is the user's until typing replaces it.
    std::string user = wayland_user_keymap();
    std::vector<uint32_t> layout = user_layout();
    size_t room = wayland_keymap_room(layout);
    t.window = wayland_focused_toplevel();
    bool ok = true;
    for (size_t pos = 0; ok && pos < chars.size();) {
        std::vector<uint32_t> keys;
        size_t end = plan_batch(chars, pos, room, &keys);
        wayland_typing_keymap km;
        ok = wayland_keymap_build(keys, layout, &km) &&
             send_batch(c, lk, chars, pos, end, km, mods, &t);
        pos = end;
    }
    c = wayland_conn_live();
    if (!c) return TYPE_FAILED;
    if (!user.empty()) {
        wayland_keymap_upload(g_vk, user);
        zwp_virtual_keyboard_v1_modifiers(g_vk, 0, 0, 0, 0);
        // Handled before this returns: an on-demand expansion's process may end at once, and
        // another keyboard's keys follow ours only once the compositor has passed ours on.
        ok = wayland_sync(c, lk, k_sync_timeout_ms) && ok;
    }
    return ok ? 0 : TYPE_FAILED;
}

} // namespace

int wayland_type_text(const char *text, int dry_run) {
    if (dry_run) return TYPE_SKIPPED;
    return type_chars(typeable_chars(text));
}

int wayland_erase_chars(int count, int dry_run) {
    if (dry_run) return TYPE_SKIPPED;
    if (count <= 0) return 0;
    return type_chars(std::vector<uint32_t>((size_t)count, WAYLAND_CHAR_BACKSPACE));
}

int wayland_press_keys(int key, int count, int dry_run) {
    if (dry_run) return TYPE_SKIPPED;
    if (count <= 0) return 0;
    uint32_t ch = key == EDIT_KEY_LEFT ? WAYLAND_CHAR_LEFT : WAYLAND_CHAR_DELETE;
    return type_chars(std::vector<uint32_t>((size_t)count, ch));
}

int wayland_press_paste_keys(int keys) {
    // The core modifiers keep their X11 positions in every keymap libxkbcommon compiles.
    const uint32_t shift = 1u << 0, control = 1u << 2;
    switch (keys) {
    case PASTE_KEYS_CTRL_SHIFT_V:
        return type_chars({'v'}, control | shift);
    case PASTE_KEYS_SHIFT_INSERT:
        return type_chars({WAYLAND_CHAR_INSERT}, shift);
    default:
        return type_chars({'v'}, control);
    }
}
