// Setting the clipboard for a host (qv_clipboard_set): CLIPBOARD taken with the text's values,
// then served as the clipboard given back after a paste is, by a thread of ours whenever nothing
// else reads the connection, until another client takes it or the process ends.
#include <stdio.h>

#include "platform/x11/x11_hooks.h"
#include "platform/x11/x11_selection.h"
#include "platform/x11/x11_spare_keys.h"

int x11_clipboard_set(const char *text, char *err, size_t err_size) {
    // A paste under way on another thread gives the user's clipboard back first; this text then
    // stands rather than being replaced by that give-back.
    std::lock_guard<std::mutex> typing(x11_slots_mutex());
    X11_LOCKED;
    x11_conn *c = x11_conn_live();
    if (!c) {
        snprintf(err, err_size, "cannot set the clipboard: the X display is gone");
        return 0;
    }
    Time t = x11_server_time(c);
    x11_offer_set(c, c->clipboard, x11_text_values(c, text), t);
    c->x->XSetSelectionOwner(c->dpy, c->clipboard, c->win, t);
    if (c->x->XGetSelectionOwner(c->dpy, c->clipboard) != c->win) {
        x11_offer_set(c, c->clipboard, {}, CurrentTime);
        snprintf(err, err_size,
                 "cannot set the clipboard: the X server did not make quavel its "
                 "owner");
        return 0;
    }
    c->x->XFlush(c->dpy);
    x11_clipboard_keep_serving();
    return 1;
}

int x11_clipboard_owned(void) {
    X11_LOCKED;
    x11_conn *c = x11_conn_live();
    if (!c) return 0;
    // A copy another client made since is seen in its SelectionClear.
    x11_wait_event(c, 0, nullptr, nullptr, nullptr);
    return x11_offering() ? 1 : 0;
}
