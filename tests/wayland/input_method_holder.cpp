// Holds the seat's input method until killed, as an IME would: the Wayland backend's key input
// opened in a process of its own. Prints "ready" once it holds it. Used by the engine cases.
#include <dlfcn.h>
#include <stdio.h>
#include <unistd.h>

#include "platform/platform_ops.h"

int main() {
    // Loaded first, as the test programs do: the library's own lookup then finds it.
    if (!dlopen(QV_WAYLAND_MODULE, RTLD_NOW | RTLD_GLOBAL)) {
        fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    char err[256] = "";
    if (!platform_select("wayland", err, sizeof err) ||
        !platform_active()->keys_open(err, sizeof err)) {
        fprintf(stderr, "%s\n", err);
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    for (;;)
        pause();
}
