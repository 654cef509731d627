// The platform layer's table of operations. The nine exported platform functions dispatch through
// the active table; a backend is one more table, installed at run time. Internal to the library.
// The engine reaches it only through core/platform_calls.h, where the rule for that is written.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "platform/key_event.h"

struct platform_ops {
    const char *name;

    // ---- Services: the worker's thread, its sleep and the clocks (POSIX in every table but a
    // test's).
    uint64_t (*thread_launch)(uint64_t *handle_out, void *(*body)(void *), void *body_arg);
    int (*thread_join)(uint64_t handle);
    int (*thread_sleep_ms)(int ms);
    uint64_t (*now_millis)(void);
    void (*now_local)(struct tm *local_tm, time_t *epoch_out);

    // ---- The foreground application: the name of its process's executable, and the class of its
    // window (X11: the WM_CLASS class; Wayland: the app_id). Each fills dest and returns it, or
    // returns NULL when unknown.
    char *(*foreground_process_name)(char *dest, int capacity);
    char *(*foreground_window_class)(char *dest, int capacity);

    // ---- Clipboard. get_clipboard_text_utf8 reads its text. clipboard_generation is a number that
    // stays the same while the text cannot have changed, so a poller may skip reading it again; 0
    // when the backend cannot tell (then every poll reads). After get_clipboard_text_utf8 returned
    // NULL on the calling thread, clipboard_unanswered is non-zero when the clipboard could not be
    // read (its owner did not answer in time), so what it holds is unknown; 0 when it holds no
    // text.
    char *(*get_clipboard_text_utf8)(char *dest, int capacity);
    uint64_t (*clipboard_generation)(void);
    int (*clipboard_unanswered)(void);
    // set_clipboard_text_utf8 makes text the clipboard's content, served by this process (a
    // thread of the backend's answers other clients) until another client takes the clipboard or
    // the process ends, waiting for a paste of another thread to end first: 1, or 0 with the
    // reason in err. clipboard_owned is non-zero while this process serves the clipboard (that
    // text, or the user's given back after a paste). Both NULL in a table that cannot set it.
    int (*set_clipboard_text_utf8)(const char *text, char *err, size_t err_size);
    int (*clipboard_owned)(void);

    // ---- Typing into the focused application; each returns a TYPE_* result, and with dry_run
    // non-zero nothing is typed. erase_chars presses count BackSpaces, waiting a bounded time for
    // held modifiers to be released first. paste_text_utf8 puts text on the clipboard, presses
    // keys (a paste_keys value), then gives the clipboard back as it was, every format it
    // offered, once the application has fetched the text or a bounded time has passed, on every
    // path, a failure included, before it returns; TYPE_FAILED when the text did not go in that
    // way (the clipboard could not be read, the application did not fetch it). typing_needs_remap
    // is non-zero when typing text would need more characters than the keymap can offer at once
    // without mapping a key a second time (slow: each new mapping must settle); 0 otherwise or when
    // the backend cannot tell. hold_input holds (on 1) what other clients send while the library
    // erases and types, so that the keys a user types meanwhile arrive behind the expansion, in
    // order, instead of inside it; on 0 lets them through; 0 when the backend cannot hold them.
    int (*type_text_utf8)(const char *text, int dry_run);
    int (*erase_chars)(int count, int dry_run);
    int (*paste_text_utf8)(const char *text, int keys, int dry_run);
    int (*typing_needs_remap)(const char *text);
    int (*hold_input)(int on);

    // ---- Keys the user types. keys_open starts watching them (1), or says in err why this
    // backend cannot (0); keys_next waits up to timeout_ms for the next event: 1 with *ev filled,
    // 0 when none came, -1 when the source is gone for good (the display closed); with
    // timeout_ms 0 it reports what has reached the display server by then, without waiting.
    // keys_close stops watching and forgets anything queued. Called from one thread at a time.
    int (*keys_open)(char *err, size_t err_size);
    int (*keys_next)(struct key_event *ev, int timeout_ms);
    void (*keys_close)(void);

