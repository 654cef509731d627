/* Owns the X CLIPBOARD selection with a text and serves it (TARGETS, UTF8_STRING, STRING) until
 * it loses the selection or is ended. Prints "ready" once it owns the selection; with --log also
 * one "served N" line per conversion, so a caller can count how often it was asked. Used by the
 * command's tests and by the idle benchmark.
 *
 *   quavel_clipboard_owner [--log] TEXT
 *   quavel_clipboard_owner [--log] --bytes N   (N bytes of lines that end in no trigger)
 */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static char *filler(size_t n) {
    char *text = malloc(n + 1);
    if (!text) return NULL;
    size_t len = 0;
    for (int line = 0; len < n; line++) {
        char buf[96];
        int k = snprintf(buf, sizeof buf, "copied line %d: nothing here ends in a trigger\n", line);
        size_t take = (size_t)k < n - len ? (size_t)k : n - len;
        memcpy(text + len, buf, take);
        len += take;
    }
    text[n] = '\0';
    return text;
}

int main(int argc, char **argv) {
    int log = 0, arg = 1;
    if (arg < argc && strcmp(argv[arg], "--log") == 0) log = 1, arg++;
    const char *text = NULL;
    char *made = NULL;
    if (arg + 2 == argc && strcmp(argv[arg], "--bytes") == 0)
        text = made = filler(strtoul(argv[arg + 1], NULL, 10));
    else if (arg + 1 == argc)
        text = argv[arg];
    if (!text) {
        fprintf(stderr, "usage: %s [--log] TEXT | [--log] --bytes N\n", argv[0]);
        return 2;
    }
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
    if (XGetSelectionOwner(d, clip) != w) {
        fprintf(stderr, "cannot own the clipboard\n");
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    long served = 0;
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
        Atom prop = r->property != None ? r->property : r->target;
        ev.property = None;
        if (r->target == targets) {
            Atom list[3] = {targets, utf8, XA_STRING};
            XChangeProperty(d, r->requestor, prop, XA_ATOM, 32, PropModeReplace,
                            (unsigned char *)list, 3);
            ev.property = prop;
        } else if (r->target == utf8 || r->target == XA_STRING) {
            XChangeProperty(d, r->requestor, prop, r->target, 8, PropModeReplace,
                            (const unsigned char *)text, (int)strlen(text));
            ev.property = prop;
        }
        XSendEvent(d, r->requestor, False, 0, (XEvent *)&ev);
        XFlush(d);
        if (log) {
            printf("served %ld\n", ++served);
            fflush(stdout);
        }
    }
    XCloseDisplay(d);
    free(made);
    return 0;
}
