// Placeholder until the X11 backend lands: selecting it fails with a clear message.
#include "platform/x11/x11_backend.h"

#include <stdio.h>

const platform_ops *platform_x11_ops(char *err, size_t err_size) {
    snprintf(err, err_size, "backend x11: not available in this build");
    return nullptr;
}
