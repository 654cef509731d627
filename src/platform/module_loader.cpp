// Loading a backend's module by name (see module_loader.h).
#include "platform/module_loader.h"

#include <dlfcn.h>
#include <stdio.h>

#include <string>

namespace {

// dladdr on a function of this library yields the path of the object that holds it, so
// "/opt/lib/libq.so" and "m.so" give "/opt/lib/quavel/m.so". The result is empty when that path is
// unknown or has no slash, and the caller then goes straight to the search path.
std::string beside_this_library(const char *file) {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void *>(&platform_module_entry), &info) || !info.dli_fname)
        return {};
    std::string path = info.dli_fname;
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    return path.substr(0, slash + 1) + PLATFORM_MODULE_DIR "/" + file;
}

} // namespace

void *platform_module_entry(const char *backend, const char *file, const char *entry, char *err,
                            size_t err_size) {
    void *lib = nullptr;
    std::string near = beside_this_library(file);
    if (!near.empty()) lib = dlopen(near.c_str(), RTLD_NOW | RTLD_LOCAL);
    // When both attempts fail, the reason reported below is the one from this second attempt.
    if (!lib) lib = dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        // dlerror clears its message as it returns it, so it is called once and the pointer kept.
        const char *why = dlerror();
        snprintf(err, err_size, "backend %s: cannot load %s: %s", backend, file,
                 why ? why : "not found");
        return nullptr;
    }
    void *sym = dlsym(lib, entry);
    if (!sym)
        snprintf(err, err_size, "backend %s: %s is not the module of this library", backend, file);
    return sym;
}
