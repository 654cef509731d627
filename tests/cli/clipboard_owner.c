/* Test helper: owns the X CLIPBOARD selection with the text given, answering requests for
 * TARGETS, UTF8_STRING and STRING, until it loses the selection or is killed. Prints "ready" on
 * stdout once it owns the selection.
 *
 *   quavel_test_clipboard_owner TEXT
 */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <stdio.h>
#include <string.h>

/* One unmapped window serves as the selection's owner, and the text stays in argv, so each request
   is answered straight from there. After setup the loop takes one event at a time. The exit status
   is 2 for wrong arguments, 1 when setup fails and 0 once the selection is lost. */
int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: quavel_test_clipboard_owner TEXT\n");
        return 2;
    }
    const char *text = argv[1];
    Display *d = XOpenDisplay(NULL);
    if (!d) {
        fprintf(stderr, "cannot open display\n");
        return 1;
    }
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    Atom clip = XInternAtom(d, "CLIPBOARD", False);
    Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom targets = XInternAtom(d, "TARGETS", False);
    XSetSelectionOwner(d, clip, w, CurrentTime);
    /* XSetSelectionOwner returns no verdict, so ownership is read back; this round trip also means
       the server has handled the claim before "ready" appears. */
    if (XGetSelectionOwner(d, clip) != w) {
        fprintf(stderr, "cannot own the clipboard\n");
        return 1;
    }
    printf("ready\n");
    /* A piped stdout is block buffered, and the loop below would hold the line back. */
    fflush(stdout);
    for (;;) {
        XEvent e;
        XNextEvent(d, &e);
        if (e.type == SelectionClear) break;
        if (e.type != SelectionRequest) continue;
        XSelectionRequestEvent *r = &e.xselectionrequest;
        XSelectionEvent ev;
        memset(&ev, 0, sizeof ev);
        ev.type = SelectionNotify;
        ev.display = r->display;
        ev.requestor = r->requestor;
        ev.selection = r->selection;
        ev.target = r->target;
        ev.time = r->time;
        /* Obsolete requestors may name no property; the target atom then serves as its name. */
        Atom prop = r->property != None ? r->property : r->target;
        /* None stays for unsupported targets, telling the requestor it was refused. */
        ev.property = None;
        if (r->target == targets) {
            Atom list[3] = {targets, utf8, XA_STRING};
            /* Format 32 data is passed as C longs, which Atom matches; 3 counts items, not bytes. */
            XChangeProperty(d, r->requestor, prop, XA_ATOM, 32, PropModeReplace,
                            (unsigned char *)list, 3);
            ev.property = prop;
        } else if (r->target == utf8 || r->target == XA_STRING) {
            /* The length excludes the terminating NUL. */
            XChangeProperty(d, r->requestor, prop, r->target, 8, PropModeReplace,
                            (const unsigned char *)text, (int)strlen(text));
            ev.property = prop;
        }
        XSendEvent(d, r->requestor, False, 0, (XEvent *)&ev);
        XFlush(d);
    }
    XCloseDisplay(d);
    return 0;
}
