// The platform layer's table of operations. The nine exported platform functions dispatch through
// the active table; a backend is one more table, installed at run time. Internal to the library.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

// ---- Key input ----------------------------------------------------------------------------------
// What a backend reports of the keys the user types, already turned into what the user's layout
// gives (modifiers, groups, dead keys and compose sequences resolved in the backend): one
// character, a BackSpace, or a reason to forget what was typed so far. Keys the library typed
// itself never appear, so an expansion cannot trigger another.
enum key_event_kind {
    KEY_EVENT_CHAR = 1,      // text holds one character (UTF-8, NUL-terminated)
    KEY_EVENT_BACKSPACE = 2, // the last character typed is gone
    KEY_EVENT_RESET = 3,     // cause says why the caret may no longer follow the typed text
    // The watched hotkey (hotkey_watch) was pressed and let go: reported, in order with the keys,
    // only while a hotkey is watched. It types nothing into the application, so it is no reset.
    KEY_EVENT_HOTKEY = 4,
};
enum key_reset_cause {
    KEY_RESET_NAVIGATION = 1, // arrows, Home, End, Page Up/Down, Delete and the like
    KEY_RESET_ESCAPE = 2,
    KEY_RESET_BUTTON = 3, // any pointer button
    KEY_RESET_CHORD = 4,  // a key pressed while Ctrl, Alt or Super is held
    KEY_RESET_FOCUS = 5,  // another window has the keyboard focus
    KEY_RESET_OTHER = 6,  // a key that types nothing the buffer can follow (Return is a character)
};
struct key_event {
    int kind;  // key_event_kind
    int cause; // key_reset_cause for KEY_EVENT_RESET, else 0
    char text[8];
};

