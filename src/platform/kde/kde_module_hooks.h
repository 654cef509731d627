// The KDE module's own hooks, one file each, gathered into its table by kde_module.cpp. Internal.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

struct org_kde_kwin_fake_input;
struct org_kde_plasma_window_management;

// The globals only this module binds (kde_globals.cpp), NULL until KWin announced them to quavel
// (it does so only for a client its grant file names). Caller holds the connection mutex.
org_kde_kwin_fake_input *kde_fake_input(void);
org_kde_plasma_window_management *kde_window_management(void);

// KWin's EIS (kde_eis.cpp): opened once (false with the reason when KWin offers none); whether
// its keyboard may be used now; one key (an evdev code); a wait until KWin has read every key
// sent so far.
bool kde_eis_open(std::string *why);
bool kde_eis_ready(void);
bool kde_eis_key(uint32_t evdev_code, bool down);
bool kde_eis_sync(void);

int kde_type_text(const char *text, int dry_run);
int kde_text_typeable(const char *text);
int kde_erase_chars(int count, int dry_run);
int kde_press_keys(int key, int count, int dry_run);
void kde_interrupt_typing(void);
void kde_typing_rearm(void);
// Learns the user's keymap from the seat; false with a reason in why.
bool kde_keymap_ready(char *why, size_t why_size);

char *kde_foreground_process(char *dest, int capacity);
char *kde_foreground_app_id(char *dest, int capacity);
void kde_focus_source(char *dest, size_t size);
// The active window's pid, or 0 when unknown.
long kde_focused_pid(void);
// The worker stopped: the KWin script, if one reports the focus, is unloaded.
void kde_focus_release(void);

// The active window as KWin's window management or its script names it.
struct kde_seen_window {
    std::string app_id;
    long pid = 0;
};
// The KWin script that reports the active window where window management is not offered
// (kde_script_focus.cpp): loaded on the first call, which waits briefly for its first report;
// false with the reason while it cannot be loaded. Not with the connection mutex held.
bool kde_script_focus_active(kde_seen_window *out, std::string *why);
bool kde_script_focus_loaded(void);
void kde_script_focus_stop(void);
// The window management global was bound: follow its windows. Caller holds the connection mutex.
void kde_windows_attach(org_kde_plasma_window_management *wm);

int kde_hotkey_watch(const char *hotkey, char *err, size_t err_size);
int kde_hotkey_presses(void);
void kde_hotkey_unwatch(void);
