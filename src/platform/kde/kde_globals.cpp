// What the KDE module binds beyond the shared Wayland connection's globals: KWin's fake input, to
// type, and its window management, to know the active window. KWin announces both only to a
// program that an installed grant file names (X-KDE-Wayland-Interfaces of its .desktop file).
#include <string.h>

#include <algorithm>

#include "fake-input-client.h"
#include "plasma-window-management-client.h"
#include "platform/kde/kde_module_hooks.h"
#include "platform/wayland/wayland_conn.h"

namespace {

// keyboard_key came with version 4.
constexpr uint32_t k_fake_input_keys = 4;

org_kde_kwin_fake_input *g_fake_input;
org_kde_plasma_window_management *g_windows;

} // namespace

const char *const wayland_backend_label = "kde";

void wayland_desktop_global(wl_registry *reg, uint32_t name, const char *iface, uint32_t version) {
    // A registry of its own is a new connection: what a failed one bound went with it.
    static wl_registry *bound_on;
    if (reg != bound_on) {
        bound_on = reg;
        g_fake_input = nullptr;
        g_windows = nullptr;
    }
    if (strcmp(iface, org_kde_kwin_fake_input_interface.name) == 0 && !g_fake_input &&
        version >= k_fake_input_keys) {
        g_fake_input = static_cast<org_kde_kwin_fake_input *>(
            wl_registry_bind(reg, name, &org_kde_kwin_fake_input_interface, k_fake_input_keys));
    } else if (strcmp(iface, org_kde_plasma_window_management_interface.name) == 0 && !g_windows) {
        g_windows = static_cast<org_kde_plasma_window_management *>(wl_registry_bind(
            reg, name, &org_kde_plasma_window_management_interface, std::min(version, 16u)));
        kde_windows_attach(g_windows);
    }
}

const char *wayland_typing_missing(const wayland_conn *) {
    return g_fake_input || kde_eis_ready()
               ? nullptr
               : "fake input (org_kde_kwin_fake_input) to this program, nor EIS, needed for "
                 "typing: KWin grants fake input to the program an installed quavel.desktop "
                 "names (`quavel setup kde` writes one for this quavel)";
}

void wayland_typing_attach(wayland_conn *) {
    if (g_fake_input)
        org_kde_kwin_fake_input_authenticate(g_fake_input, "quavel",
                                             "types the snippets you expand");
}

// KWin keeps no wlroots toplevel list: the windows come from its window management.
void wayland_toplevels_attach(wayland_conn *) {}

org_kde_kwin_fake_input *kde_fake_input(void) {
    return g_fake_input;
}

org_kde_plasma_window_management *kde_window_management(void) {
    return g_windows;
}
