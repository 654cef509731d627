// A small X client for the end-to-end tests: maps a window, takes the input focus and appends the
// text of every key it receives to a file, looked up the way applications do (Xutf8LookupString
// through an input context, the mapping refreshed on MappingNotify). Return is recorded as a line
// feed. Prints "ready 0x<window>" on stdout once it has the focus.
//
//   qv_x11_client OUT_FILE [--net-wm-pid] [--wm-class NAME] [--slow] [--paste]
//
// --slow takes 2 ms over each key, like a busy application, so that keys queue up behind it.
// --paste makes Ctrl+V paste, as editors do: the CLIPBOARD's UTF8_STRING (INCR transfers too) is
// appended to the file instead of the key's text.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <locale.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

namespace {

// The CLIPBOARD as UTF8_STRING, fetched onto win's property QV_PASTE; empty when there is none.
std::string fetch_clipboard(Display *dpy, Window win) {
    Atom clipboard = XInternAtom(dpy, "CLIPBOARD", False);
    Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
    Atom prop = XInternAtom(dpy, "QV_PASTE", False);
    Atom incr = XInternAtom(dpy, "INCR", False);
    XConvertSelection(dpy, clipboard, utf8, prop, win, CurrentTime);
    XEvent ev;
    do
        XNextEvent(dpy, &ev);
    while (ev.type != SelectionNotify);
    if (ev.xselection.property == None) return {};
    std::string out;
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char *data = nullptr;
    XGetWindowProperty(dpy, win, prop, 0, 0x1fffffff, True, AnyPropertyType, &type, &format, &items,
                       &after, &data);
    bool chunks = type == incr;
    if (!chunks && data) out.assign((const char *)data, items);
    if (data) XFree(data);
    while (chunks) {
        do
            XNextEvent(dpy, &ev);
        while (ev.type != PropertyNotify || ev.xproperty.atom != prop ||
               ev.xproperty.state != PropertyNewValue);
        data = nullptr;
        XGetWindowProperty(dpy, win, prop, 0, 0x1fffffff, True, AnyPropertyType, &type, &format,
                           &items, &after, &data);
        if (data) out.append((const char *)data, items);
        if (data) XFree(data);
        chunks = items > 0;
    }
    return out;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: qv_x11_client OUT_FILE [--net-wm-pid] [--wm-class NAME]\n");
        return 2;
    }
    bool set_pid = false;
    const char *wm_class = nullptr;
    bool slow = false;
    bool paste = false;
    for (int i = 2; i < argc; i++) {
        if (strcmp(argv[i], "--net-wm-pid") == 0) set_pid = true;
        if (strcmp(argv[i], "--slow") == 0) slow = true;
        if (strcmp(argv[i], "--paste") == 0) paste = true;
        if (strcmp(argv[i], "--wm-class") == 0 && i + 1 < argc) wm_class = argv[++i];
    }
    int out = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    if (out < 0) return 1;
    if (!setlocale(LC_ALL, "C.UTF-8")) setlocale(LC_ALL, "");
    XSetLocaleModifiers("@im=none");
    Display *dpy = XOpenDisplay(nullptr);
    if (!dpy) return 1;
    Window win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 300, 100, 0, 0, 0);
    XSelectInput(dpy, win, KeyPressMask | StructureNotifyMask | PropertyChangeMask);
    if (set_pid) {
        unsigned long pid = (unsigned long)getpid();
        Atom a = XInternAtom(dpy, "_NET_WM_PID", False);
        XChangeProperty(dpy, win, a, XA_CARDINAL, 32, PropModeReplace, (unsigned char *)&pid, 1);
    }
    if (wm_class) {
        XClassHint hint = {(char *)wm_class, (char *)"QvClient"};
        XSetClassHint(dpy, win, &hint);
    }
    XMapWindow(dpy, win);
    XEvent ev;
    do
        XNextEvent(dpy, &ev);
    while (ev.type != MapNotify);
    XSetInputFocus(dpy, win, RevertToParent, CurrentTime);
    XSync(dpy, False);
    XIM im = XOpenIM(dpy, nullptr, nullptr, nullptr);
    XIC ic = im ? XCreateIC(im, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow,
                            win, XNFocusWindow, win, nullptr)
                : nullptr;
    if (!ic) {
        fprintf(stderr, "qv_x11_client: no input context\n");
        return 1;
    }
    // Keymap tracking set up before the first key, as toolkits do (GTK selects XKB's map
    // notifications when it opens the display). Left to Xlib, it starts at the first lookup: the
    // keymap is fetched, and the request for notifications then waits in the output buffer until
    // the queued keys are handled, so a keymap change made meanwhile never reaches this client.
    XKeysymToKeycode(dpy, XK_a);
    XSync(dpy, False);
    printf("ready 0x%lx\n", win);
    fflush(stdout);
    for (;;) {
        XNextEvent(dpy, &ev);
        if (ev.type == MappingNotify) {
            XRefreshKeyboardMapping(&ev.xmapping);
            continue;
        }
        if (ev.type != KeyPress || XFilterEvent(&ev, None)) continue;
        if (slow) usleep(2000);
        char buf[64];
        KeySym ks = NoSymbol;
        Status st;
        int n = Xutf8LookupString(ic, &ev.xkey, buf, sizeof buf, &ks, &st);
        if (paste && (ks == XK_v || ks == XK_V) && (ev.xkey.state & ControlMask)) {
            std::string text = fetch_clipboard(dpy, win);
            if (!text.empty() && write(out, text.data(), text.size()) != (ssize_t)text.size())
                return 1;
            continue;
        }
        if (ks == XK_Return) {
            buf[0] = '\n';
            n = 1;
        } else if (st != XLookupChars && st != XLookupBoth) {
            continue;
        }
        if (n > 0 && write(out, buf, (size_t)n) != n) return 1;
    }
}
