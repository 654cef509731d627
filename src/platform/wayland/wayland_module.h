// What the library and its Wayland module agree on. The module (libquavel-wayland.so) is the only
// object linked to libwayland-client and libxkbcommon; the library loads it with dlopen when the
// wayland backend is chosen, so the library itself loads on machines without them. Plain C types
// only: the two sides may be built apart.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct key_event;

// Bumped whenever the table below changes; a module of another version is refused.
#define WAYLAND_MODULE_ABI 10
#define WAYLAND_MODULE_FILE "libquavel-wayland.so"
#define WAYLAND_MODULE_ENTRY "quavel_wayland_module"

// The most characters typed at once: typing keeps to what the application reads (20,000
// characters take up to eight seconds), and a longer text is refused rather than typed for longer.
#define WAYLAND_TYPED_MAX 20000

struct wayland_module {
    int abi;
    // Connects to the compositor named by WAYLAND_DISPLAY (once per process) and checks that it
    // offers what typing and the clipboard need; 0 with a reason in err otherwise.
    int (*open)(char *err, size_t err_size);
    // The hooks, with the meaning of the platform table's slots of the same names.
    int (*type_text_utf8)(const char *text, int dry_run);
    int (*erase_chars)(int count, int dry_run);
    char *(*get_clipboard_text_utf8)(char *dest, int capacity);
    uint64_t (*clipboard_generation)(void);
    int (*clipboard_unanswered)(void);
    char *(*foreground_process_name)(char *dest, int capacity);
    // The paste path: makes text the clipboard's content (the previous content is kept, once,
    // until clipboard_give_back), and gives the kept content back. 1 done, 0 failed.
    int (*clipboard_offer)(const char *text);
    int (*clipboard_give_back)(void);
    // Key input, with the meaning of the platform table's slots of the same names.
    int (*keys_open)(char *err, size_t err_size);
    int (*keys_next)(struct key_event *ev, int timeout_ms);
    void (*keys_close)(void);
    int (*hold_input)(int on);
    // Inserting by paste, and the focused window's app_id as its class.
    int (*paste_text_utf8)(const char *text, int keys, int dry_run);
    char *(*foreground_window_class)(char *dest, int capacity);
    // Non-zero once the compositor connection broke for good.
    int (*connection_lost)(void);
    // Non-zero while this process serves the clipboard (the user's, given back after a paste): it
    // ends with the process.
    int (*clipboard_served)(void);
    // Makes text the clipboard's content, served until another client takes it (the platform
    // table's set_clipboard_text_utf8); clipboard_served tells while it is.
    int (*clipboard_set)(const char *text, char *err, size_t err_size);
    // Presses an edit_key (key_event.h) count times, with the platform table's meaning.
    int (*press_keys)(int key, int count, int dry_run);
};

typedef const struct wayland_module *(*wayland_module_entry_fn)(void);
