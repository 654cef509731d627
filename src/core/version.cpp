// The library's version, from the macros of the header it was built with.
#include "quavel.h"

#define QV_STR_(x) #x
#define QV_STR(x) QV_STR_(x)

extern "C" const char *qv_version(void) {
    return QV_STR(QUAVEL_VERSION_MAJOR) "." QV_STR(QUAVEL_VERSION_MINOR) "." QV_STR(
        QUAVEL_VERSION_PATCH);
}
