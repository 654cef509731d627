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

#define BIND(lib, name, req)                                                                       \
    if (!bind(lib, g_api.name, #name, req)) return false

bool load_all(void) {
    void *x11 = open_lib("libX11.so.6");
    if (!x11) {
        snprintf(g_reason, sizeof g_reason, "backend x11: cannot load libX11.so.6");
        return false;
    }
    void *xtst = open_lib("libXtst.so.6");
    if (!xtst) {
        snprintf(g_reason, sizeof g_reason, "backend x11: cannot load libXtst.so.6");
        return false;
    }
    void *xfixes = open_lib("libXfixes.so.3");
    void *xres = open_lib("libXRes.so.1");
    BIND(x11, XOpenDisplay, true);
    BIND(x11, XCloseDisplay, true);
    BIND(x11, XCreateWindow, true);
    BIND(x11, XSelectInput, true);
    BIND(x11, XInternAtom, true);
    BIND(x11, XGetSelectionOwner, true);
    BIND(x11, XSetSelectionOwner, true);
    BIND(x11, XConvertSelection, true);
    BIND(x11, XGetWindowProperty, true);
    BIND(x11, XDeleteProperty, true);
    BIND(x11, XFree, true);
    BIND(x11, XPending, true);
    BIND(x11, XNextEvent, true);
    BIND(x11, XSync, true);
    BIND(x11, XFlush, true);
    BIND(x11, XGetInputFocus, true);
    BIND(x11, XQueryTree, true);
    BIND(x11, XQueryKeymap, true);
    BIND(x11, XGetKeyboardMapping, true);
    BIND(x11, XChangeKeyboardMapping, true);
    BIND(x11, XGetModifierMapping, true);
    BIND(x11, XFreeModifiermap, true);
    BIND(x11, XDisplayKeycodes, true);
    BIND(x11, XStringToKeysym, true);
    BIND(x11, XGrabKeyboard, true);
    BIND(x11, XUngrabKeyboard, true);
    BIND(x11, XGetClassHint, true);
    BIND(x11, XSetErrorHandler, true);
    BIND(x11, XkbQueryExtension, true);
    BIND(x11, XkbGetMap, true);
    BIND(x11, XkbFreeKeyboard, true);
    BIND(x11, XkbGetState, true);
    BIND(x11, XkbLockModifiers, true);
    BIND(x11, XkbLockGroup, true);
    BIND(x11, XkbGetControls, true);
    BIND(x11, XkbChangeMap, true);
    BIND(x11, XkbTranslateKeyCode, true);
    BIND(x11, XSetIOErrorExitHandler, false);
    BIND(xtst, XTestQueryExtension, true);
    BIND(xtst, XTestFakeKeyEvent, true);
    BIND(xfixes, XFixesQueryExtension, false);
    BIND(xfixes, XFixesQueryVersion, false);
    BIND(xfixes, XFixesSelectSelectionInput, false);
    if (!g_api.XFixesQueryVersion || !g_api.XFixesSelectSelectionInput)
        g_api.XFixesQueryExtension = nullptr;
    BIND(xres, XResQueryClientIds, false);
    BIND(xres, XResGetClientPid, false);
    BIND(xres, XResClientIdsDestroy, false);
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
