// The module's one exported symbol: its table. The clipboard, the paste path and the connection
// are the shared Wayland code's; typing, focus and the hotkey are KWin's own.
#include <stdio.h>

#include <string>

#include "platform/gdbus/gdbus_bus.h"
#include "platform/kde/kde_module.h"
#include "platform/kde/kde_module_hooks.h"
#include "platform/wayland/wayland_conn.h"
#include "platform/wayland/wayland_module_hooks.h"

namespace {

// EIS where KWin offers it, else fake input (which the connection checks for).
bool g_eis;

int module_open(char *err, size_t err_size) {
    std::string eis_why; // KWin 5 offers no EIS: not an error while fake input is granted
    if (!g_eis) g_eis = kde_eis_open(&eis_why);
    if (!wayland_conn_open(err, err_size)) return 0;
    char why[256];
    if (!kde_keymap_ready(why, sizeof why)) {
        snprintf(err, err_size, "backend kde: %s", why);
        return 0;
    }
    return 1;
}

// Plasma's clipboard manager, Klipper, takes a clipboard over when its owner leaves.
int clipboard_unkept(void) {
    if (!wayland_clipboard_served()) return 0;
    char why[256];
    return gdbus_session(why, sizeof why) && gdbus_name_has_owner("org.kde.klipper") ? 0 : 1;
}

const char *typing_route(void) {
    if (g_eis) return "KWin EIS (libei)";
    return "KWin fake input";
}

const kde_module k_module = {
    .abi = KDE_MODULE_ABI,
    .open = module_open,
    .type_text_utf8 = kde_type_text,
    .text_typeable = kde_text_typeable,
    .erase_chars = kde_erase_chars,
    .get_clipboard_text_utf8 = wayland_clipboard_text,
    .clipboard_generation = wayland_clipboard_generation,
    .clipboard_unanswered = wayland_clipboard_unanswered,
    .paste_text_utf8 = wayland_paste_text,
    .clipboard_unkept = clipboard_unkept,
    .clipboard_set = wayland_clipboard_set,
    .clipboard_served = wayland_clipboard_served,
    .foreground_process_name = kde_foreground_process,
    .foreground_window_class = kde_foreground_app_id,
    .focus_source = kde_focus_source,
    .focus_release = kde_focus_release,
    .typing_route = typing_route,
    .hotkey_watch = kde_hotkey_watch,
    .hotkey_presses = kde_hotkey_presses,
    .hotkey_unwatch = kde_hotkey_unwatch,
    .interrupt_typing = kde_interrupt_typing,
    .typing_rearm = kde_typing_rearm,
    .connection_lost = wayland_connection_lost,
    .press_keys = kde_press_keys,
};

} // namespace

extern "C" __attribute__((visibility("default"))) const kde_module *quavel_kde_module(void) {
    return &k_module;
}
