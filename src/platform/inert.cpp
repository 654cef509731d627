// The inert hooks: nothing is typed, the clipboard and the foreground process read as absent, and
// the hotkey is never down. The default table of the library.
#include "platform/platform_ops.h"

namespace {

int inert_type(const char *, int) {
    return 0;
}

char *inert_text(char *dest, int capacity) {
    if (capacity > 1) dest[0] = '\0';
    return nullptr;
}

int inert_hotkey(const char *) {
    return 0;
}

uint64_t inert_generation(void) {
    return 0;
}

const platform_ops k_inert = {
    "inert",          posix_thread_launch, posix_thread_join, posix_thread_sleep_ms,
    posix_now_millis, posix_now_local,     inert_type,        inert_text,
    inert_text,       inert_hotkey,        inert_generation,
};

} // namespace

const platform_ops *platform_inert_ops(void) {
    return &k_inert;
}
