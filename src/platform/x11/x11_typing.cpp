// Typing UTF-8 text with XTest.
//
// Characters the layout has are typed on their own keys (with Shift where needed), in the user's
// group if it has them there, else in another group of the layout. The missing ones of a text are
// mapped onto spare keycodes in one mapping change before any key is sent, and the mapping is kept
// until typing has been idle for a while: a receiving client looks a key up when it processes the
// event, possibly after fetching the mapping anew, so a keycode must keep its meaning until the
// client has dealt with it. A text needing more characters than there are spare positions is typed
// in batches; a keycode is remapped only X11_SLOT_SETTLE_MS after its last use.
//
// With XKB a spare keycode carries eight characters, two levels in each of four groups, so that
// most texts need a single change: a character in another group is typed with that group locked,
// and the user's locked group is locked again after each batch. The group travels in each key
// event's state, so unlike a remap it cannot reach a client late.
//
// Before typing: an active keyboard grab (a screen locker, an open menu) means the keys would go
// to the grabbing client, so nothing is typed and TYPE_SKIPPED is returned; keys the user still
// holds (the hotkey) are released and the modifiers among them pressed again afterwards; a locked
// Caps Lock is unlocked for the typing and locked again. A modifier still held after the release
// (a physical key, which XTest cannot release) is waited for up to X11_HELD_WAIT_MS; if it is still
// down the text is not typed (TYPE_SKIPPED) rather than turned into shortcuts.
#include <time.h>

#include <X11/keysym.h>
#include <algorithm>
#include <atomic>
#include <bitset>
#include <unordered_set>

#include "platform/platform_ops.h"
#include "platform/x11/x11_device_hold.h"
#include "platform/x11/x11_hold.h"
#include "platform/x11/x11_hooks.h"
#include "platform/x11/x11_hotkey.h"
#include "platform/x11/x11_input_held.h"
#include "platform/x11/x11_keys.h"
#include "platform/x11/x11_keysym.h"
#include "platform/x11/x11_own_keys.h"
#include "platform/x11/x11_spare_keys.h"
#include "platform/x11/x11_typing.h"
#include "quavel.h"
#include "util/typeable_chars.h"

bool x11_one_group = false;

