// The hold as one state and its transitions (see x11_hold.h).
#include "platform/x11/x11_hold.h"

#include <atomic>
#include <bitset>

#include "platform/platform_ops.h"
#include "platform/x11/x11_device_hold.h"
#include "platform/x11/x11_hooks.h"
#include "platform/x11/x11_input_held.h"
#include "platform/x11/x11_keymap.h"
#include "platform/x11/x11_own_keys.h"
#include "platform/x11/x11_spare_keys.h"
#include "util/key_memory.h"

namespace {

// Changed under the display mutex (set_state), and read without it by x11_hold_now.
std::atomic<x11_hold_state> g_state{x11_hold_state::none};
// Set by x11_interrupt_typing until the worker has stopped: the typing in progress stops at its
// next check, and one the worker begins meanwhile stops before its first key (a stop asked for
// while the worker was still on its way to the typing is not lost).
std::atomic<bool> g_interrupt{false};

// Every change of the state goes through here, which keeps the held flag (x11_input_held.h) true
// exactly while the server is held.
void set_state(x11_hold_state state) {
    g_state = state;
    x11_server_held_set(state == x11_hold_state::server);
}

// Sends on what a hold kept, in the order it came. A key of a keyboard goes on from that keyboard,
// as the user's: the device then holds or lets go of it as the user does. A key that came through
// the keyboard hold is sent on through XTest, as the user's too (the key source follows it now, as
// the application gets it), and one still down at the end is let go again: it would stay down on
// that device when the user lets go of it on a keyboard (a typing tool holding it across loses it),
// or its release was lost (a typing let go of it meanwhile, and the server dropped the user's).
void send_on(x11_conn *c, key_queue<x11_key_event> *kept) {
    std::bitset<256> down;
    x11_key_event k{};
    while (kept->take(&k)) {
        if (k.kc > 255) continue;
        if (k.device) {
            x11_device_key(c, k.device, k.kc, k.down);
            continue;
        }
        x11_send_user_key(c, k.kc, k.down);
        down[k.kc] = k.down;
    }
    for (unsigned kc = 0; kc < 256; kc++)
        if (down[kc]) x11_send_user_key(c, kc, false);
    key_memory_wipe(&k, sizeof k);
}

// The keys that make a modifier, lock keys aside (a held Caps Lock changes nothing typed).
std::bitset<256> modifier_keys(x11_conn *c) {
    std::bitset<256> mods;
    x11_keymap km;
    if (!x11_keymap_read_core(c, &km)) return mods;
    for (int kc = 8; kc < 256; kc++)
        if (km.modifier[kc] && !x11_keymap_lock_key(&km, kc)) mods[(size_t)kc] = true;
    return mods;
}

} // namespace

x11_hold_state x11_hold_now(void) {
    return g_state;
}

void x11_hold_server(x11_conn *c) {
    c->x->XGrabServer(c->dpy);
    c->x->XSync(c->dpy, False);
    set_state(x11_hold_state::server);
}

void x11_hold_server_release(x11_conn *c) {
    c->x->XUngrabServer(c->dpy);
    set_state(x11_hold_state::none);
}

void x11_hold_yield(x11_conn *c, int pause_ms) {
    c->x->XUngrabServer(c->dpy);
    c->x->XSync(c->dpy, False);
    if (pause_ms > 0) posix_thread_sleep_ms(pause_ms);
    c->x->XGrabServer(c->dpy);
    c->x->XSync(c->dpy, False);
}

void x11_hold_begin(x11_conn *c, std::unique_lock<std::mutex> *display) {
    if (g_state != x11_hold_state::none) return;
    std::bitset<256> mods = modifier_keys(c);
    x11_devices_wait(c, mods, X11_HELD_WAIT_MS, x11_interrupted, display);
    if (!x11_conn_live()) return;
    x11_hold_server(c);
    if (x11_devices_hold(c, mods)) x11_capture_devices();
}

bool x11_hold_in_keyboard(x11_conn *c) {
    int r = c->x->XGrabKeyboard(c->dpy, c->root, False, GrabModeAsync, GrabModeAsync, CurrentTime);
    if (r != GrabSuccess) return false;
    x11_capture_keys();
    x11_own_keys_capture(c, true);
    set_state(x11_hold_state::keyboard);
    c->x->XUngrabServer(c->dpy);
    c->x->XFlush(c->dpy);
    return true;
}

void x11_hold_to_server(x11_conn *c) {
    if (g_state != x11_hold_state::keyboard) return;
    c->x->XGrabServer(c->dpy);
    set_state(x11_hold_state::server);
    x11_own_keys_capture(c, false);
    c->x->XUngrabKeyboard(c->dpy, CurrentTime);
    c->x->XSync(c->dpy, False);
}

bool x11_hold_to_keyboard(x11_conn *c) {
    if (g_state != x11_hold_state::server) return false;
    if (x11_hold_in_keyboard(c)) return true;
    x11_hold_end(c);
    return false;
}

void x11_let_go(x11_conn *c, bool devices) {
    if (g_state == x11_hold_state::none && !(devices && x11_devices_held())) return;
    if (g_state == x11_hold_state::keyboard) {
        c->x->XGrabServer(c->dpy);
        x11_own_keys_capture(c, false);
        c->x->XUngrabKeyboard(c->dpy, CurrentTime);
    } else if (g_state == x11_hold_state::none) {
        c->x->XGrabServer(c->dpy);
    }
    set_state(x11_hold_state::server);
    // Let go first: a key sent from a grabbed keyboard would reach only the grab.
    if (devices) x11_devices_release(c);
    key_queue<x11_key_event> kept{1u << 22};
    x11_capture_take(c, devices, &kept);
    send_on(c, &kept);
    if (devices) x11_devices_done(c);
    c->x->XUngrabServer(c->dpy);
    c->x->XFlush(c->dpy);
    set_state(x11_hold_state::none);
    // Clients look up what was typed during the hold only now: the settle time starts now.
    x11_slots_released(x11_now_ms());
}

void x11_hold_end(x11_conn *c) {
    x11_let_go(c, true);
}

void x11_hold_forget(void) {
    set_state(x11_hold_state::none);
}

void x11_release_kept_keys(x11_conn *c) {
    x11_keymap km;
    if (!x11_keymap_read_core(c, &km)) return;
    char keys[32];
    c->x->XQueryKeymap(c->dpy, keys);
    for (int kc = 8; kc < 256; kc++)
        if (((keys[kc / 8] >> (kc % 8)) & 1) && !x11_keymap_lock_key(&km, kc))
            x11_send_own_key(c, (unsigned)kc, false);
}

int x11_hold_input(int on) {
    std::unique_lock<std::mutex> display(x11_display_mutex());
    x11_conn *c = x11_conn_live();
    if (!c) return 0;
    if (on)
        x11_hold_begin(c, &display);
    else
        x11_hold_end(c);
    return 1;
}

bool x11_interrupted(void) {
    return g_interrupt;
}

void x11_interrupt_clear(void) {
    g_interrupt = false;
}

void x11_interrupt_typing(void) {
    g_interrupt = true;
}
