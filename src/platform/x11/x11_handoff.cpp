// Handing the clipboard we serve to the clipboard manager when the worker stops.
//
// After a paste we serve the user's clipboard ourselves; an X selection ends with its owner's
// connection. The freedesktop clipboard manager convention keeps it: the manager owns
// CLIPBOARD_MANAGER, we convert that selection to SAVE_TARGETS with the list of our targets in a
// property of ours, the manager fetches each of them from us (one by one or through MULTIPLE,
// large ones by INCR), takes CLIPBOARD and then answers our conversion. We answer its requests
// while waiting, for X11_HANDOFF_WAIT_MS at most: this is the way out and must not hang. Without a
// manager, or when it does not take the clipboard, we keep CLIPBOARD and tell the user: a thread
// of ours answers its requests from then on, since the host may never call the backend again and
// an application pasting would wait for an answer in vain. The primary selection given back after
// a paste by Shift+Insert is served by it too (no manager keeps that one). It ends when neither is
// ours any more (the user copied or selected something), when the connection is gone, or with the
// process.
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/platform_ops.h"
#include "platform/x11/x11_hooks.h"
#include "platform/x11/x11_selection.h"
#include "platform/x11/x11_spare_keys.h"

#define X11_HANDOFF_WAIT_MS 2000

namespace {

bool is_save_notify(const XEvent *ev, void *arg) {
    const x11_conn *c = (const x11_conn *)arg;
    return ev->type == SelectionNotify && ev->xselection.requestor == c->win &&
           ev->xselection.selection == c->clipboard_manager &&
           ev->xselection.target == c->save_targets;
}

// Asks the manager to save our targets; true when it said it did within the bound.
bool save_with_manager(x11_conn *c) {
    const x11_api *x = c->x;
    std::vector<long> targets;
    for (const x11_value &v : x11_offer_values(c, c->clipboard))
        targets.push_back((long)v.target);
    x->XChangeProperty(c->dpy, c->win, c->save_prop, XA_ATOM, 32, PropModeReplace,
                       (const unsigned char *)targets.data(), (int)targets.size());
    x->XConvertSelection(c->dpy, c->clipboard_manager, c->save_targets, c->save_prop, c->win,
                         CurrentTime);
    uint64_t deadline = x11_now_ms() + X11_HANDOFF_WAIT_MS;
    XEvent ev;
    bool saved =
        x11_wait_event(c, deadline, is_save_notify, c, &ev) && ev.xselection.property != None;
    // The manager is to answer only once its transfers are done; one that answers early still
    // gets the rest, within the same bound.
    while (x11_conn_live() && x11_offer_sending() && x11_now_ms() < deadline)
        x11_wait_event(
            c, x11_now_ms() + 10, [](const XEvent *, void *) { return false; }, nullptr, nullptr);
    x->XDeleteProperty(c->dpy, c->win, c->save_prop);
    return saved;
}

// Answers requests for the clipboard we keep while no worker reads the connection.
struct clipboard_keeper {
    std::thread thread;
    std::atomic<bool> stop{false};
    std::atomic<bool> running{false};
    ~clipboard_keeper() {
        stop = true;
        if (thread.joinable()) thread.join();
    }
};
clipboard_keeper g_keeper;

// Whether a selection is still ours to serve; true when another thread holds the display (it reads
// the connection itself then).
bool still_ours(void) {
    std::unique_lock<std::mutex> g(x11_display_mutex(), std::try_to_lock);
    if (!g.owns_lock()) return true;
    return x11_conn_live() && x11_offering();
}

void keep_serving(void) {
    while (!g_keeper.stop && still_ours()) {
        int fd = x11_serve_queued();
        if (fd < 0) {
            posix_thread_sleep_ms(20);
            continue;
        }
        struct pollfd p = {fd, POLLIN, 0};
        poll(&p, 1, 100);
    }
    g_keeper.running = false;
}

void keeper_stop(void) {
    g_keeper.stop = true;
    if (g_keeper.thread.joinable()) g_keeper.thread.join();
}

// Caller holds the display mutex (the thread waits for it before its first answer).
void keeper_start(void) {
    static bool registered = false;
    if (g_keeper.running) return;
    if (g_keeper.thread.joinable()) g_keeper.thread.join();
    // Ended at exit ahead of the exit handlers registered before it (one may end the X server or
    // close what the connection needs), rather than with the library's statics.
    if (!registered) registered = atexit(keeper_stop) == 0;
    g_keeper.running = true;
    g_keeper.thread = std::thread(keep_serving);
}

} // namespace

void x11_clipboard_keep_serving(void) {
    if (x11_offering()) keeper_start();
}

void x11_clipboard_hand_off(char *warning, size_t warning_size) {
    if (warning_size) warning[0] = '\0';
    // A paste in progress on another thread ends first: its clipboard given back is what we hand.
    std::lock_guard<std::mutex> typing(x11_slots_mutex());
    X11_LOCKED;
    x11_conn *c = x11_conn_live();
    if (!c) return;
    // A copy the user made meanwhile is theirs: its SelectionClear empties our offer.
    x11_wait_event(c, 0, nullptr, nullptr, nullptr);
    bool clipboard = !x11_offer_values(c, c->clipboard).empty() &&
                     c->x->XGetSelectionOwner(c->dpy, c->clipboard) == c->win;
    bool manager = clipboard && c->x->XGetSelectionOwner(c->dpy, c->clipboard_manager) != None;
    bool saved = manager && save_with_manager(c);
    // What is still ours (a clipboard nobody took, the primary selection given back after a paste
    // by Shift+Insert, which no manager keeps) is served on.
    x11_wait_event(c, 0, nullptr, nullptr, nullptr);
    if (x11_offering()) keeper_start();
    if (!clipboard || saved) return;
    snprintf(warning, warning_size, "%s",
             manager ? "the clipboard manager did not take the clipboard quavel gave back after "
                       "a paste: it ends with the worker"
                     : "the clipboard quavel gave back after a paste ends with the worker: no "
                       "clipboard manager runs to keep it");
}