namespace {

struct typing_session {
    std::vector<uint8_t> repress; // modifier keys released for the typing
    bool caps_locked;
    unsigned base;    // modifier state the keys are looked up in
    bool groups;      // other groups may be locked: XKB, and no group held or latched
    int locked_group; // the user's, locked again after each batch
};

// The core mapping columns a spare keycode's characters go to, in the order they are filled.
std::vector<int> slot_columns(const x11_keymap *km, const typing_session *s) {
    bool groups = s->groups && km->num_groups > 0 && !x11_one_group;
    int ngroups = groups ? XkbNumKbdGroups : 1;
    std::vector<int> cols;
    for (int g = 0; g < ngroups; g++) {
        cols.push_back(2 * g);
        if (km->shift_kc) cols.push_back(2 * g + 1);
    }
    return cols;
}

bool key_down(const char keys[32], int kc) {
    return (keys[kc / 8] >> (kc % 8)) & 1;
}

bool keyboard_grabbed(x11_conn *c) {
    int r = c->x->XGrabKeyboard(c->dpy, c->root, False, GrabModeAsync, GrabModeAsync, CurrentTime);
    if (r == GrabSuccess) c->x->XUngrabKeyboard(c->dpy, CurrentTime);
    return r == AlreadyGrabbed || r == GrabFrozen;
}

// Releases every held key except the lock keys (only the modifiers when modifiers_only); returns
// whether a modifier stays down anyway.
bool release_held(x11_conn *c, const x11_keymap *km, typing_session *s, bool modifiers_only) {
    char keys[32];
    c->x->XQueryKeymap(c->dpy, keys);
    std::vector<uint8_t> released;
    for (int kc = 8; kc < 256; kc++) {
        if (!key_down(keys, kc) || x11_keymap_lock_key(km, kc)) continue;
        if (modifiers_only && !km->modifier[kc]) continue;
        x11_send_own_key(c, (unsigned)kc, false);
        if (km->modifier[kc]) released.push_back((uint8_t)kc);
    }
    c->x->XSync(c->dpy, False);
    c->x->XQueryKeymap(c->dpy, keys);
    bool stuck = false;
    for (uint8_t kc : released) {
        // Pressed again afterwards only if the release took: a key XTest could not release is a
        // physical one, and pressing it through XTest would leave it down after the user lets go.
        if (key_down(keys, kc))
            stuck = true;
        else
            s->repress.push_back(kc);
    }
    return stuck;
}

bool modifier_held(x11_conn *c, const x11_keymap *km) {
    char keys[32];
    c->x->XQueryKeymap(c->dpy, keys);
    for (int kc = 8; kc < 256; kc++)
        if (key_down(keys, kc) && km->modifier[kc] && !x11_keymap_lock_key(km, kc)) return true;
    return false;
}

void restore_session(x11_conn *c, const typing_session *s) {
    if (s->caps_locked) c->x->XkbLockModifiers(c->dpy, XkbUseCoreKbd, LockMask, LockMask);
    std::vector<uint8_t> again = s->repress;
    if (!again.empty()) {
        // Only what the user still holds: a keymap change lets held input through, and a release
        // the user makes then leaves no trace in the server's state (the key was up already, ours).
        // The key source's record tells; the server is held from that look until the keys are down
        // again, so that no release falls in between.
        bool grab = x11_hold_now() != x11_hold_state::server;
        if (grab) x11_hold_server(c);
        unsigned char user[32];
        int known = x11_keys_user_held(c, user);
        if (known < 0) {
            // The key thread is most likely waiting on a round trip behind our grab: let it
            // through, then look again under the grab.
            x11_hold_yield(c, 5);
            known = x11_keys_user_held(c, user);
        }
        if (known > 0)
            std::erase_if(again, [&](uint8_t kc) { return !key_down((const char *)user, kc); });
        else if (known < 0)
            // Still unknown: a key left down that the user let go of does more harm than one
            // let go that the user still holds.
            again.clear();
        for (uint8_t kc : again)
            x11_send_own_key(c, kc, true);
        if (grab) x11_hold_server_release(c);
    }
    c->x->XSync(c->dpy, False);
}

// The end of the batch starting at pos: as many characters as the spare positions can carry.
// Fills missing (characters to map) and keeps (slots the batch types with, not to be remapped).
size_t plan_batch(const std::vector<uint32_t> &chars, size_t pos, const x11_keymap *km,
                  size_t per_key, const std::vector<x11_slot> &pool, std::vector<uint32_t> *missing,
                  std::unordered_set<uint8_t> *keeps) {
    std::unordered_set<uint32_t> seen;
    size_t i = pos;
    for (; i < chars.size(); i++) {
        uint32_t ch = chars[i];
        auto it = km->reach.find(ch);
        size_t need_missing = missing->size();
        size_t need_keeps = keeps->size();
        bool keep_new = false;
        if (it != km->reach.end()) {
            if (x11_is_slot(it->second.kc) && !keeps->count(it->second.kc)) {
                need_keeps++;
                keep_new = true;
            }
        } else if (!seen.count(ch)) {
            need_missing++;
        }
        size_t keys_needed = (need_missing + per_key - 1) / per_key;
        if (keys_needed + need_keeps > pool.size()) break;
        if (keep_new) keeps->insert(it->second.kc);
        if (it == km->reach.end() && seen.insert(ch).second) missing->push_back(ch);
    }
    return i;
}

// The window with the keyboard focus.
Window focus_window(x11_conn *c) {
    Window w = None;
    int revert;
    c->x->XGetInputFocus(c->dpy, &w, &revert);
    return w;
}

// How many characters are sent between two looks at the focus and the interrupt flag.
constexpr size_t k_check_every = 32;

// Sends the keys of chars[pos, end), locking another group around the keys typed in it and the
// user's again at the end. false when it stopped early: interrupted, or the focus left target (the
// window closed, or the user moved elsewhere), so the rest would land in another window.
bool send_keys(x11_conn *c, const x11_keymap *km, const typing_session *s,
               const std::vector<uint32_t> &chars, size_t pos, size_t end, Window target) {
    bool shift_on = false;
    int group = -1;
    bool whole = true;
    bool chunk_held = false;
    std::vector<uint8_t> used;
    for (size_t i = pos; i < end; i++) {
        if ((i - pos) % k_check_every == 0) {
            // Without the hold (a keymap change let it go), each run of keys goes out with the
            // server held from the look at the focus on: the window cannot close, nor the focus
            // move, between the look and the keys, so none of them lands in another window.
            if (chunk_held) {
                // Let go until the server has let go: the clients waiting get their turn before
                // the next grab (they fetch the new keymap, the user's tools type).
                x11_hold_server_release(c);
                c->x->XSync(c->dpy, False);
            }
            chunk_held = x11_hold_now() != x11_hold_state::server;
            if (chunk_held) x11_hold_server(c);
            if (x11_interrupted() || focus_window(c) != target) {
                whole = false;
                break;
            }
        }
        auto it = km->reach.find(chars[i]);
        if (it == km->reach.end()) continue;
        x11_key k = it->second;
        if (k.group != group) {
            // The server applies the lock before it handles the next key event, which then
            // carries the group in its state.
            unsigned g = k.group < 0 ? (unsigned)s->locked_group : (unsigned)k.group;
            c->x->XkbLockGroup(c->dpy, XkbUseCoreKbd, g);
            group = k.group;
        }
        if (k.shift != shift_on) {
            x11_send_own_key(c, km->shift_kc, k.shift);
            shift_on = k.shift;
        }
        x11_send_own_key(c, k.kc, true);
        x11_send_own_key(c, k.kc, false);
        if (x11_is_slot(k.kc)) used.push_back(k.kc);
    }
    if (shift_on) x11_send_own_key(c, km->shift_kc, false);
    if (group >= 0) c->x->XkbLockGroup(c->dpy, XkbUseCoreKbd, (unsigned)s->locked_group);
    if (chunk_held) x11_hold_server_release(c);
    c->x->XSync(c->dpy, False);
    uint64_t now = x11_now_ms();
    for (uint8_t kc : used)
        x11_slot_used(kc, now);
    return whole;
}

// Maps the batch's missing characters onto pool keycodes not kept, into the columns cols of each,
// after the keycodes' settle time. Returns the mapping width written.
int map_missing(x11_conn *c, const std::vector<int> &cols, const std::vector<x11_slot> &pool,
                const std::vector<uint32_t> &missing, const std::unordered_set<uint8_t> &keeps,
                std::unique_lock<std::mutex> *display) {
    std::vector<x11_slot> writes;
    uint64_t ready_at = 0;
    int width = 2;
    size_t m = 0;
    for (const x11_slot &p : pool) {
        if (m >= missing.size()) break;
        if (keeps.count(p.kc)) continue;
        x11_slot w{p.kc, {}, 0};
        for (size_t k = 0; k < cols.size() && m < missing.size(); k++) {
            w.sym[cols[k]] = x11_char_keysym(missing[m++]);
            width = std::max(width, cols[k] / 2 * 2 + 2);
        }
        if (p.used_ms) ready_at = std::max(ready_at, p.used_ms + X11_SLOT_SETTLE_MS);
        writes.push_back(w);
    }
    // Clients cannot fetch a mapping while the server is held, and one fetched late describes
    // keys they have not looked up yet: a text that needs a keymap change lets the server go
    // first, and a keycode typed with during the hold settles from its release. The keys typed
    // meanwhile (a typing tool's too, which no device grab holds) wait in a keyboard grab of ours
    // rather than landing among the text's, and the server is held again for the text.
    bool keyboard = false;
    if (!writes.empty() && x11_hold_now() == x11_hold_state::server) {
        keyboard = x11_hold_in_keyboard(c);
        if (!keyboard) x11_let_go(c, false); // the user's keyboards stay held until the hold ends
        if (ready_at) ready_at = x11_now_ms() + X11_SLOT_SETTLE_MS;
    }
    uint64_t now = x11_now_ms();
    if (ready_at > now) {
        display->unlock();
        posix_thread_sleep_ms((int)(ready_at - now));
        display->lock();
    }
    if (x11_conn_live()) x11_slots_write(c, writes, width);
    if (keyboard && x11_conn_live()) {
        x11_hold_to_server(c);
        // A key a typing tool pressed meanwhile is down on the device XTest shares with ours: a
        // key of the text on the same keycode would merge with it, a modifier would change the
        // text. Its press and release are kept and go on behind the text.
        x11_release_kept_keys(c);
    }
    return width;
}

// Makes the keyboard ready for keys of ours: 0, or a TYPE_* result when nothing may be sent (a
// grab is active, a modifier stays held). The user's held keys are released into s; only the
// modifiers for a chord, which other held keys do not change: a key a typing tool holds while the
// hold's keyboard grab keeps it stays down, so that its release is kept as well, and the
// application gets neither half of it before the other keys kept.
int session_begin(x11_conn *c, x11_keymap *km, typing_session *s, bool modifiers_only,
                  std::unique_lock<std::mutex> *display) {
    if (!x11_keymap_read(c, 0, false, km)) return TYPE_FAILED;
    if (keyboard_grabbed(c)) return TYPE_SKIPPED;
    bool stuck = release_held(c, km, s, modifiers_only);
    for (uint64_t until = x11_now_ms() + X11_HELD_WAIT_MS; stuck && x11_now_ms() < until;) {
        display->unlock();
        posix_thread_sleep_ms(10);
        display->lock();
        if (!x11_conn_live()) return TYPE_FAILED;
        stuck = modifier_held(c, km);
    }
    if (stuck) {
        restore_session(c, s);
        return TYPE_SKIPPED;
    }
    return 0;
}

int type_locked(x11_conn *c, const std::vector<uint32_t> &chars,
                std::unique_lock<std::mutex> *display) {
    typing_session s{};
    x11_keymap km;
    if (int r = session_begin(c, &km, &s, false, display); r != 0) return r;
    XkbStateRec st{};
    if (c->x->XkbGetState(c->dpy, XkbUseCoreKbd, &st) == Success) {
        s.caps_locked = (st.locked_mods & LockMask) != 0;
        if (s.caps_locked) c->x->XkbLockModifiers(c->dpy, XkbUseCoreKbd, LockMask, 0);
        s.base = XkbBuildCoreState(st.locked_mods & ~LockMask, st.group);
        // A locked group selects the group only when nothing else shifts it.
        s.groups = st.base_group == 0 && st.latched_group == 0;
        s.locked_group = st.locked_group;
    }
    size_t pos = 0;
    Window target = focus_window(c);
    bool whole = true;
    while (pos < chars.size() && whole) {
        if (x11_interrupted() || focus_window(c) != target) {
            whole = false;
            break;
        }
        if (!x11_keymap_read(c, s.base, s.groups, &km)) break;
        x11_slots_check(&km);
        std::vector<x11_slot> pool = x11_slot_pool(&km);
        std::vector<int> cols = slot_columns(&km, &s);
        std::vector<uint32_t> missing;
        std::unordered_set<uint8_t> keeps;
        size_t end = plan_batch(chars, pos, &km, cols.size(), pool, &missing, &keeps);
        if (end == pos) {
            // Not even one missing character fits (no spare keycode at all): leave it out.
            end = pos + 1;
            missing.clear();
        }
        if (!missing.empty()) {
            int width = map_missing(c, cols, pool, missing, keeps, display);
            if (!x11_conn_live() || !x11_keymap_read(c, s.base, s.groups, &km)) break;
            x11_slots_readback(&km);
            if (width > 2 && width / 2 > km.num_groups) {
                // The server gave the keycodes fewer groups than written: map the batch again,
                // one group per keycode. Nothing was typed with these keycodes yet.
                x11_one_group = true;
                continue;
            }
        }
        whole = send_keys(c, &km, &s, chars, pos, end, target);
        if (!x11_conn_live()) return TYPE_FAILED;
        pos = end;
    }
    if (!x11_conn_live()) return TYPE_FAILED;
    restore_session(c, &s);
    if (!whole) return TYPE_FAILED;
    return x11_conn_live() ? 0 : TYPE_FAILED;
}

} // namespace

