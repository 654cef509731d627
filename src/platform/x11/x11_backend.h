// The X11 backend: libX11 and libXtst reached through dlopen, so the library has no link-time
// dependency on X. Internal to the library.
#pragma once

#include <stddef.h>

#include "platform/platform_ops.h"

// Opens the display named by DISPLAY (once per process; later calls reuse it) and returns the X11
// table, or NULL with a reason in err ("backend x11: cannot open display :5", ...).
const platform_ops *platform_x11_ops(char *err, size_t err_size);
