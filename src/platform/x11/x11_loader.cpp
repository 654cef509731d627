// The dlopen table. Libraries are opened once and never closed: the table's pointers must stay
// valid for the life of the process, and unloading Xlib under a live connection is unsafe.
#include <dlfcn.h>
#include <stdio.h>

#include <mutex>

#include "platform/x11/x11_api.h"

namespace {

x11_api g_api;
bool g_loaded = false;
char g_reason[256];
std::mutex g_mu;

void *open_lib(const char *name) {
    return dlopen(name, RTLD_NOW | RTLD_LOCAL);
}

// Resolves one symbol; a missing required one makes the load fail with its name.
template <typename F> bool bind(void *lib, F &slot, const char *sym, bool required) {
    slot = lib ? reinterpret_cast<F>(dlsym(lib, sym)) : nullptr;
    if (!slot && required) {
        snprintf(g_reason, sizeof g_reason, "backend x11: %s not found", sym);
        return false;
    }
    return true;
}

bool load_all(void) {
#define X11_LIB(lib, soname, required)                                                             \
    void *lib = open_lib(soname);                                                                  \
    if (!lib && (required)) {                                                                      \
        snprintf(g_reason, sizeof g_reason, "backend x11: cannot load %s", soname);                \
        return false;                                                                              \
    }
#define X11_SYM(lib, name, required)                                                               \
    if (!bind(lib, g_api.name, #name, required)) return false;
#include "platform/x11/x11_sym.h"
#undef X11_SYM
#undef X11_LIB
    // Optional extensions are used whole or not at all.
    if (!g_api.XFixesQueryVersion || !g_api.XFixesSelectSelectionInput)
        g_api.XFixesQueryExtension = nullptr;
    if (!g_api.XResGetClientPid || !g_api.XResClientIdsDestroy) g_api.XResQueryClientIds = nullptr;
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