namespace {

int type_chars(const std::vector<uint32_t> &chars) {
    std::lock_guard<std::mutex> typing(x11_slots_mutex());
    std::unique_lock<std::mutex> display(x11_display_mutex());
    x11_conn *c = x11_conn_live();
    if (!c) return TYPE_FAILED;
    if (chars.empty()) return 0;
    if (x11_interrupted()) return TYPE_FAILED;
    x11_sending_scope sending;
    // Held for the typing (unless already held for a replacement): other clients' input waits,
    // so a key the user's typing tool releases meanwhile is released after the held modifiers are
    // pressed again, not lost to leave the modifier down.
    bool server = x11_hold_now() == x11_hold_state::server;
    bool took_hold = !server && !x11_devices_held();
    // A replacement whose keymap change let the server go keeps the keyboards: held again for
    // this typing is the server alone.
    bool took_server = !server && !took_hold;
    if (took_hold) x11_hold_begin(c, &display);
    if (took_server) x11_hold_server(c);
    // The hotkey's grab is let go inside the server grab, so no press falls between the two.
    x11_hotkey_pause(c, true);
    int r = type_locked(c, chars, &display);
    if (x11_conn_live()) x11_hotkey_pause(c, false);
    if (took_hold && x11_conn_live()) x11_hold_end(c);
    if (took_server && x11_conn_live()) x11_let_go(c, false);
    if ((took_hold || took_server) && x11_hold_now() == x11_hold_state::server) x11_hold_forget();
    x11_slots_typed(x11_now_ms());
    return r;
}

} // namespace