    // ---- Hotkey mode. hotkey_pressed_now is the host's view: non-zero while the hotkey is held.
    // hotkey_watch checks the described hotkey and starts watching it for the worker (on X11 a
    // passive grab, so the application never receives it): 1, or 0 with a message in err that
    // names what is wrong (a key name the keymap does not know, a grab another client holds).
    // hotkey_presses gives the presses since its last call, each counted once however briefly or
    // long it was held (a backend may hold the count back while the hotkey is still down); NULL
    // in a table that latches no presses of its own, and then the worker counts one press each
    // time hotkey_pressed_now turns non-zero. hotkey_unwatch ends the watch. While the key source
    // runs too, each press is also reported by keys_next as KEY_EVENT_HOTKEY.
    int (*hotkey_pressed_now)(const char *hotkey);
    int (*hotkey_watch)(const char *hotkey, char *err, size_t err_size);
    int (*hotkey_presses)(void);
    void (*hotkey_unwatch)(void);
    // A second hotkey, for the host rather than the worker (the key that opens a snippet list):
    // watched, counted and ended as the hotkey is, its presses given to whoever asks. NULL in a
    // table that cannot watch one (where only the compositor sees keys, a key binding of its own
    // runs the host's command instead).
    int (*picker_hotkey_watch)(const char *hotkey, char *err, size_t err_size);
    int (*picker_hotkey_presses)(void);
    void (*picker_hotkey_unwatch)(void);

    // ---- Lifecycle. idle is called by the worker at every poll and every wait for a key: the
    // moment to give back what typing borrowed once it has not been used for a while (X11: spare
    // keycodes). interrupt_typing makes a typing in progress on another thread stop soon (the
    // worker is stopping); that typing reports TYPE_FAILED, and so does any typing, erasing or
    // paste begun before worker_stopped is called, so a stop asked for just before the worker
    // types is not lost. worker_stopped, once the worker has stopped, gives back at once whatever
    // typing borrowed and hands the clipboard the backend serves (the user's, given back after a
    // paste) to whoever keeps it once the worker is gone (X11: the clipboard manager), within a
    // bound of a few seconds; what the user should know (the clipboard ends with the worker:
    // nobody keeps it) is written into warning as one line, left empty otherwise. typing_done
    // follows an on-demand expansion typed while no worker runs: it gives back at once whatever
    // typing borrowed, since no worker's idle will do it later and a process that ends leaves the
    // server's keymap as it stands. display_lost is non-zero once the connection to the display
    // server is gone for good: nothing can be read or typed any more, so a worker ends rather
    // than poll on.
    void (*idle)(void);
    void (*interrupt_typing)(void);
    void (*worker_stopped)(char *warning, size_t warning_size);
    void (*typing_done)(void);
    int (*display_lost)(void);

    // ---- Editing keys: presses key (an edit_key) count times, a TYPE_* result (TYPE_SKIPPED with
    // dry_run). NULL in a table that cannot: the caret then stays behind an expansion.
    int (*press_keys)(int key, int count, int dry_run);
};

// The POSIX services, shared by every table.
uint64_t posix_thread_launch(uint64_t *handle_out, void *(*body)(void *), void *body_arg);
int posix_thread_join(uint64_t handle);
int posix_thread_sleep_ms(int ms);
uint64_t posix_now_millis(void);
void posix_now_local(struct tm *local_tm, time_t *epoch_out);
// The services group of a table that uses them (every backend's).
#define PLATFORM_POSIX_SERVICES                                                                    \
    .thread_launch = posix_thread_launch, .thread_join = posix_thread_join,                        \
    .thread_sleep_ms = posix_thread_sleep_ms, .now_millis = posix_now_millis,                      \
    .now_local = posix_now_local

// The default table: the POSIX services and hooks that type nothing and read nothing.
const platform_ops *platform_inert_ops(void);

// The active table (never NULL) and its replacement. Replacing it while the worker runs is the
// caller's mistake; the engine refuses backend changes then.
const platform_ops *platform_active(void);
uint64_t platform_clipboard_generation(void);
void platform_install(const platform_ops *ops);

// Selects a backend by name ("inert", "x11", "wayland", "gnome", "kde"). On failure returns 0 with
// a message in err and leaves the active table as it was.
int platform_select(const char *name, char *err, size_t err_size);
// What the active backend says of itself for `status`, each "" when it has nothing to add: how it
// sends keys, and what names the focused application (or why nothing does).
void platform_describe(char *typing, size_t typing_size, char *focus, size_t focus_size);
