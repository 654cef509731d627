// The one list of the X libraries and functions the backend calls through dlopen. Included with
// X11_LIB(lib, soname, required) and X11_SYM(lib, function, required) defined: once to declare the
// table (x11_api.h), once to bind it (x11_loader.cpp). A library is opened before its functions are
// bound; a missing required library or function makes the backend unavailable, a missing optional
// one leaves its pointer NULL. No include guard: meant to be included more than once.

X11_LIB(x11, "libX11.so.6", true)
X11_LIB(xtst, "libXtst.so.6", true)
X11_LIB(xfixes, "libXfixes.so.3", false)
X11_LIB(xres, "libXRes.so.1", false)

// libX11.so.6: required.
X11_SYM(x11, XOpenDisplay, true)
X11_SYM(x11, XCloseDisplay, true)
X11_SYM(x11, XCreateWindow, true)
X11_SYM(x11, XSelectInput, true)
X11_SYM(x11, XInternAtom, true)
X11_SYM(x11, XGetSelectionOwner, true)
X11_SYM(x11, XSetSelectionOwner, true)
X11_SYM(x11, XConvertSelection, true)
X11_SYM(x11, XGetWindowProperty, true)
X11_SYM(x11, XDeleteProperty, true)
X11_SYM(x11, XFree, true)
X11_SYM(x11, XPending, true)
X11_SYM(x11, XNextEvent, true)
X11_SYM(x11, XSync, true)
X11_SYM(x11, XFlush, true)
X11_SYM(x11, XGetInputFocus, true)
X11_SYM(x11, XQueryTree, true)
X11_SYM(x11, XQueryKeymap, true)
X11_SYM(x11, XGetKeyboardMapping, true)
X11_SYM(x11, XChangeKeyboardMapping, true)
X11_SYM(x11, XGetModifierMapping, true)
X11_SYM(x11, XFreeModifiermap, true)
X11_SYM(x11, XDisplayKeycodes, true)
X11_SYM(x11, XStringToKeysym, true)
X11_SYM(x11, XGrabKeyboard, true)
X11_SYM(x11, XUngrabKeyboard, true)
X11_SYM(x11, XGetClassHint, true)
X11_SYM(x11, XSetErrorHandler, true)
X11_SYM(x11, XkbQueryExtension, true)
X11_SYM(x11, XkbGetMap, true)
X11_SYM(x11, XkbFreeKeyboard, true)
X11_SYM(x11, XkbGetState, true)
X11_SYM(x11, XkbLockModifiers, true)
X11_SYM(x11, XkbLockGroup, true)
X11_SYM(x11, XkbGetControls, true)
X11_SYM(x11, XkbChangeMap, true)
X11_SYM(x11, XkbTranslateKeyCode, true)
// libX11 1.7 and later: lets a lost connection be survived instead of ending the process.
X11_SYM(x11, XSetIOErrorExitHandler, false)
// libXtst.so.6: required.
X11_SYM(xtst, XTestQueryExtension, true)
X11_SYM(xtst, XTestFakeKeyEvent, true)
// libXfixes.so.3: optional (selection-owner events; without them every read converts).
X11_SYM(xfixes, XFixesQueryExtension, false)
X11_SYM(xfixes, XFixesQueryVersion, false)
X11_SYM(xfixes, XFixesSelectSelectionInput, false)
// libXRes.so.1: optional (the process of a window without _NET_WM_PID).
X11_SYM(xres, XResQueryClientIds, false)
X11_SYM(xres, XResGetClientPid, false)
X11_SYM(xres, XResClientIdsDestroy, false)
