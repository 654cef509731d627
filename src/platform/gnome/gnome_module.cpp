// The module's one exported symbol: its table.
#include <stdio.h>

#include <string>

#include "platform/gdbus/gdbus_bus.h"
#include "platform/gnome/gnome_module.h"
#include "platform/gnome/gnome_module_hooks.h"
#include "platform/gnome/gnome_remote_desktop.h"

namespace {

int module_open(char *err, size_t err_size) {
    char why_bus[256];
    if (!gdbus_session(why_bus, sizeof why_bus)) {
        snprintf(err, err_size, "backend gnome: %s", why_bus);
        return 0;
    }
    std::string why;
    if (!rd_available(&why)) {
        snprintf(err, err_size,
                 "backend gnome: GNOME's compositor offers no remote desktop input on the session "
                 "bus (%s)",
                 why.c_str());
        return 0;
    }
    if (!gnome_layout_load(&why)) {
        snprintf(err, err_size, "backend gnome: cannot read the keyboard layout: %s", why.c_str());
        return 0;
    }
    return 1;
}

const char *typing_route(void) {
    return gnome_modifiers_unreliable()
               ? "mutter remote desktop; text that needs Shift or AltGr is pasted (the input "
                 "method of GNOME Shell before 48 can drop modifiers)"
               : "mutter remote desktop";
}

void worker_stopped(char *warning, size_t warning_size) {
    gnome_clipboard_stopped(warning, warning_size);
    gnome_typing_rearm();
}

const gnome_module k_module = {
    .abi = GNOME_MODULE_ABI,
    .open = module_open,
    .type_text_utf8 = gnome_type_text,
    .text_typeable = gnome_text_typeable,
    .erase_chars = gnome_erase_chars,
    .get_clipboard_text_utf8 = gnome_clipboard_text,
    .clipboard_generation = gnome_clipboard_generation,
    .clipboard_unanswered = gnome_clipboard_unanswered,
    .paste_text_utf8 = gnome_paste_text,
    .foreground_process_name = gnome_foreground_process,
    .foreground_window_class = gnome_foreground_class,
    .focus_source = gnome_focus_source,
    .typing_route = typing_route,
    .interrupt_typing = gnome_interrupt_typing,
    .worker_stopped = worker_stopped,
};

} // namespace

extern "C" __attribute__((visibility("default"))) const gnome_module *quavel_gnome_module(void) {
    return &k_module;
}
