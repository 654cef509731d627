// The Wayland backend for wlroots compositors: the library's side, which loads the Wayland module
// (libquavel-wayland.so, the one object linked to libwayland-client and libxkbcommon) with dlopen,
// so the library has no link-time dependency on Wayland. Internal to the library.
#pragma once

#include <stddef.h>

#include "platform/platform_ops.h"

// Loads the module and connects to the compositor named by WAYLAND_DISPLAY (once per process;
// later calls reuse it) and returns the Wayland table, or NULL with a reason in err ("backend
// wayland: WAYLAND_DISPLAY is not set", "... does not offer virtual keyboards ...").
const platform_ops *platform_wayland_ops(char *err, size_t err_size);

// The module's table once the backend has been opened, else NULL: its hooks beyond the platform
// table's (the paste path's clipboard offer and give-back) for the tests.
const struct wayland_module *wayland_module_opened(void);
