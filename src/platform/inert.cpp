// The inert hooks: nothing is typed, the clipboard and the foreground process read as absent, and
// the hotkey is never down. The default table of the library.
#include <stdio.h>

#include "platform/platform_ops.h"

namespace {

int inert_type(const char *, int) {
    return 0;
}

char *inert_text(char *dest, int capacity) {
    if (capacity > 1) dest[0] = '\0';
    return nullptr;
}

int inert_hotkey(const char *) {
    return 0;
}

uint64_t inert_generation(void) {
    return 0;
}

int inert_keys_open(char *err, size_t err_size) {
    snprintf(err, err_size, "backend inert cannot see keys");
    return 0;
}

int inert_keys_next(key_event *, int) {
    return -1;
}

void inert_keys_close(void) {}

void inert_nothing(void) {}

void inert_stopped(char *warning, size_t warning_size) {
    if (warning_size) warning[0] = '\0';
}

int inert_hold(int) {
    return 0;
}

int inert_erase(int, int) {
    return 0;
}

// Nothing is watched, so nothing can be wrong with the hotkey; it is never down, and the table
// latches no presses (the worker counts them from the hotkey hook, which a host may supply).
int inert_hotkey_watch(const char *, char *, size_t) {
    return 1;
}

void inert_hotkey_unwatch(void) {}

int inert_paste(const char *, int, int) {
    return 0;
}

int inert_unanswered(void) {
    return 0;
}

int inert_needs_remap(const char *) {
    return 0;
}

// Nothing is connected, so nothing can be lost.
int inert_display_lost(void) {
    return 0;
}

const platform_ops k_inert = {
    .name = "inert",
    PLATFORM_POSIX_SERVICES,
    .foreground_process_name = inert_text,
    .foreground_window_class = inert_text,
    .get_clipboard_text_utf8 = inert_text,
    .clipboard_generation = inert_generation,
    .clipboard_unanswered = inert_unanswered,
    // No clipboard to set: the library says so.
    .set_clipboard_text_utf8 = nullptr,
    .clipboard_owned = nullptr,
    .type_text_utf8 = inert_type,
    .erase_chars = inert_erase,
    .paste_text_utf8 = inert_paste,
    .typing_needs_remap = inert_needs_remap,
    .hold_input = inert_hold,
    .keys_open = inert_keys_open,
    .keys_next = inert_keys_next,
    .keys_close = inert_keys_close,
    .hotkey_pressed_now = inert_hotkey,
    .hotkey_watch = inert_hotkey_watch,
    .hotkey_presses = nullptr,
    .hotkey_unwatch = inert_hotkey_unwatch,
    .picker_hotkey_watch = nullptr,
    .picker_hotkey_presses = nullptr,
    .picker_hotkey_unwatch = nullptr,
    .idle = inert_nothing,
    .interrupt_typing = inert_nothing,
    .worker_stopped = inert_stopped,
    .typing_done = inert_nothing,
    .display_lost = inert_display_lost,
    .press_keys = nullptr,
};

} // namespace

const platform_ops *platform_inert_ops(void) {
    return &k_inert;
}
