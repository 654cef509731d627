// Inserting by paste, with the user's clipboard given back.
//
// Every target the clipboard's owner offers is fetched first, within X11_READ_MAX_MS; if any
// cannot be had whole in time, nothing is taken and the paste fails (the engine may type
// instead). Then CLIPBOARD is taken with the text (UTF8_STRING, text/plain;charset=utf-8, STRING,
// TEXT), and PRIMARY too for Shift+Insert (saved the same way), the paste keys are pressed, and
// once the application has fetched the text (our answer to its request is the signal) or
// X11_PASTE_WAIT_MS have passed, the saved values are offered again, under a new timestamp. This
// always happens before the call returns: a stop of the worker waits for it. If another client
// took a selection meanwhile (the user copied), its copy stands. A paste the application did not
// fetch from us (it ignores the keys, or another client took the selection before it asked)
// fails: the text did not go in, or not ours did.
#include <algorithm>
#include <vector>

#include <X11/keysym.h>

#include "platform/platform_ops.h"
#include "platform/x11/x11_hold.h"
#include "platform/x11/x11_hooks.h"
#include "platform/x11/x11_selection.h"
#include "platform/x11/x11_spare_keys.h"
#include "platform/x11/x11_typing.h"
#include "quavel.h"

// How long an application may take to ask for the pasted text, and how long more requests of the
// same paste (other targets, an INCR transfer) are served after the first.
#define X11_PASTE_WAIT_MS 1500
#define X11_PASTE_LINGER_MS 100
#define X11_PASTE_SEND_MS 5000
// The most of the user's clipboard kept, all targets together; a larger one is not taken.
#define X11_SAVE_MAX_BYTES (64u << 20)

namespace {

bool never(const XEvent *, void *) {
    return false;
}

// Reads events (answering requests) for up to ms milliseconds.
void serve_for(x11_conn *c, uint64_t ms) {
    x11_wait_event(c, x11_now_ms() + ms, never, nullptr, nullptr);
}

// Targets that are requests to the owner rather than values of the clipboard.
bool is_meta_target(x11_conn *c, Atom t) {
    static const char *const names[] = {"MULTIPLE",         "SAVE_TARGETS",    "DELETE",
                                        "INSERT_SELECTION", "INSERT_PROPERTY", "TIMESTAMP",
                                        "TARGETS"};
    if (t == c->targets || t == c->timestamp || t == None) return true;
    for (const char *n : names)
        if (c->x->XInternAtom(c->dpy, n, True) == t) return true;
    return false;
}

// The user's selection, every value it offers; false when it cannot be read whole by deadline.
bool save_selection(x11_conn *c, Atom selection, uint64_t deadline, std::vector<x11_value> *saved) {
    Window owner = c->x->XGetSelectionOwner(c->dpy, selection);
    if (owner == None) return true;
    if (owner == c->win) {
        // Ours already: the selection given back after an earlier paste.
        *saved = x11_offer_values(c, selection);
        return true;
    }
    x11_value list;
    bool refused = false;
    x11_fetch r =
        x11_selection_fetch(c, selection, c->targets, 1u << 16, deadline, &list, &refused);
    if (r == x11_fetch::timeout) return false;
    std::vector<Atom> targets;
    if (r == x11_fetch::data && list.type == XA_ATOM && list.format == 32) {
        const long *atoms = (const long *)list.bytes.data();
        for (unsigned long i = 0; i < list.items; i++)
            if (std::find(targets.begin(), targets.end(), (Atom)atoms[i]) == targets.end())
                targets.push_back((Atom)atoms[i]);
    } else {
        // An owner that does not list its targets: its text, as any reader would ask for it.
        targets = {c->utf8_string, c->string};
    }
    size_t total = 0;
    for (Atom t : targets) {
        if (is_meta_target(c, t)) continue;
        x11_value v;
        refused = false;
        r = x11_selection_fetch(c, selection, t, X11_SAVE_MAX_BYTES - total, deadline, &v,
                                &refused);
        if (r == x11_fetch::timeout || v.cut) return false;
        if (r != x11_fetch::data || v.type == None) continue;
        total += v.bytes.size();
        saved->push_back(std::move(v));
    }
    // A copy made while we read belongs to someone else now; what we read may be half of it.
    return c->x->XGetSelectionOwner(c->dpy, selection) == owner;
}

std::vector<KeySym> chord(int keys) {
    switch (keys) {
    case PASTE_KEYS_CTRL_SHIFT_V:
        return {XK_Control_L, XK_Shift_L, XK_v};
    case PASTE_KEYS_SHIFT_INSERT:
        return {XK_Shift_L, XK_Insert};
    default:
        return {XK_Control_L, XK_v};
    }
}

// The focused window, for telling the application's requests from other clients' (None when the
// focus follows the pointer, or is nowhere).
Window focused_window(x11_conn *c) {
    Window w = None;
    int revert = 0;
    c->x->XGetInputFocus(c->dpy, &w, &revert);
    return w == PointerRoot || w == c->root ? None : w;
}

// Waits for the application to fetch the text from one of sels, then serves what else it asks for
// a little longer. false when it fetched none: it does not paste on these keys, or another client
// took the selections first and answered it in our place. Only the focused application's requests
// count (focus: a window of its, None when unknown): a clipboard manager fetches every new copy.
bool await_fetch(x11_conn *c, const std::vector<Atom> &sels, Window focus) {
    auto fetched = [&] {
        for (Atom s : sels)
            if (x11_offer_answered(c, s, focus) > 0) return true;
        return false;
    };
    auto offered = [&] {
        for (Atom s : sels)
            if (!x11_offer_values(c, s).empty()) return true;
        return false;
    };
    uint64_t until = x11_now_ms() + X11_PASTE_WAIT_MS;
    // A stopping worker gives the clipboard back at once.
    while (x11_conn_live() && !fetched() && offered() && x11_now_ms() < until && !x11_interrupted())
        serve_for(c, 10);
    if (!fetched()) return false;
    serve_for(c, X11_PASTE_LINGER_MS);
    for (uint64_t end = x11_now_ms() + X11_PASTE_SEND_MS;
         x11_conn_live() && x11_offer_sending() && x11_now_ms() < end;)
        serve_for(c, 10);
    return true;
}

void give_back(x11_conn *c, Atom selection, std::vector<x11_value> saved) {
    if (!x11_conn_live()) return;
    if (c->x->XGetSelectionOwner(c->dpy, selection) != c->win) {
        x11_offer_set(c, selection, {}, CurrentTime);
        return;
    }
    Time t = x11_server_time(c);
    if (saved.empty()) {
        x11_offer_set(c, selection, {}, CurrentTime);
        c->x->XSetSelectionOwner(c->dpy, selection, None, t);
    } else {
        x11_offer_set(c, selection, std::move(saved), t);
        // A new timestamp, so that clients that cached the pasted text ask again.
        c->x->XSetSelectionOwner(c->dpy, selection, c->win, t);
    }
    c->x->XFlush(c->dpy);
}

} // namespace

