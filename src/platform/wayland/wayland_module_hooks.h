// The module's hooks, one file each, gathered into its table by wayland_module.cpp. Internal.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct key_event;

int wayland_type_text(const char *text, int dry_run);
int wayland_erase_chars(int count, int dry_run);
int wayland_press_keys(int key, int count, int dry_run);
char *wayland_clipboard_text(char *dest, int capacity);
uint64_t wayland_clipboard_generation(void);
int wayland_clipboard_unanswered(void);
int wayland_clipboard_offer(const char *text);
int wayland_clipboard_give_back(void);
// Makes text the clipboard's, served by the event thread until another client takes it: 1, or 0
// with the reason in err.
int wayland_clipboard_set(const char *text, char *err, size_t err_size);
int wayland_clipboard_served(void);
int wayland_paste_text(const char *text, int keys, int dry_run);
// Presses the keys (a paste_keys value other than the default) that make the focused
// application paste.
int wayland_press_paste_keys(int keys);
char *wayland_foreground_app_id(char *dest, int capacity);
char *wayland_foreground_process(char *dest, int capacity);
int wayland_keys_open(char *err, size_t err_size);
int wayland_keys_next(key_event *ev, int timeout_ms);
void wayland_keys_close(void);
int wayland_hold_input(int on);
// The connection was open and broke (wayland_conn.cpp).
int wayland_connection_lost(void);
// The activated window changed: what was typed belongs to another one. Caller holds the mutex.
void wayland_keys_focus_moved(void);
// The activated window's number (never reused), 0 when none is known; and whether the window of
// that number is still open (wayland_toplevel.cpp). Caller holds the mutex.
uint64_t wayland_focused_toplevel(void);
bool wayland_toplevel_open(uint64_t id);
