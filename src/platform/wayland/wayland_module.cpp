// The module's one exported symbol: its table.
#include "platform/wayland/wayland_module.h"
#include "platform/wayland/wayland_conn.h"
#include "platform/wayland/wayland_module_hooks.h"

namespace {

// Reduces the connection attempt to the table's plain C convention, 1 or 0, and hands err straight
// through so the caller gets the reason.
int module_open(char *err, size_t err_size) {
    return wayland_conn_open(err, err_size) ? 1 : 0;
}

// Designated initializers must follow the struct's declaration order, and a slot left out here
// becomes a null pointer without an error.
const wayland_module k_module = {
    .abi = WAYLAND_MODULE_ABI,
    .open = module_open,
    .type_text_utf8 = wayland_type_text,
    .erase_chars = wayland_erase_chars,
    .get_clipboard_text_utf8 = wayland_clipboard_text,
    .clipboard_generation = wayland_clipboard_generation,
    .clipboard_unanswered = wayland_clipboard_unanswered,
    .foreground_process_name = wayland_foreground_process,
    .clipboard_offer = wayland_clipboard_offer,
    .clipboard_give_back = wayland_clipboard_give_back,
    .keys_open = wayland_keys_open,
    .keys_next = wayland_keys_next,
    .keys_close = wayland_keys_close,
    .hold_input = wayland_hold_input,
    .paste_text_utf8 = wayland_paste_text,
    .foreground_window_class = wayland_foreground_app_id,
    .connection_lost = wayland_connection_lost,
    .clipboard_served = wayland_clipboard_served,
    .clipboard_set = wayland_clipboard_set,
    .press_keys = wayland_press_keys,
};

} // namespace

// C linkage keeps the name unmangled, so it must stay equal to the string in WAYLAND_MODULE_ENTRY;
// default visibility exports it even when the build hides symbols.
extern "C" __attribute__((visibility("default"))) const wayland_module *
quavel_wayland_module(void) {
    // Static storage: the caller must not free it, and it is valid only while the module stays
    // loaded.
    return &k_module;
}
