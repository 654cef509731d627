// The record of the library's own key events (see x11_own_keys.h).
#include "platform/x11/x11_own_keys.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "util/key_memory.h"

namespace {

struct own_key {
    unsigned kc;
    bool down;
    uint64_t at_ms;
};

std::mutex g_own_mu;
// Key memory: an undo types back the trigger as the user typed it, and a replacement the keys the
// user typed behind it; their keys are wiped as their records go. Room for a long text typed
// within the records' age (a press and a release a character, modifiers besides).
key_queue<own_key> &g_own = *new key_queue<own_key>(1u << 20);
std::atomic<bool> g_watching{false};
// A recorded event whose raw event never came (the server dropped a release of a key that was
// not down) must not make every later own key look like the user's: a match may skip a few.
constexpr size_t k_own_skip = 8;
constexpr uint64_t k_own_max_age_ms = 10000;
// The source's marker window and its capture property (x11_own_keys_capture); guarded by g_own_mu.
Window g_marker = None;
Atom g_capture = None;

} // namespace

bool x11_own_key_take(unsigned kc, bool down) {
    std::lock_guard<std::mutex> g(g_own_mu);
    uint64_t now = x11_now_ms();
    while (!g_own.empty() && now - g_own.front().at_ms > k_own_max_age_ms)
        g_own.pop();
    size_t n = std::min(g_own.size(), k_own_skip);
    for (size_t i = 0; i < n; i++) {
        if (g_own[i].kc == kc && g_own[i].down == down) {
            for (size_t j = 0; j <= i; j++)
                g_own.pop();
            return true;
        }
        // Only a release can have been dropped: a user's key that came between two of ours (a
        // release let through while a paste let the server go) must not take records of presses
        // still to come, which would make those keys look like the user's.
        if (g_own[i].down) break;
    }
    return false;
}

void x11_send_own_key(x11_conn *c, unsigned kc, bool down) {
    if (g_watching.load(std::memory_order_relaxed)) {
        std::lock_guard<std::mutex> g(g_own_mu);
        g_own.push(own_key{kc, down, x11_now_ms()});
    }
    c->x->XTestFakeKeyEvent(c->dpy, kc, down, CurrentTime);
}

void x11_send_user_key(x11_conn *c, unsigned kc, bool down) {
    c->x->XTestFakeKeyEvent(c->dpy, kc, down, CurrentTime);
}

void x11_own_keys_watch(bool on, Window marker, Atom capture) {
    std::lock_guard<std::mutex> g(g_own_mu);
    g_own.clear();
    g_marker = on ? marker : None;
    g_capture = on ? capture : None;
    g_watching = on;
}

void x11_own_keys_capture(x11_conn *c, bool on) {
    Window marker;
    Atom capture;
    {
        std::lock_guard<std::mutex> g(g_own_mu);
        marker = g_marker;
        capture = g_capture;
    }
    if (marker == None) return;
    if (on) {
        unsigned char one = 1;
        c->x->XChangeProperty(c->dpy, marker, capture, XA_CARDINAL, 8, PropModeReplace, &one, 1);
    } else {
        c->x->XDeleteProperty(c->dpy, marker, capture);
    }
}

bool x11_own_keys_watched(void) {
    return g_watching.load(std::memory_order_relaxed);
}
