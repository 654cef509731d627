// Owns the CLIPBOARD selection with a text of the given size and serves it until the selection is
// taken or the process is ended: the idle probe's "something has been copied" case. Prints one
// line per conversion it serves, so the caller can count how often the worker asked.
//
// Usage: quavel_clip_owner <bytes>   (DISPLAY names the server)
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <bytes>\n", argv[0]);
        return 2;
    }
    size_t n = strtoul(argv[1], nullptr, 10);
    Display *d = XOpenDisplay(nullptr);
    if (!d) {
        fprintf(stderr, "clip_owner: cannot open display\n");
        return 1;
    }
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    Atom clip = XInternAtom(d, "CLIPBOARD", False);
    Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom targets = XInternAtom(d, "TARGETS", False);
    std::string text;
    for (int line = 0; text.size() < n; line++)
        text += "copied line " + std::to_string(line) + ": nothing here ends in a trigger\n";
    text.resize(n);
    XSetSelectionOwner(d, clip, w, CurrentTime);
    if (XGetSelectionOwner(d, clip) != w) {
        fprintf(stderr, "clip_owner: could not take CLIPBOARD\n");
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    long served = 0;
    for (;;) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (ev.type == SelectionClear) break;
        if (ev.type != SelectionRequest) continue;
        const XSelectionRequestEvent *r = &ev.xselectionrequest;
        XSelectionEvent s{};
        s.type = SelectionNotify;
        s.display = d;
        s.requestor = r->requestor;
        s.selection = r->selection;
        s.target = r->target;
        s.time = r->time;
        s.property = r->property != None ? r->property : r->target;
        if (r->target == targets) {
            Atom list[2] = {targets, utf8};
            XChangeProperty(d, r->requestor, s.property, XA_ATOM, 32, PropModeReplace,
                            (const unsigned char *)list, 2);
        } else if (r->target == utf8 || r->target == XA_STRING) {
            XChangeProperty(d, r->requestor, s.property, r->target, 8, PropModeReplace,
                            (const unsigned char *)text.data(), (int)text.size());
        } else {
            s.property = None;
        }
        XSendEvent(d, r->requestor, False, 0, (XEvent *)&s);
        XFlush(d);
        printf("served %ld\n", ++served);
        fflush(stdout);
    }
    XCloseDisplay(d);
    return 0;
}
