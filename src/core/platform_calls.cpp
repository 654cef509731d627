// The engine's door to the platform layer (see platform_calls.h for the rule it keeps).
#include "core/platform_calls.h"

#include <stdio.h>

#include <atomic>

#include "platform/key_filter.h"
#include "platform/platform_ops.h"
#include "quavel.h"

namespace {

// Asked again on each call and never cached here, so no wrapper holds on to a table from before a
// change of backend.
const platform_ops *ops() {
    return platform_active();
}

// The hotkey as the worker's last poll saw it, for a backend that latches no presses.
std::atomic<bool> g_hotkey_was_down{false};

// What this thread asked of the input hold last.
thread_local bool t_holding;

} // namespace

// A handle of 0 means that no thread was started: qv_start then takes back the run flag and its
// watches, and qv_stop joins only a handle other than 0.
uint64_t pf_thread_launch(void *(*body)(void *), void *body_arg) {
    return thread_launch(nullptr, body, body_arg);
}

void pf_thread_join(uint64_t handle) {
    thread_join(handle);
}

void pf_sleep_ms(int ms) {
    thread_sleep_ms(ms);
}

uint64_t pf_now_millis(void) {
    return now_millis();
}

void pf_now_local(struct tm *local_tm, time_t *epoch_out) {
    now_local(local_tm, epoch_out);
}

int pf_select_backend(const char *name, char *err, size_t err_size) {
    return platform_select(name, err, err_size);
}

char *pf_foreground_process(char *dest, int capacity) {
    return foreground_process_name(dest, capacity);
}

char *pf_foreground_class(char *dest, int capacity) {
    return ops()->foreground_window_class(dest, capacity);
}

char *pf_clipboard_text(char *dest, int capacity) {
    return get_clipboard_text_utf8(dest, capacity);
}

uint64_t pf_clipboard_generation(void) {
    return ops()->clipboard_generation();
}

bool pf_clipboard_unanswered(void) {
    return ops()->clipboard_unanswered() != 0;
}

int pf_clipboard_set(const char *text, char *err, size_t err_size) {
    const platform_ops *o = ops();
    // A backend may leave this entry null; the caller then gets 0 and a message naming the
    // backend.
    if (!o->set_clipboard_text_utf8) {
        snprintf(err, err_size, "backend %s cannot set the clipboard", o->name);
        return 0;
    }
    return o->set_clipboard_text_utf8(text, err, err_size);
}

bool pf_clipboard_owned(void) {
    const platform_ops *o = ops();
    return o->clipboard_owned && o->clipboard_owned() != 0;
}

int pf_type_text(const char *text, int dry_run) {
    return type_text_utf8(text, dry_run);
}

// Counts characters, not bytes: a trigger of three two-byte letters takes a count of 3, as
// utf8_char_count gives it.
int pf_erase_chars(int count, int dry_run) {
    return ops()->erase_chars(count, dry_run);
}

int pf_press_keys(int key, int count, int dry_run) {
    // Nothing to press counts as success. When the caret was not moved back, undo_expansion asks
    // for 0 Deletes and must still get 0 to go on and type the trigger back.
    if (count <= 0) return 0;
    const platform_ops *o = ops();
    return o->press_keys ? o->press_keys(key, count, dry_run) : TYPE_SKIPPED;
}

int pf_paste_text(const char *text, int keys, int dry_run) {
    return ops()->paste_text_utf8(text, keys, dry_run);
}

bool pf_typing_needs_remap(const char *text) {
    return ops()->typing_needs_remap(text) != 0;
}

void pf_hold_input(bool on) {
    // Kept per thread, so pf_input_held answers for the calling thread alone; it records the
    // request, whatever the backend makes of it.
    t_holding = on;
    ops()->hold_input(on ? 1 : 0);
}

bool pf_input_held(void) {
    return t_holding;
}

bool pf_keys_open(char *err, size_t err_size) {
    return ops()->keys_open(err, err_size) != 0;
}

// 1 when ev was filled, 0 when no key came within the timeout, negative when the source is gone,
// which ends the worker's loop.
int pf_keys_next(key_event *ev, int timeout_ms) {
    return ops()->keys_next(ev, timeout_ms);
}

void pf_keys_close(void) {
    ops()->keys_close();
}

void pf_keys_filter(bool (*blocked_now)(void)) {
    key_filter_set(blocked_now);
}

bool pf_hotkey_watch(const char *hotkey, char *err, size_t err_size) {
    // Forgets the previous watch's last poll; otherwise a key seen down then would hide the first
    // press now.
    g_hotkey_was_down.store(false);
    return ops()->hotkey_watch(hotkey, err, err_size) != 0;
}

int pf_hotkey_presses(const char *hotkey) {
    const platform_ops *o = ops();
    if (o->hotkey_presses) return o->hotkey_presses();
    bool down = hotkey_pressed_now(hotkey) != 0;
    // Only the change from up to down counts: polls that see down, down, up, down return 1, 0, 0,
    // 1. A press and release between two polls goes unseen.
    bool was_down = g_hotkey_was_down.exchange(down);
    return down && !was_down ? 1 : 0;
}

void pf_hotkey_unwatch(void) {
    ops()->hotkey_unwatch();
}

bool pf_picker_hotkey_watch(const char *hotkey, char *err, size_t err_size) {
    const platform_ops *o = ops();
    if (!o->picker_hotkey_watch) {
        snprintf(err, err_size, "backend %s cannot watch the picker hotkey", o->name);
        return false;
    }
    // The reason gets its own buffer because snprintf may not read from the buffer it writes to.
    char why[QV_ERROR_SIZE] = "";
    if (o->picker_hotkey_watch(hotkey, why, sizeof why)) return true;
    snprintf(err, err_size, "picker %s", why);
    return false;
}

int pf_picker_hotkey_presses(void) {
    const platform_ops *o = ops();
    return o->picker_hotkey_presses ? o->picker_hotkey_presses() : 0;
}

void pf_picker_hotkey_unwatch(void) {
    const platform_ops *o = ops();
    if (o->picker_hotkey_unwatch) o->picker_hotkey_unwatch();
}

void pf_describe(char *typing, size_t typing_size, char *focus, size_t focus_size) {
    platform_describe(typing, typing_size, focus, focus_size);
}

void pf_idle(void) {
    ops()->idle();
}

void pf_interrupt_typing(void) {
    ops()->interrupt_typing();
}

void pf_worker_stopped(char *warning, size_t warning_size) {
    ops()->worker_stopped(warning, warning_size);
}

void pf_typing_done(void) {
    ops()->typing_done();
}

bool pf_display_lost(void) {
    return ops()->display_lost() != 0;
}
