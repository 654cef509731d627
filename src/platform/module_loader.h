// Loading a backend's module (the one object linked to a desktop's libraries), so that the library
// itself loads on machines without them. Internal to the library.
#pragma once

#include <stddef.h>

// The modules' directory, relative to the library's own: private, as a plugin's is, in the build
// tree and under the install prefix alike.
#define PLATFORM_MODULE_DIR "quavel"

// The module's entry point named entry, from file looked for in PLATFORM_MODULE_DIR beside this
// library (where it is built and installed), then by its bare name through the dynamic loader's
// search path (or already loaded: a test program that links the static archive loads it first).
// NULL with a reason in err ("backend NAME: cannot load FILE: ..."). A module is never unloaded.
void *platform_module_entry(const char *backend, const char *file, const char *entry, char *err,
                            size_t err_size);
