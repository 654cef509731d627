// The X11 table of operations: the POSIX services and the X11 hooks.
#include "platform/x11/x11_backend.h"

#include "platform/x11/x11_display.h"
#include "platform/x11/x11_hooks.h"

namespace {

const platform_ops k_x11 = {
    "x11",
    posix_thread_launch,
    posix_thread_join,
    posix_thread_sleep_ms,
    posix_now_millis,
    posix_now_local,
    x11_type_text,
    x11_clipboard_text,
    x11_foreground_process,
    x11_hotkey_down,
    x11_clipboard_generation,
};

} // namespace

const platform_ops *platform_x11_ops(char *err, size_t err_size) {
    return x11_conn_open(err, err_size) ? &k_x11 : nullptr;
}
