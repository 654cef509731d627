// The table of X functions the backend calls (listed once, in x11_sym.h), reached through dlopen so
// that the library has no link-time dependency on X. The X headers are included for types and
// constants only. Internal to the backend.
#pragma once

#include <stddef.h>

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <xkbcommon/xkbcommon-compose.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

// One group of x11_sym.h as the loader found it.
struct x11_group {
    bool have;                // every function of the group was found
    const char *missing;      // else the first that was not
    const char *missing_from; // and its library, when that could not be opened at all
};

struct x11_api {
#define X11_LIB(lib, soname)
#define X11_GROUP(group, required)
#define X11_SYM(lib, name) decltype(&::name) name;
#define X11_ALSO(name)
#include "platform/x11/x11_sym.h"
#undef X11_SYM
#undef X11_GROUP
#define X11_GROUP(group, required) x11_group group;
#define X11_SYM(lib, name)
    struct {
#include "platform/x11/x11_sym.h"
    } groups;
#undef X11_ALSO
#undef X11_SYM
#undef X11_GROUP
#undef X11_LIB
};

// Loads the libraries once per process. Returns the table, or NULL with a reason in err (the
// first function of the required group that is missing, or its library).
const x11_api *x11_api_load(char *err, size_t err_size);