struct platform_ops {
    const char *name;
    // Services.
    uint64_t (*thread_launch)(uint64_t *handle_out, void *(*body)(void *), void *body_arg);
    int (*thread_join)(uint64_t handle);
    int (*thread_sleep_ms)(int ms);
    uint64_t (*now_millis)(void);
    void (*now_local)(struct tm *local_tm, time_t *epoch_out);
    // Input/output hooks.
    int (*type_text_utf8)(const char *text, int dry_run);
    char *(*get_clipboard_text_utf8)(char *dest, int capacity);
    char *(*foreground_process_name)(char *dest, int capacity);
    int (*hotkey_pressed_now)(const char *hotkey);
    // A number that stays the same while the clipboard's text cannot have changed, so a poller may
    // skip reading it again; 0 when the backend cannot tell (then every poll reads).
    uint64_t (*clipboard_generation)(void);
    // After get_clipboard_text_utf8 returned NULL on the calling thread: non-zero when the
    // clipboard could not be read (its owner did not answer in time), so what it holds is unknown;
    // 0 when it holds no text.
    int (*clipboard_unanswered)(void);
    // Key input. keys_open starts watching the keys (1), or says in err why this backend cannot
    // (0); keys_next waits up to timeout_ms for the next event: 1 with *ev filled, 0 when none
    // came, -1 when the source is gone for good (the display closed); with timeout_ms 0 it reports
    // what has reached the display server by then, without waiting. keys_close stops watching
    // and forgets anything queued. Called from one thread at a time.
    int (*keys_open)(char *err, size_t err_size);
    int (*keys_next)(struct key_event *ev, int timeout_ms);
    void (*keys_close)(void);
    // Erases count characters before the caret of the focused application (BackSpace presses),
    // waiting a bounded time for held modifiers to be released first; TYPE_* results as typing.
    int (*erase_chars)(int count, int dry_run);
    // Holds (on 1) what other clients send while the library erases and types, so that the keys a
    // user types meanwhile arrive behind the expansion, in order, instead of inside it; on 0 lets
    // them through. 0 when the backend cannot hold them.
    int (*hold_input)(int on);
    // Makes a typing in progress on another thread stop soon (the worker is stopping); that
    // typing reports TYPE_FAILED, and so does any typing, erasing or paste begun before
    // worker_stopped is called, so a stop asked for just before the worker types is not lost.
    void (*interrupt_typing)(void);
    // The worker has stopped: give back at once whatever typing borrowed (X11: spare keycodes),
    // and hand the clipboard the backend serves (the user's, given back after a paste) to whoever
    // keeps it once the worker is gone (X11: the clipboard manager), within a bound of a few
    // seconds. What the user should know (the clipboard ends with the worker: nobody keeps it)
    // is written into warning as one line; it is left empty otherwise.
    void (*worker_stopped)(char *warning, size_t warning_size);
    // An on-demand expansion has been typed while no worker runs: give back at once whatever
    // typing borrowed (X11: spare keycodes), since no worker's poll will do it later and a
    // process that ends leaves the server's keymap as it stands.
    void (*typing_done)(void);
    // Hotkey mode. hotkey_watch checks the described hotkey and starts watching it for the worker
    // (on X11 a passive grab, so the application never receives it): 1, or 0 with a message in err
    // that names what is wrong (a key name the keymap does not know, a grab another client holds).
    // hotkey_presses gives the presses since its last call, each counted once however briefly or
    // long it was held (a backend may hold the count back while the hotkey is still down);
    // hotkey_unwatch ends the watch. While the key source runs too, each press is also reported
    // by keys_next as KEY_EVENT_HOTKEY. hotkey_pressed_now stays the host's view of the keys held.
    int (*hotkey_watch)(const char *hotkey, char *err, size_t err_size);
    int (*hotkey_presses)(void);
    void (*hotkey_unwatch)(void);
    // Inserting by paste: puts text on the clipboard, presses keys (a paste_keys value) in the
    // focused application, then gives the clipboard back as it was, every format it offered, once
    // the application has fetched the text or a bounded time has passed. The clipboard is given
    // back on every path, a failure included, before the call returns. TYPE_* results as typing;
    // with dry_run non-zero nothing is pasted.
    int (*paste_text_utf8)(const char *text, int keys, int dry_run);
    // Non-zero when typing text would need more characters than the keymap can offer at once
    // without mapping a key a second time (slow: each new mapping must settle); 0 otherwise or
    // when the backend cannot tell.
    int (*typing_needs_remap)(const char *text);
    // The class of the foreground window (X11: the WM_CLASS class) into dest; dest, or NULL when
    // unknown.
    char *(*foreground_window_class)(char *dest, int capacity);
    // Non-zero once the connection to the display server is gone for good (the server went
    // away): nothing can be read or typed any more, so a worker ends rather than poll on.
    int (*display_lost)(void);
};

// The keys that make an application paste, as the rules keep them; 0 means "the application's
// usual keys" and is resolved by the engine before the paste hook is called.
enum paste_keys {
    PASTE_KEYS_DEFAULT = 0,
    PASTE_KEYS_CTRL_V = 1,
    PASTE_KEYS_CTRL_SHIFT_V = 2,
    PASTE_KEYS_SHIFT_INSERT = 3,
};

// The POSIX services, shared by every table.
uint64_t posix_thread_launch(uint64_t *handle_out, void *(*body)(void *), void *body_arg);
int posix_thread_join(uint64_t handle);
int posix_thread_sleep_ms(int ms);
uint64_t posix_now_millis(void);
void posix_now_local(struct tm *local_tm, time_t *epoch_out);

// The default table: the POSIX services and hooks that type nothing and read nothing.
const platform_ops *platform_inert_ops(void);

// The active table (never NULL) and its replacement. Replacing it while the worker runs is the
// caller's mistake; the engine refuses backend changes then.
const platform_ops *platform_active(void);
uint64_t platform_clipboard_generation(void);
void platform_install(const platform_ops *ops);

// Selects a backend by name ("inert", "x11", "wayland"). On failure returns 0 with a message in err
// and leaves the active table as it was.
int platform_select(const char *name, char *err, size_t err_size);
