// The module's hooks, one file each, gathered into its table by gnome_module.cpp. Internal.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

class rd_session;
class xkb_levels;

// gnome_layout.cpp: the user's keyboard layout, as GNOME's input sources name it.
bool gnome_layout_load(std::string *why);
const xkb_levels &gnome_layout(void);

// gnome_typing.cpp
int gnome_type_text(const char *text, int dry_run);
int gnome_text_typeable(const char *text);
int gnome_erase_chars(int count, int dry_run);
int gnome_press_keys(int key, int count, int dry_run);
// Presses the keys (a paste_keys value other than the default) that make the focused application
// paste; TYPE_* results.
int gnome_press_paste_keys(int keys);
void gnome_interrupt_typing(void);
// True where a key typed with Shift or AltGr may arrive without it (gnome-shell before 48 with its
// input method): such text is pasted.
bool gnome_modifiers_unreliable(void);
// The worker has stopped: typing may run again.
void gnome_typing_rearm(void);
// Why this thread's last typing failed, when a session could not be had (else empty); reset by
// each typing.
const std::string &gnome_typing_failure(void);

// gnome_clipboard.cpp
char *gnome_clipboard_text(char *dest, int capacity);
uint64_t gnome_clipboard_generation(void);
int gnome_clipboard_unanswered(void);
int gnome_paste_text(const char *text, int keys, int dry_run);
void gnome_clipboard_stopped(char *warning, size_t warning_size);
// Why the clipboard's session could not be had (empty when it could, or was not tried).
std::string gnome_clipboard_failure(void);
// Runs fn with the session that serves the clipboard, while it is open (typing then needs no
// session of its own); with NULL when there is none. The session stays open meanwhile.
void gnome_with_clipboard_session(void (*fn)(rd_session *, void *), void *data);

// gnome_shortcuts.cpp: the hotkey as the portal's global shortcut, on the portal's route where the
// portal offers one (1 and nothing watched elsewhere: the custom shortcut's way).
int gnome_hotkey_watch(const char *hotkey, char *err, size_t err_size);
int gnome_hotkey_presses(void);
void gnome_hotkey_unwatch(void);
bool gnome_hotkey_watched(void);

// gnome_focus.cpp
char *gnome_foreground_process(char *dest, int capacity);
char *gnome_foreground_class(char *dest, int capacity);
void gnome_focus_source(char *dest, size_t size);
