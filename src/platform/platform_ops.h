// The platform layer's table of operations. The nine exported platform functions dispatch through
// the active table; a backend is one more table, installed at run time. Internal to the library.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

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

// Selects a backend by name ("inert", "x11"). On failure returns 0 with a message in err and
// leaves the active table as it was.
int platform_select(const char *name, char *err, size_t err_size);
