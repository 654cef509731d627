// The GNOME backend (GNOME on Wayland): the library's side, which loads the GNOME module
// (libquavel-gnome.so, the one object linked to GIO) with dlopen, so the library has no link-time
// dependency on D-Bus. Internal to the library.
#pragma once

#include <stddef.h>

#include "platform/platform_ops.h"

// Loads the module, connects to the session bus and checks mutter's remote desktop service (once
// per process; later calls reuse it) and returns the GNOME table, or NULL with a reason in err.
const platform_ops *platform_gnome_ops(char *err, size_t err_size);

// What `status` says of the running backend: how keys are sent and what names the focused
// application (or why nothing does). "" before the backend was opened.
void gnome_backend_describe(char *typing, size_t typing_size, char *focus, size_t focus_size);
