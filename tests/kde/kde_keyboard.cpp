/*
 * Each chord gets a Wayland connection of its own: the registry callback binds KWin's fake input
 * into a globals struct on the caller's stack, the keys go out through it, and everything is torn
 * down before returning.
 */
#include "kde_keyboard.h"

#include <string.h>

#include <wayland-client.h>

#include "fake-input-client.h"

namespace {

struct globals {
    org_kde_kwin_fake_input *fake_input = nullptr;
};

// Leaves fake_input null when the interface is absent or older than 4, which the caller reports as
// a failure.
void on_global(void *data, wl_registry *reg, uint32_t name, const char *iface, uint32_t version) {
    auto *g = static_cast<globals *>(data);
    // keyboard_key came with version 4.
    if (strcmp(iface, org_kde_kwin_fake_input_interface.name) == 0 && version >= 4)
        g->fake_input = static_cast<org_kde_kwin_fake_input *>(
            wl_registry_bind(reg, name, &org_kde_kwin_fake_input_interface, 4));
}

void on_global_remove(void *, wl_registry *, uint32_t) {}

const wl_registry_listener k_registry = {on_global, on_global_remove};

} // namespace

bool kwin_press_chord(const std::vector<uint32_t> &evdev_codes, std::string *why) {
    wl_display *dpy = wl_display_connect(nullptr);
    if (!dpy) {
        *why = "cannot connect to KWin";
        return false;
    }
    globals g;
    wl_registry *reg = wl_display_get_registry(dpy);
    wl_registry_add_listener(reg, &k_registry, &g);
    // The globals are announced during this round trip; before it fake_input is still null.
    wl_display_roundtrip(dpy);
    bool ok = g.fake_input != nullptr;
    if (!ok) {
        *why = "KWin offers this program no fake input (its grant file)";
    } else {
        org_kde_kwin_fake_input_authenticate(g.fake_input, "quavel tests", "presses keys");
        for (uint32_t code : evdev_codes)
            org_kde_kwin_fake_input_keyboard_key(g.fake_input, code, WL_KEYBOARD_KEY_STATE_PRESSED);
        // Alt, Shift pressed is released as Shift, Alt.
        for (auto it = evdev_codes.rbegin(); it != evdev_codes.rend(); ++it)
            org_kde_kwin_fake_input_keyboard_key(g.fake_input, *it, WL_KEYBOARD_KEY_STATE_RELEASED);
        // Requests are only buffered until flushed, so this sends them and waits until KWin has
        // handled them; disconnecting earlier could lose keys.
        ok = wl_display_roundtrip(dpy) >= 0;
        if (!ok) *why = "KWin ended the connection";
        org_kde_kwin_fake_input_destroy(g.fake_input);
    }
    wl_registry_destroy(reg);
    wl_display_disconnect(dpy);
    return ok;
}
