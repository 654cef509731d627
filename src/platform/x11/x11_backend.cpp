// The X11 table of operations (the POSIX services and the X11 hooks), and the opening of the
// connection with the listeners its event reader hands events to.
#include "platform/x11/x11_backend.h"

#include "platform/x11/x11_display.h"
#include "platform/x11/x11_hold.h"
#include "platform/x11/x11_hooks.h"
#include "platform/x11/x11_hotkey.h"
#include "platform/x11/x11_selection.h"
#include "platform/x11/x11_spare_keys.h"

namespace {

// The worker's every poll gives the spare keycodes back once typing has been idle long enough,
// so a borrowed key never outlives an expansion by much.
void x11_idle(void) {
    x11_slots_restore_if_idle(X11_SLOT_IDLE_MS);
}

// A stopped worker gives the borrowed keycodes back now rather than after the idle period, and
// the clipboard it served to the clipboard manager. Typing is no longer interrupted: the worker
// that was being stopped has ended.
void x11_worker_stopped(char *warning, size_t warning_size) {
    x11_interrupt_clear();
    x11_slots_restore_if_idle(0);
    x11_clipboard_hand_off(warning, warning_size);
}

// Without a worker nothing polls: an on-demand typing gives its keycodes back as it ends.
void x11_typing_done(void) {
    x11_slots_restore_if_idle(0);
}

const platform_ops k_x11 = {
    .name = "x11",
    PLATFORM_POSIX_SERVICES,
    .foreground_process_name = x11_foreground_process,
    .foreground_window_class = x11_foreground_class,
    .get_clipboard_text_utf8 = x11_clipboard_text,
    .clipboard_generation = x11_clipboard_generation,
    .clipboard_unanswered = x11_clipboard_unanswered,
    .set_clipboard_text_utf8 = x11_clipboard_set,
    .clipboard_owned = x11_clipboard_owned,
    .type_text_utf8 = x11_type_text,
    .erase_chars = x11_erase_chars,
    .paste_text_utf8 = x11_paste_text,
    .typing_needs_remap = x11_typing_needs_remap,
    .hold_input = x11_hold_input,
    .keys_open = x11_keys_open,
    .keys_next = x11_keys_next,
    .keys_close = x11_keys_close,
    .hotkey_pressed_now = x11_hotkey_down,
    .hotkey_watch = x11_hotkey_watch,
    .hotkey_presses = x11_hotkey_presses,
    .hotkey_unwatch = x11_hotkey_unwatch,
    .picker_hotkey_watch = x11_picker_hotkey_watch,
    .picker_hotkey_presses = x11_picker_hotkey_presses,
    .picker_hotkey_unwatch = x11_picker_hotkey_unwatch,
    .idle = x11_idle,
    .interrupt_typing = x11_interrupt_typing,
    .worker_stopped = x11_worker_stopped,
    .typing_done = x11_typing_done,
    .display_lost = x11_display_lost,
    .press_keys = x11_press_keys,
};

// Selection events first: a request is answered before anything else reads the queue.
const x11_event_handler k_listeners[] = {x11_selection_event, x11_hotkey_event};

} // namespace

const platform_ops *platform_x11_ops(char *err, size_t err_size) {
    x11_set_event_handlers(k_listeners, sizeof k_listeners / sizeof k_listeners[0]);
    return x11_conn_open(err, err_size) ? &k_x11 : nullptr;
}
