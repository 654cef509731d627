// The platform layer's entry: the nine platform functions of the library, each dispatching through
// the active table of operations (so a backend replaces the hooks without any change in the
// engine), the POSIX services every table shares, and the active table with the selection of a
// backend by name.
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "platform/gnome/gnome_backend.h"
#include "platform/kde/kde_backend.h"
#include "platform/platform_ops.h"
#include "platform/wayland/wayland_backend.h"
#include "platform/x11/x11_backend.h"
#include "quavel.h"

namespace {
std::atomic<const platform_ops *> g_active{nullptr};
}

uint64_t posix_thread_launch(uint64_t *handle_out, void *(*body)(void *), void *body_arg) {
    // At least an explicit size: the default follows the launching process's stack limit
    // (ulimit -s), which may be smaller than the worker and the desktop libraries it calls need.
    constexpr size_t k_min_stack = 2u << 20;
    pthread_attr_t attr;
    if (pthread_getattr_default_np(&attr) != 0 && pthread_attr_init(&attr) != 0) return 0;
    size_t size = 0;
    if (pthread_attr_getstacksize(&attr, &size) != 0 || size < k_min_stack)
        pthread_attr_setstacksize(&attr, k_min_stack);
    pthread_t t;
    int rc = pthread_create(&t, &attr, body, body_arg);
    pthread_attr_destroy(&attr);
    if (rc != 0) return 0;
    uint64_t h = (uint64_t)t;
    if (handle_out) *handle_out = h;
    return h;
}

int posix_thread_join(uint64_t handle) {
    return pthread_join((pthread_t)handle, nullptr);
}

int posix_thread_sleep_ms(int ms) {
    if (ms <= 0) return 0;
    struct timespec ts = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
    return nanosleep(&ts, nullptr);
}

uint64_t posix_now_millis(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

void posix_now_local(struct tm *local_tm, time_t *epoch_out) {
    time_t now = time(nullptr);
    if (epoch_out) *epoch_out = now;
    localtime_r(&now, local_tm);
}

const platform_ops *platform_active(void) {
    const platform_ops *ops = g_active.load(std::memory_order_acquire);
    return ops ? ops : platform_inert_ops();
}

uint64_t platform_clipboard_generation(void) {
    return platform_active()->clipboard_generation();
}

void platform_install(const platform_ops *ops) {
    g_active.store(ops ? ops : platform_inert_ops(), std::memory_order_release);
}

namespace {

const platform_ops *open_inert(char *, size_t) {
    return platform_inert_ops();
}

// The backends by name, each with the call that opens it (or says why it cannot be had).
const struct {
    const char *name;
    const platform_ops *(*open)(char *err, size_t err_size);
} k_backends[] = {
    {"inert", open_inert},         {"x11", platform_x11_ops}, {"wayland", platform_wayland_ops},
    {"gnome", platform_gnome_ops}, {"kde", platform_kde_ops},
};

} // namespace

int platform_select(const char *name, char *err, size_t err_size) {
    for (const auto &b : k_backends) {
        if (strcmp(name, b.name) != 0) continue;
        const platform_ops *ops = b.open(err, err_size);
        if (!ops) return 0;
        platform_install(ops);
        return 1;
    }
    snprintf(err, err_size, "unknown backend: %s", name);
    return 0;
}

void platform_describe(char *typing, size_t typing_size, char *focus, size_t focus_size) {
    if (typing_size) typing[0] = '\0';
    if (focus_size) focus[0] = '\0';
    if (strcmp(platform_active()->name, "gnome") == 0)
        gnome_backend_describe(typing, typing_size, focus, focus_size);
    else if (strcmp(platform_active()->name, "kde") == 0)
        kde_backend_describe(typing, typing_size, focus, focus_size);
}

extern "C" {

// NULL pointers are answered here, once for every backend.
QV_API uint64_t thread_launch(uint64_t *handle_out, void *(*body)(void *), void *body_arg) {
    if (!body) return 0;
    return platform_active()->thread_launch(handle_out, body, body_arg);
}
QV_API int thread_join(uint64_t handle) {
    return platform_active()->thread_join(handle);
}
QV_API int thread_sleep_ms(int ms) {
    return platform_active()->thread_sleep_ms(ms);
}
QV_API uint64_t now_millis(void) {
    return platform_active()->now_millis();
}
QV_API void now_local(struct tm *local_tm, time_t *epoch_out) {
    if (!local_tm) {
        struct tm unused;
        platform_active()->now_local(&unused, epoch_out);
        return;
    }
    platform_active()->now_local(local_tm, epoch_out);
}
QV_API int type_text_utf8(const char *text, int dry_run) {
    if (!text) return TYPE_FAILED;
    return platform_active()->type_text_utf8(text, dry_run);
}
QV_API char *get_clipboard_text_utf8(char *dest, int capacity) {
    if (!dest || capacity <= 0) return nullptr;
    return platform_active()->get_clipboard_text_utf8(dest, capacity);
}
QV_API char *foreground_process_name(char *dest, int capacity) {
    if (!dest || capacity <= 0) return nullptr;
    return platform_active()->foreground_process_name(dest, capacity);
}
QV_API int hotkey_pressed_now(const char *hotkey) {
    if (!hotkey) return 0;
    return platform_active()->hotkey_pressed_now(hotkey);
}

} // extern "C"