int x11_paste_text(const char *text, int keys, int dry_run) {
    if (dry_run) return TYPE_SKIPPED;
    if (!text || !text[0]) return 0;
    std::lock_guard<std::mutex> typing(x11_slots_mutex());
    // The worker is stopping: nothing is put on the clipboard nor pasted.
    if (x11_interrupted()) return TYPE_FAILED;
    std::unique_lock<std::mutex> display(x11_display_mutex());
    x11_conn *c = x11_conn_live();
    if (!c) return TYPE_FAILED;
    // A paste is a conversation with other clients (the clipboard's owner, the application): a
    // server grab holding the user's input back would stall it. The input held for a replacement
    // waits in a keyboard grab instead, so that keys typed meanwhile land behind the pasted text,
    // not in front of the paste keys.
    bool kept = x11_hold_to_keyboard(c);
    x11_wait_event(c, 0, nullptr, nullptr, nullptr);
    // Shift+Insert pastes the primary selection in terminals of the X tradition (xterm, urxvt) and
    // the clipboard in toolkits' applications: both carry the text then.
    std::vector<Atom> sels{c->clipboard};
    if (keys == PASTE_KEYS_SHIFT_INSERT) sels.push_back(XA_PRIMARY);
    std::vector<std::vector<x11_value>> saved(sels.size());
    uint64_t deadline = x11_now_ms() + X11_READ_MAX_MS;
    for (size_t i = 0; i < sels.size(); i++) {
        if (!save_selection(c, sels[i], deadline, &saved[i])) {
            if (kept) x11_hold_to_server(c);
            return TYPE_FAILED;
        }
    }
    Time t = x11_server_time(c);
    bool owned = true;
    for (Atom s : sels) {
        x11_offer_set(c, s, x11_text_values(c, text), t);
        c->x->XSetSelectionOwner(c->dpy, s, c->win, t);
        owned = owned && c->x->XGetSelectionOwner(c->dpy, s) == c->win;
    }
    int r = TYPE_FAILED;
    if (owned) {
        // Our paste keys would go to our own keyboard grab: the server holds the input for them.
        if (kept) x11_hold_to_server(c);
        Window focus = focused_window(c);
        r = x11_press_chord(c, chord(keys), &display);
        if (kept) kept = x11_hold_to_keyboard(c);
        // Only a paste the application fetched from us put the text in.
        if (r == 0 && !await_fetch(c, sels, focus)) r = TYPE_FAILED;
    }
    for (size_t i = 0; i < sels.size(); i++)
        give_back(c, sels[i], std::move(saved[i]));
    // Held again as the caller left it; what was typed meanwhile goes on when the hold ends.
    if (kept) x11_hold_to_server(c);
    return x11_conn_live() ? r : TYPE_FAILED;
}
