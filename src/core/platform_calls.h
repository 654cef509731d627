// The engine's one door to the platform layer: every call the engine makes to a thread, a clock,
// the clipboard, the focused application or the keys is one of these, and no other engine file
// calls a platform function or reads a backend's table.
//
// The rule: the nine platform functions of the library's interface (thread_launch, thread_join,
// thread_sleep_ms, now_millis, now_local, type_text_utf8, get_clipboard_text_utf8,
// foreground_process_name, hotkey_pressed_now) are called by their exported names, so that a host
// that defines its own is the one called, by every caller alike (qv_expand, a watch pass, the
// worker). Everything else goes to the active backend's table.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "platform/key_event.h"

// ---- Services
uint64_t pf_thread_launch(void *(*body)(void *), void *body_arg); // 0: no thread
void pf_thread_join(uint64_t handle);
void pf_sleep_ms(int ms);
uint64_t pf_now_millis(void);
void pf_now_local(struct tm *local_tm, time_t *epoch_out);

// ---- The backend: selected by name (1, or 0 with a message in err and the backend unchanged).
int pf_select_backend(const char *name, char *err, size_t err_size);

// What the backend says of itself for `status` (platform_describe).
void pf_describe(char *typing, size_t typing_size, char *focus, size_t focus_size);

// ---- The foreground application; each returns dest, or NULL when unknown.
char *pf_foreground_process(char *dest, int capacity);
char *pf_foreground_class(char *dest, int capacity);

// ---- Clipboard
char *pf_clipboard_text(char *dest, int capacity);
uint64_t pf_clipboard_generation(void);
bool pf_clipboard_unanswered(void);
// 1, or 0 with the reason in err (a backend that cannot set the clipboard says so).
int pf_clipboard_set(const char *text, char *err, size_t err_size);
bool pf_clipboard_owned(void);

// ---- Typing; TYPE_* results
int pf_type_text(const char *text, int dry_run);
int pf_erase_chars(int count, int dry_run);
// Presses an edit_key count times: TYPE_SKIPPED when the backend has no such keys.
int pf_press_keys(int key, int count, int dry_run);
int pf_paste_text(const char *text, int keys, int dry_run);
bool pf_typing_needs_remap(const char *text);
void pf_hold_input(bool on);
// Whether the calling thread holds the input now (pf_hold_input(true) last).
bool pf_input_held(void);

// ---- Keys the user types
bool pf_keys_open(char *err, size_t err_size);
int pf_keys_next(key_event *ev, int timeout_ms);
void pf_keys_close(void);
// The worker's test, asked by the key source before it turns a key into anything: true while the
// keys go to an application whose rule blocks expansion, whose keys are then never queued (NULL:
// none).
void pf_keys_filter(bool (*blocked_now)(void));

// ---- Hotkey mode. pf_hotkey_presses gives the presses since its last call: the backend's own
// count, or, for a backend that latches none, one for each time the hotkey hook turned non-zero
// since pf_hotkey_watch (a key held across polls is one press).
bool pf_hotkey_watch(const char *hotkey, char *err, size_t err_size);
int pf_hotkey_presses(const char *hotkey);
void pf_hotkey_unwatch(void);
// The host's second hotkey (the snippet list's); a backend that cannot watch one says so in err.
bool pf_picker_hotkey_watch(const char *hotkey, char *err, size_t err_size);
int pf_picker_hotkey_presses(void);
void pf_picker_hotkey_unwatch(void);

// ---- Lifecycle
void pf_idle(void);
void pf_interrupt_typing(void);
void pf_worker_stopped(char *warning, size_t warning_size);
void pf_typing_done(void);
bool pf_display_lost(void);
