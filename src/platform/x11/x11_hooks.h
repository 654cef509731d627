// The X11 backend's hooks, which x11_backend.cpp gathers into its table, and the hand-off its stop
// hook calls (x11_clipboard_hand_off). Within the backend only x11_backend.cpp calls them (the X11
// tests and benchmarks call some directly); what the backend's files share among themselves is in
// each topic's own header. Each hook is defined in the file of its topic: typing in
// x11_typing.cpp, holding input in x11_hold.cpp, key input in x11_keys.cpp, the clipboard in
// x11_clipboard.cpp and x11_handoff.cpp, paste in x11_paste.cpp, the foreground window in
// x11_window.cpp, the hotkey in x11_hotkey.cpp, the connection in x11_display.cpp. Internal.
#pragma once

#include <stddef.h>
#include <stdint.h>

int x11_type_text(const char *text, int dry_run);
int x11_erase_chars(int count, int dry_run);
int x11_press_keys(int key, int count, int dry_run);
// Grabs the server on the typing's connection: other clients' requests (XTest typing among them)
// wait until it is let go (x11_input_held.h tells whether it is held).
int x11_hold_input(int on);
// Makes the typing in progress stop at its next check (every few dozen characters).
void x11_interrupt_typing(void);
// Key input (x11_keys.cpp).
struct key_event;
int x11_keys_open(char *err, size_t err_size);
int x11_keys_next(key_event *ev, int timeout_ms);
void x11_keys_close(void);
char *x11_clipboard_text(char *dest, int capacity);
uint64_t x11_clipboard_generation(void);
int x11_clipboard_unanswered(void);
char *x11_foreground_process(char *dest, int capacity);
int x11_hotkey_down(const char *hotkey);
int x11_hotkey_watch(const char *hotkey, char *err, size_t err_size);
int x11_hotkey_presses(void);
void x11_hotkey_unwatch(void);
int x11_picker_hotkey_watch(const char *hotkey, char *err, size_t err_size);
int x11_picker_hotkey_presses(void);
void x11_picker_hotkey_unwatch(void);
int x11_paste_text(const char *text, int keys, int dry_run);
// Hands the values we serve on CLIPBOARD to the clipboard manager (x11_handoff.cpp); a warning
// for the user when none takes them.
void x11_clipboard_hand_off(char *warning, size_t warning_size);
// Makes text the CLIPBOARD selection's, served by a thread of ours while nothing else reads the
// connection (x11_clipboard_set.cpp); and whether we serve it (or the clipboard given back after
// a paste) still. Caller holds neither mutex.
int x11_clipboard_set(const char *text, char *err, size_t err_size);
int x11_clipboard_owned(void);
// Starts the thread that answers requests for what we offer on the selections, unless it runs
// (x11_handoff.cpp). Caller holds the display mutex.
void x11_clipboard_keep_serving(void);
int x11_typing_needs_remap(const char *text);
char *x11_foreground_class(char *dest, int capacity);
int x11_display_lost(void);
