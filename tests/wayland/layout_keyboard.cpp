// A virtual keyboard with a layout of the user's (xkb names: layout, variant, options) that
// presses keys by their xkb names, as a real keyboard of that layout would: `qv_layout_keyboard
// LAYOUT VARIANT OPTIONS KEYS...`, where "+NAME" holds a key, "-NAME" lets it go and a bare name
// taps it. wtype cannot: it makes a keymap of its own for the characters it types.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include "virtual-keyboard-unstable-v1-client.h"

namespace {

// Compiles a keymap from the three layout names, hands it to a virtual keyboard on the seat and
// turns the remaining arguments into key events. The registry listener fills g_seat and g_manager
// during the first roundtrip, and main goes on only if both are there. The keymap serves twice:
// its text goes to the compositor, and a local xkb_state follows every press and release to work
// out the modifiers to announce.
wl_seat *g_seat;
zwp_virtual_keyboard_manager_v1 *g_manager;

void on_global(void *, wl_registry *reg, uint32_t name, const char *iface, uint32_t) {
    if (strcmp(iface, wl_seat_interface.name) == 0 && !g_seat)
        g_seat = static_cast<wl_seat *>(wl_registry_bind(reg, name, &wl_seat_interface, 1));
    if (strcmp(iface, zwp_virtual_keyboard_manager_v1_interface.name) == 0)
        g_manager = static_cast<zwp_virtual_keyboard_manager_v1 *>(
            wl_registry_bind(reg, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
}
// Does nothing but must exist: libwayland aborts on an event whose handler is null.
void on_global_remove(void *, wl_registry *, uint32_t) {}
const wl_registry_listener k_registry = {on_global, on_global_remove};

uint32_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // 5 s and 250000000 ns give 5250. The cast wraps after about 49 days, which is harmless for
    // event times that only need to be relative.
    return (uint32_t)(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
}

} // namespace

int main(int argc, char **argv) {
    // The three layout arguments must be present even when empty; keys are optional, and without
    // them only the keymap is sent.
    if (argc < 4) {
        fprintf(stderr, "usage: qv_layout_keyboard LAYOUT VARIANT OPTIONS KEYS...\n");
        return 2;
    }
    xkb_context *ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    xkb_rule_names names{"evdev", "pc105", argv[1], argv[2], argv[3]};
    xkb_keymap *km = xkb_keymap_new_from_names(ctx, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!km) {
        fprintf(stderr, "qv_layout_keyboard: no layout %s(%s)\n", argv[1], argv[2]);
        return 1;
    }
    xkb_state *st = xkb_state_new(km);
    char *text = xkb_keymap_get_as_string(km, XKB_KEYMAP_FORMAT_TEXT_V1);
    // Counts the terminating NUL, which is written to the file and included in the size announced.
    size_t size = strlen(text) + 1;
    wl_display *dpy = wl_display_connect(nullptr);
    if (!dpy) {
        perror("qv_layout_keyboard: cannot connect");
        return 1;
    }
    wl_registry *registry = wl_display_get_registry(dpy);
    wl_registry_add_listener(registry, &k_registry, nullptr);
    wl_display_roundtrip(dpy);
    if (!g_seat || !g_manager) {
        fprintf(stderr, "qv_layout_keyboard: no virtual keyboards here\n");
        return 1;
    }
    zwp_virtual_keyboard_v1 *kb =
        zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(g_manager, g_seat);
    int fd = memfd_create("keymap", MFD_CLOEXEC);
    if (fd < 0 || write(fd, text, size) != (ssize_t)size) return 1;
    zwp_virtual_keyboard_v1_keymap(kb, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, (uint32_t)size);
    // libwayland duplicates a descriptor when it queues the request, so this copy can be closed
    // before anything is flushed.
    close(fd);
    free(text);
    // The keymap has to be in place before the first key: the protocol makes a key without one an
    // error.
    wl_display_roundtrip(dpy);
    for (int i = 4; i < argc; i++) {
        std::string tok = argv[i];
        bool hold = tok[0] == '+', release = tok[0] == '-';
        std::string name = hold || release ? tok.substr(1) : tok;
        xkb_keycode_t kc = xkb_keymap_key_by_name(km, name.c_str());
        if (kc == XKB_KEYCODE_INVALID) {
            fprintf(stderr, "qv_layout_keyboard: no key %s\n", name.c_str());
            return 1;
        }
        // A tap runs with down at 1 and then 0, "+NAME" only with 1 and "-NAME" only with 0.
        for (int down = release ? 0 : 1; down >= (hold ? 1 : 0); down--) {
            // xkb keycodes are the evdev codes plus 8, and the protocol wants the evdev ones: A is
            // 38 in xkb and 30 here.
            zwp_virtual_keyboard_v1_key(kb, now_ms(), kc - 8,
                                        down ? WL_KEYBOARD_KEY_STATE_PRESSED
                                             : WL_KEYBOARD_KEY_STATE_RELEASED);
            // A virtual keyboard says its modifiers itself: the compositor does not work them out.
            if (xkb_state_update_key(st, kc, down ? XKB_KEY_DOWN : XKB_KEY_UP))
                zwp_virtual_keyboard_v1_modifiers(
                    kb, xkb_state_serialize_mods(st, XKB_STATE_MODS_DEPRESSED),
                    xkb_state_serialize_mods(st, XKB_STATE_MODS_LATCHED),
                    xkb_state_serialize_mods(st, XKB_STATE_MODS_LOCKED),
                    xkb_state_serialize_layout(st, XKB_STATE_LAYOUT_EFFECTIVE));
            // Waits until the compositor has handled this step before the next one is sent.
            wl_display_roundtrip(dpy);
        }
    }
    zwp_virtual_keyboard_v1_destroy(kb);
    zwp_virtual_keyboard_manager_v1_destroy(g_manager);
    wl_seat_destroy(g_seat);
    wl_registry_destroy(registry);
    // Gets the destroy requests handled before the connection closes; they would otherwise still
    // sit in the client's buffer.
    wl_display_roundtrip(dpy);
    wl_display_disconnect(dpy);
    xkb_state_unref(st);
    xkb_keymap_unref(km);
    xkb_context_unref(ctx);
    return 0;
}