int x11_type_text(const char *text, int dry_run) {
    if (dry_run) return TYPE_SKIPPED;
    // The text may be the user's own keys, typed again behind an expansion.
    std::vector<uint32_t> chars = typeable_chars(text);
    int r = type_chars(chars);
    key_memory_wipe(chars.data(), chars.size() * sizeof chars[0]);
    return r;
}

int x11_erase_chars(int count, int dry_run) {
    if (dry_run) return TYPE_SKIPPED;
    if (count <= 0) return 0;
    return type_chars(std::vector<uint32_t>((size_t)count, X11_CHAR_BACKSPACE));
}

int x11_press_keys(int key, int count, int dry_run) {
    if (dry_run) return TYPE_SKIPPED;
    if (count <= 0) return 0;
    uint32_t ch = key == EDIT_KEY_LEFT ? X11_CHAR_LEFT : X11_CHAR_DELETE;
    return type_chars(std::vector<uint32_t>((size_t)count, ch));
}

static int press_chord(x11_conn *c, const std::vector<KeySym> &syms,
                       std::unique_lock<std::mutex> *display);

int x11_press_chord(x11_conn *c, const std::vector<KeySym> &syms,
                    std::unique_lock<std::mutex> *display) {
    x11_sending_scope sending;
    x11_hotkey_pause(c, true);
    int r = press_chord(c, syms, display);
    if (x11_conn_live()) x11_hotkey_pause(c, false);
    return r;
}

