// What the library and its GNOME module agree on. The module (libquavel-gnome.so) is the only
// object linked to GIO and libxkbcommon for GNOME; the library loads it with dlopen when the gnome
// backend is chosen, so the library itself loads on machines without them. Plain C types only:
// the two sides may be built apart.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Bumped whenever the table below changes; a module of another version is refused.
#define GNOME_MODULE_ABI 3
#define GNOME_MODULE_FILE "libquavel-gnome.so"
#define GNOME_MODULE_ENTRY "quavel_gnome_module"

struct gnome_module {
    int abi;
    // Connects to the session bus (once per process) and chooses the route of remote input:
    // mutter's own service where it answers, the desktop portal's (version 2) where it does not
    // or where QUAVEL_GNOME_ROUTE=portal asks for it (QUAVEL_GNOME_ROUTE=mutter: that one alone);
    // learns the user's keyboard layout. 0 with a reason in err otherwise.
    int (*open)(char *err, size_t err_size);
    // Types text with the user's layout; TYPE_* results. Every character must be typeable
    // (text_typeable): the caller pastes a text that is not.
    int (*type_text_utf8)(const char *text, int dry_run);
    // 1 when every character of text has a key in the user's layout, 0 otherwise.
    int (*text_typeable)(const char *text);
    int (*erase_chars)(int count, int dry_run);
    // The clipboard, with the meaning of the platform table's slots of the same names.
    char *(*get_clipboard_text_utf8)(char *dest, int capacity);
    uint64_t (*clipboard_generation)(void);
    int (*clipboard_unanswered)(void);
    // Pastes text with keys (a paste_keys value other than the default), giving every type of the
    // clipboard back; TYPE_* results.
    int (*paste_text_utf8)(const char *text, int keys, int dry_run);
    // The focused window's process name and class (its app id), or NULL when unknown.
    char *(*foreground_process_name)(char *dest, int capacity);
    char *(*foreground_window_class)(char *dest, int capacity);
    // What names the focused application ("extension", "accessibility") or why nothing does.
    void (*focus_source)(char *dest, size_t size);
    // How keys are sent ("mutter remote desktop").
    const char *(*typing_route)(void);
    // Why this thread's last typing or paste failed ("" when it did not say).
    void (*failure)(char *dest, size_t size);
    // The hotkey: on the portal's route, the desktop's global shortcut where the portal offers
    // one; elsewhere watch does nothing (1) and presses stay 0 (GNOME's custom shortcut runs
    // `quavel trigger`). watch: 1, or 0 with the reason in err.
    int (*hotkey_watch)(const char *hotkey, char *err, size_t err_size);
    int (*hotkey_presses)(void);
    void (*hotkey_unwatch)(void);
    void (*interrupt_typing)(void);
    void (*worker_stopped)(char *warning, size_t warning_size);
    // Presses an edit_key (key_event.h) count times with the user's layout; TYPE_* results.
    int (*press_keys)(int key, int count, int dry_run);
};

typedef const struct gnome_module *(*gnome_module_entry_fn)(void);
