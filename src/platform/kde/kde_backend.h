// The KDE Plasma (Wayland) backend: the library's side, which loads the KDE module
// (libquavel-kde.so) with dlopen, so the library has no link-time dependency on the desktop's
// libraries. Internal to the library.
#pragma once

#include <stddef.h>

#include "platform/platform_ops.h"

// Loads the module, connects to KWin (WAYLAND_DISPLAY) once per process, and returns the KDE
// table, or NULL with a reason in err (no grant for fake input, no KWin).
const platform_ops *platform_kde_ops(char *err, size_t err_size);
// What the backend says of itself for `status`: how keys are sent, what names the application.
void kde_backend_describe(char *typing, size_t typing_size, char *focus, size_t focus_size);