static int press_chord(x11_conn *c, const std::vector<KeySym> &syms,
                       std::unique_lock<std::mutex> *display) {
    typing_session s{};
    x11_keymap km;
    if (int r = session_begin(c, &km, &s, true, display); r != 0) return r;
    std::vector<unsigned> kcs;
    for (KeySym ks : syms) {
        KeyCode kc = c->x->XKeysymToKeycode(c->dpy, ks);
        if (!kc) {
            restore_session(c, &s);
            return TYPE_FAILED;
        }
        kcs.push_back(kc);
    }
    for (unsigned kc : kcs)
        x11_send_own_key(c, kc, true);
    for (size_t i = kcs.size(); i-- > 0;)
        x11_send_own_key(c, kcs[i], false);
    c->x->XSync(c->dpy, False);
    if (!x11_conn_live()) return TYPE_FAILED;
    restore_session(c, &s);
    return x11_conn_live() ? 0 : TYPE_FAILED;
}

int x11_typing_needs_remap(const char *text) {
    std::vector<uint32_t> chars = typeable_chars(text);
    std::lock_guard<std::mutex> typing(x11_slots_mutex());
    X11_LOCKED;
    x11_conn *c = x11_conn_live();
    if (!c || chars.empty()) return 0;
    typing_session s{};
    XkbStateRec st{};
    if (c->x->XkbGetState(c->dpy, XkbUseCoreKbd, &st) == Success) {
        s.base = XkbBuildCoreState(st.locked_mods & ~LockMask, st.group);
        s.groups = st.base_group == 0 && st.latched_group == 0;
    }
    x11_keymap km;
    if (!x11_keymap_read(c, s.base, s.groups, &km)) return 0;
    std::unordered_set<uint32_t> missing;
    for (uint32_t ch : chars)
        if (!km.reach.count(ch)) missing.insert(ch);
    if (missing.empty()) return 0;
    size_t room = x11_slot_pool(&km).size() * slot_columns(&km, &s).size();
    return missing.size() > room ? 1 : 0;
}
