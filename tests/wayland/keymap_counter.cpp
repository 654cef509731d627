// A client that prints one line for each keymap the seat's keyboard sends it: every client gets
// one whenever the keymap of the seat's keyboard changes, so the lines count what another client
// makes the compositor hand out. Used by the idle case.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <wayland-client.h>

namespace {

void on_keymap(void *, wl_keyboard *, uint32_t, int32_t fd, uint32_t) {
    close(fd);
    printf("keymap\n");
    fflush(stdout);
}
void on_enter(void *, wl_keyboard *, uint32_t, wl_surface *, wl_array *) {}
void on_leave(void *, wl_keyboard *, uint32_t, wl_surface *) {}
void on_key(void *, wl_keyboard *, uint32_t, uint32_t, uint32_t, uint32_t) {}
void on_modifiers(void *, wl_keyboard *, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
void on_repeat(void *, wl_keyboard *, int32_t, int32_t) {}
const wl_keyboard_listener k_keyboard = {on_keymap, on_enter,     on_leave,
                                         on_key,    on_modifiers, on_repeat};

wl_keyboard *g_keyboard;
void on_caps(void *, wl_seat *seat, uint32_t caps) {
    if ((caps & WL_SEAT_CAPABILITY_KEYBOARD) && !g_keyboard) {
        g_keyboard = wl_seat_get_keyboard(seat);
        wl_keyboard_add_listener(g_keyboard, &k_keyboard, nullptr);
    }
}
void on_name(void *, wl_seat *, const char *) {}
const wl_seat_listener k_seat = {on_caps, on_name};

void on_global(void *, wl_registry *reg, uint32_t name, const char *iface, uint32_t) {
    static wl_seat *seat;
    if (strcmp(iface, wl_seat_interface.name) == 0 && !seat) {
        seat = static_cast<wl_seat *>(wl_registry_bind(reg, name, &wl_seat_interface, 1));
        wl_seat_add_listener(seat, &k_seat, nullptr);
    }
}
void on_global_remove(void *, wl_registry *, uint32_t) {}
const wl_registry_listener k_registry = {on_global, on_global_remove};

} // namespace

int main() {
    wl_display *dpy = wl_display_connect(nullptr);
    if (!dpy) {
        perror("keymap_counter: cannot connect");
        return 1;
    }
    wl_registry_add_listener(wl_display_get_registry(dpy), &k_registry, nullptr);
    if (wl_display_roundtrip(dpy) < 0 || wl_display_roundtrip(dpy) < 0) return 1;
    printf("ready\n");
    fflush(stdout);
    while (wl_display_dispatch(dpy) >= 0) {
    }
    return 0;
}
