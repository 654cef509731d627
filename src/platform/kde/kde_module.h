// What the library and its KDE module agree on. The module (libquavel-kde.so) is the only object
// linked to libwayland-client, libxkbcommon and GIO for KDE Plasma; the library loads it with
// dlopen when the kde backend is chosen, so the library itself loads on machines without them.
// Plain C types only: the two sides may be built apart.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Bumped whenever the table below changes; a module of another version is refused.
#define KDE_MODULE_ABI 4
#define KDE_MODULE_FILE "libquavel-kde.so"
#define KDE_MODULE_ENTRY "quavel_kde_module"

struct kde_module {
    int abi;
    // Connects to KWin (WAYLAND_DISPLAY) and to the session bus, once per process, and checks that
    // KWin lets quavel type; 0 with a reason in err otherwise.
    int (*open)(char *err, size_t err_size);
    // Types text with the user's keymap; TYPE_* results. Every character must be typeable
    // (text_typeable): the caller pastes a text that is not.
    int (*type_text_utf8)(const char *text, int dry_run);
    int (*text_typeable)(const char *text);
    int (*erase_chars)(int count, int dry_run);
    // The clipboard and the paste path, with the meaning of the platform table's slots.
    char *(*get_clipboard_text_utf8)(char *dest, int capacity);
    uint64_t (*clipboard_generation)(void);
    int (*clipboard_unanswered)(void);
    int (*paste_text_utf8)(const char *text, int keys, int dry_run);
    // Non-zero while quavel serves the clipboard (the user's, given back after a paste) and no
    // clipboard manager (Klipper) runs to keep it once quavel is gone.
    int (*clipboard_unkept)(void);
    // Setting the clipboard, with the meaning of the platform table's slots.
    int (*clipboard_set)(const char *text, char *err, size_t err_size);
    int (*clipboard_served)(void);
    // The focused window's process name and class (its app id), or NULL when unknown.
    char *(*foreground_process_name)(char *dest, int capacity);
    char *(*foreground_window_class)(char *dest, int capacity);
    // What names the focused application, or why nothing does; how keys are sent.
    void (*focus_source)(char *dest, size_t size);
    // The worker stopped: what KWin runs for quavel to learn the focus (its script) is unloaded.
    void (*focus_release)(void);
    const char *(*typing_route)(void);
    // The hotkey as a global shortcut of KWin's, with the meaning of the platform table's slots.
    int (*hotkey_watch)(const char *hotkey, char *err, size_t err_size);
    int (*hotkey_presses)(void);
    void (*hotkey_unwatch)(void);
    // A typing in progress stops soon (interrupt), and typing is allowed again (rearm).
    void (*interrupt_typing)(void);
    void (*typing_rearm)(void);
    // Non-zero once the connection to KWin broke for good.
    int (*connection_lost)(void);
    // Presses an edit_key (key_event.h) count times with the user's keymap; TYPE_* results.
    int (*press_keys)(int key, int count, int dry_run);
};

typedef const struct kde_module *(*kde_module_entry_fn)(void);
