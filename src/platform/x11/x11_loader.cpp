// The dlopen table, bound from the one list in x11_sym.h. Libraries are opened once and never
// closed: the table's pointers must stay valid for the life of the process, and unloading Xlib
// under a live connection is unsafe.
#include <dlfcn.h>
#include <stdio.h>

#include <mutex>

#include "platform/x11/x11_api.h"

namespace {

x11_api g_api;
bool g_loaded = false;
char g_reason[256];
std::mutex g_mu;

struct lib_handle {
    void *handle; // NULL: the library could not be opened
    const char *soname;
};

lib_handle open_lib(const char *soname) {
    return {dlopen(soname, RTLD_NOW | RTLD_LOCAL), soname};
}

// A function the group needs is missing: the group is not had, and the first missing is kept.
void lack(x11_group *group, const char *sym, const char *from) {
    if (!group->have) return;
    group->have = false;
    group->missing = sym;
    group->missing_from = from;
}

template <typename F> void bind(const lib_handle &lib, F &slot, const char *sym, x11_group *group) {
    slot = lib.handle ? reinterpret_cast<F>(dlsym(lib.handle, sym)) : nullptr;
    if (!slot) lack(group, sym, lib.handle ? nullptr : lib.soname);
}

bool load_all(void) {
    x11_group *group = nullptr;
    // Bind every function, group by group.
#define X11_LIB(lib, soname) const lib_handle lib = open_lib(soname);
#define X11_GROUP(name, required)                                                                  \
    group = &g_api.groups.name;                                                                    \
    group->have = true;
#define X11_SYM(lib, name) bind(lib, g_api.name, #name, group);
#define X11_ALSO(name)                                                                             \
    if (!g_api.name) lack(group, #name, nullptr);
#include "platform/x11/x11_sym.h"
#undef X11_ALSO
#undef X11_SYM
#undef X11_GROUP
#undef X11_LIB
    // A required group that is not had makes the backend unavailable; an optional one is left out
    // whole, so that no caller can use half of it (nor of a group it needs that is left out).
#define X11_LIB(lib, soname)
#define X11_GROUP(name, required)                                                                  \
    group = &g_api.groups.name;                                                                    \
    if ((required) && !group->have) {                                                              \
        if (group->missing_from)                                                                   \
            snprintf(g_reason, sizeof g_reason, "backend x11: cannot load %s",                     \
                     group->missing_from);                                                         \
        else                                                                                       \
            snprintf(g_reason, sizeof g_reason, "backend x11: %s not found", group->missing);      \
        return false;                                                                              \
    }
#define X11_SYM(lib, name)                                                                         \
    if (!group->have) g_api.name = nullptr;
#define X11_ALSO(name)                                                                             \
    if (!g_api.name) lack(group, #name, nullptr);
#include "platform/x11/x11_sym.h"
#undef X11_ALSO
#undef X11_SYM
#undef X11_GROUP
#undef X11_LIB
    return true;
}

} // namespace

const x11_api *x11_api_load(char *err, size_t err_size) {
    std::lock_guard<std::mutex> g(g_mu);
    if (!g_loaded) {
        if (!load_all()) {
            // A half-bound table must never be used; a later call tries again.
            g_api = x11_api{};
            snprintf(err, err_size, "%s", g_reason);
            return nullptr;
        }
        g_loaded = true;
    }
    return &g_api;
}
