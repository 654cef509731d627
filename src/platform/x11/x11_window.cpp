// Naming the process that owns the active window.
//
// The window is the one with the input focus, where the keys go; the window manager's
// _NET_ACTIVE_WINDOW only when the focus is on no window of a client (none, PointerRoot, the root,
// or a frame of the window manager's around the active window). Window properties can be set by
// any client (another program can point _NET_ACTIVE_WINDOW or _NET_WM_PID elsewhere), so the
// process is first what the server itself knows of the window's own client (the X-Resource
// extension, for local clients); then _NET_WM_PID, walking up to the client's top-level window
// (the first with _NET_WM_PID or WM_CLASS). Its name is the file name of /proc/PID/exe, or
// /proc/PID/comm when exe cannot be read. A window without any process gives its WM_CLASS instance
// name, which toolkits take from the program's name.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "platform/process_name.h"
#include "platform/x11/x11_display.h"
#include "platform/x11/x11_hooks.h"

namespace {

// A 32-bit property's first value, or false.
bool card32_property(x11_conn *c, Window w, Atom prop, Atom type, unsigned long *out) {
    Atom got;
    int format;
    unsigned long items, after;
    unsigned char *data = nullptr;
    if (c->x->XGetWindowProperty(c->dpy, w, prop, 0, 1, False, type, &got, &format, &items, &after,
                                 &data) != Success)
        return false;
    bool ok = data && got == type && format == 32 && items == 1;
    if (ok) *out = *(unsigned long *)data;
    if (data) c->x->XFree(data);
    return ok;
}

// Whether a is w or one of its ancestors.
bool is_ancestor(x11_conn *c, Window a, Window w);

Window active_window(x11_conn *c) {
    Window focus = None;
    int revert;
    c->x->XGetInputFocus(c->dpy, &focus, &revert);
    unsigned long active = 0;
    if (!card32_property(c, c->root, c->net_active_window, XA_WINDOW, &active)) active = 0;
    bool client_focus = focus != None && focus != PointerRoot && focus != c->root;
    if (client_focus && !(active && focus != active && is_ancestor(c, focus, (Window)active)))
        return focus;
    return (Window)active;
}

// WM_CLASS of w (instance and class names, either may be NULL), or false when it has none.
bool class_hint(x11_conn *c, Window w, std::string *instance, std::string *cls) {
    XClassHint hint{};
    if (!c->x->XGetClassHint(c->dpy, w, &hint)) return false;
    if (instance && hint.res_name) *instance = hint.res_name;
    if (cls && hint.res_class) *cls = hint.res_class;
    if (hint.res_name) c->x->XFree(hint.res_name);
    if (hint.res_class) c->x->XFree(hint.res_class);
    return true;
}

// The window w is a child of, or None (the root's, or a window that went away).
Window parent_window(x11_conn *c, Window w) {
    Window root_ret, parent = None, *kids = nullptr;
    unsigned nkids = 0;
    if (!c->x->XQueryTree(c->dpy, w, &root_ret, &parent, &kids, &nkids)) return None;
    if (kids) c->x->XFree(kids);
    return parent;
}

bool is_ancestor(x11_conn *c, Window a, Window w) {
    for (Window cur = w; cur && cur != c->root; cur = parent_window(c, cur))
        if (cur == a) return true;
    return false;
}

// The pid of the client that made w, as the server knows it (0: unknown, or no X-Resource).
long client_pid(x11_conn *c, Window w) {
    if (!c->x->XResQueryClientIds || !w) return 0;
    XResClientIdSpec client{w, XRES_CLIENT_ID_PID_MASK};
    long n = 0, pid = 0;
    XResClientIdValue *ids = nullptr;
    if (c->x->XResQueryClientIds(c->dpy, 1, &client, &n, &ids) == Success) {
        for (long i = 0; i < n && pid <= 0; i++)
            pid = c->x->XResGetClientPid(&ids[i]);
        c->x->XResClientIdsDestroy(n, ids);
    }
    return pid > 0 ? pid : 0;
}

struct window_owner {
    long pid;            // 0 when unknown
    std::string wm_name; // WM_CLASS instance name, may be empty
};

window_owner owner_of(x11_conn *c, Window w) {
    window_owner o{client_pid(c, w), {}};
    Window top = None;
    for (Window cur = w; cur && cur != c->root; cur = parent_window(c, cur)) {
        unsigned long pid = 0;
        if (!o.pid && card32_property(c, cur, c->net_wm_pid, XA_CARDINAL, &pid) && pid) {
            o.pid = (long)pid;
            return o;
        }
        if (class_hint(c, cur, &o.wm_name, nullptr)) {
            top = cur;
            break;
        }
    }
    // w embedded from another client into the top-level window: the top-level's client.
    if (!o.pid && top) o.pid = client_pid(c, top);
    return o;
}

} // namespace

char *x11_foreground_process(char *dest, int capacity) {
    if (!dest || capacity < 2) return nullptr;
    dest[0] = '\0';
    window_owner o;
    {
        X11_LOCKED;
        x11_conn *c = x11_conn_live();
        if (!c) return nullptr;
        Window w = active_window(c);
        if (!w) return nullptr;
        o = owner_of(c, w);
        x11_take_error(); // a window that vanished meanwhile just leaves the name unknown
    }
    std::string name = o.pid ? process_file_name(o.pid) : std::string();
    if (name.empty()) name = o.wm_name;
    return name_copy_out(name, dest, capacity);
}

char *x11_foreground_class(char *dest, int capacity) {
    if (!dest || capacity < 2) return nullptr;
    dest[0] = '\0';
    std::string cls;
    {
        X11_LOCKED;
        x11_conn *c = x11_conn_live();
        if (!c) return nullptr;
        // The first window up from the active one that has a class: the client's top level.
        for (Window cur = active_window(c); cur && cur != c->root; cur = parent_window(c, cur))
            if (class_hint(c, cur, nullptr, &cls)) break;
        x11_take_error();
    }
    if (cls.empty() || (size_t)capacity <= cls.size()) return nullptr;
    memcpy(dest, cls.c_str(), cls.size() + 1);
    return dest;
}
