// The libX11, libXtst, libXfixes and libXRes functions the backend calls, reached through dlopen so
// that the library has no link-time dependency on X. The X headers are included for types and
// constants only. Internal to the backend.
#pragma once

#include <stddef.h>

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>

#define QV_X11_FN(name) decltype(&::name) name

struct x11_api {
    // libX11.so.6: required.
    QV_X11_FN(XOpenDisplay);
    QV_X11_FN(XCloseDisplay);
    QV_X11_FN(XCreateWindow);
    QV_X11_FN(XSelectInput);
    QV_X11_FN(XInternAtom);
    QV_X11_FN(XGetSelectionOwner);
    QV_X11_FN(XSetSelectionOwner);
    QV_X11_FN(XConvertSelection);
    QV_X11_FN(XGetWindowProperty);
    QV_X11_FN(XDeleteProperty);
    QV_X11_FN(XFree);
    QV_X11_FN(XPending);
    QV_X11_FN(XNextEvent);
    QV_X11_FN(XSync);
    QV_X11_FN(XFlush);
    QV_X11_FN(XGetInputFocus);
    QV_X11_FN(XQueryTree);
    QV_X11_FN(XQueryKeymap);
    QV_X11_FN(XGetKeyboardMapping);
    QV_X11_FN(XChangeKeyboardMapping);
    QV_X11_FN(XGetModifierMapping);
    QV_X11_FN(XFreeModifiermap);
    QV_X11_FN(XDisplayKeycodes);
    QV_X11_FN(XStringToKeysym);
    QV_X11_FN(XGrabKeyboard);
    QV_X11_FN(XUngrabKeyboard);
    QV_X11_FN(XGetClassHint);
    QV_X11_FN(XSetErrorHandler);
    QV_X11_FN(XkbQueryExtension);
    QV_X11_FN(XkbGetMap);
    QV_X11_FN(XkbFreeKeyboard);
    QV_X11_FN(XkbGetState);
    QV_X11_FN(XkbLockModifiers);
    QV_X11_FN(XkbLockGroup);
    QV_X11_FN(XkbGetControls);
    QV_X11_FN(XkbChangeMap);
    QV_X11_FN(XkbTranslateKeyCode);
    // libX11 1.7 and later: lets a lost connection be survived instead of ending the process.
    QV_X11_FN(XSetIOErrorExitHandler);
    // libXtst.so.6: required.
    QV_X11_FN(XTestQueryExtension);
    QV_X11_FN(XTestFakeKeyEvent);
    // libXfixes.so.3: optional (selection-owner events; without them every read converts).
    QV_X11_FN(XFixesQueryExtension);
    QV_X11_FN(XFixesQueryVersion);
    QV_X11_FN(XFixesSelectSelectionInput);
    // libXRes.so.1: optional (the process of a window without _NET_WM_PID).
    QV_X11_FN(XResQueryClientIds);
    QV_X11_FN(XResGetClientPid);
    QV_X11_FN(XResClientIdsDestroy);
};

#undef QV_X11_FN

// Loads the libraries once per process. Returns the table, or NULL with a reason in err.
const x11_api *x11_api_load(char *err, size_t err_size);
