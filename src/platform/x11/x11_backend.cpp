// The X11 table of operations: the POSIX services and the X11 hooks.
#include "platform/x11/x11_backend.h"

#include "platform/x11/x11_display.h"
#include "platform/x11/x11_hooks.h"
#include "platform/x11/x11_spare_keys.h"
#include "platform/x11/x11_typing.h"

namespace {

// The hooks a worker calls at every poll first give the spare keycodes back once typing has been
// idle long enough, so a borrowed key never outlives an expansion by much, whichever hooks the
// worker's mode calls (an idle poller may call only the clipboard generation).
template <auto Hook> struct idle_step;
template <typename R, typename... A, R (*Hook)(A...)> struct idle_step<Hook> {
    static R call(A... a) {
        x11_slots_restore_if_idle(X11_SLOT_IDLE_MS);
        return Hook(a...);
    }
};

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
    .thread_launch = posix_thread_launch,
    .thread_join = posix_thread_join,
    .thread_sleep_ms = posix_thread_sleep_ms,
    .now_millis = posix_now_millis,
    .now_local = posix_now_local,
    .type_text_utf8 = x11_type_text,
    .get_clipboard_text_utf8 = idle_step<x11_clipboard_text>::call,
    .foreground_process_name = idle_step<x11_foreground_process>::call,
    .hotkey_pressed_now = idle_step<x11_hotkey_down>::call,
    .clipboard_generation = idle_step<x11_clipboard_generation>::call,
    .clipboard_unanswered = x11_clipboard_unanswered,
    .keys_open = x11_keys_open,
    .keys_next = idle_step<x11_keys_next>::call,
    .keys_close = x11_keys_close,
    .erase_chars = x11_erase_chars,
    .hold_input = x11_hold_input,
    .interrupt_typing = x11_interrupt_typing,
    .worker_stopped = x11_worker_stopped,
    .typing_done = x11_typing_done,
    .hotkey_watch = x11_hotkey_watch,
    .hotkey_presses = idle_step<x11_hotkey_presses>::call,
    .hotkey_unwatch = x11_hotkey_unwatch,
    .paste_text_utf8 = x11_paste_text,
    .typing_needs_remap = x11_typing_needs_remap,
    .foreground_window_class = x11_foreground_class,
    .display_lost = x11_display_lost,
};

} // namespace

const platform_ops *platform_x11_ops(char *err, size_t err_size) {
    return x11_conn_open(err, err_size) ? &k_x11 : nullptr;
}
