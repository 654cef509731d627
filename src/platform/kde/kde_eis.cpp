// Typing through KWin's EIS (KWin 6.1 and later): one D-Bus call hands quavel a socket to KWin's
// emulated input server, which libei speaks; KWin asks no consent and needs no grant file for it.
// The device KWin gives is a keyboard with KWin's own keymap (the user's), so keys are the same
// evdev codes fake input sends. Built where libei is (Debian 13); elsewhere every call says the
// route is missing, and typing takes fake input.
#include <stdio.h>

#include <mutex>
#include <string>

#include "platform/kde/kde_module_hooks.h"

#ifdef QV_HAVE_LIBEI

#include <poll.h>

#include <libei.h>

#include "platform/gdbus/gdbus_bus.h"

namespace {

constexpr int k_timeout_ms = 3000;
// KWin's capability bit for a keyboard in connectToEIS.
constexpr int k_keyboard = 1;

std::mutex g_mu;
ei *g_ei;
ei_device *g_keyboard;
bool g_resumed, g_dead;
uint32_t g_sequence;
struct ei_ping *g_waiting; // "struct": ei_ping is a function too
bool g_ponged;

void handle(ei_event *e) {
    ei_device *d = ei_event_get_device(e);
    switch (ei_event_get_type(e)) {
    case EI_EVENT_DISCONNECT:
        g_dead = true;
        break;
    case EI_EVENT_SEAT_ADDED:
        ei_seat_bind_capabilities(ei_event_get_seat(e), EI_DEVICE_CAP_KEYBOARD, nullptr);
        break;
    case EI_EVENT_DEVICE_ADDED:
        if (!g_keyboard && ei_device_has_capability(d, EI_DEVICE_CAP_KEYBOARD))
            g_keyboard = ei_device_ref(d);
        break;
    case EI_EVENT_DEVICE_REMOVED:
        if (d == g_keyboard) {
            ei_device_unref(g_keyboard);
            g_keyboard = nullptr;
            g_resumed = false;
        }
        break;
    case EI_EVENT_DEVICE_RESUMED:
        if (d == g_keyboard) {
            ei_device_start_emulating(g_keyboard, ++g_sequence);
            g_resumed = true;
        }
        break;
    case EI_EVENT_DEVICE_PAUSED:
        if (d == g_keyboard) g_resumed = false;
        break;
    case EI_EVENT_PONG:
        if (ei_event_pong_get_ping(e) == g_waiting) g_ponged = true;
        break;
    default:
        break;
    }
    ei_event_unref(e);
}

// Reads what KWin sent, waiting up to timeout_ms for something to come. Caller holds the mutex.
void pump(int timeout_ms) {
    pollfd p{ei_get_fd(g_ei), POLLIN, 0};
    if (poll(&p, 1, timeout_ms) > 0 && (p.revents & (POLLERR | POLLHUP))) g_dead = true;
    ei_dispatch(g_ei);
    while (ei_event *e = ei_get_event(g_ei))
        handle(e);
}

bool ready_locked(void) {
    return g_ei && !g_dead && g_keyboard && g_resumed;
}

} // namespace

bool kde_eis_open(std::string *why) {
    std::lock_guard<std::mutex> g(g_mu);
    if (g_ei && !g_dead) {
        // Opened before, the keyboard not given yet.
        for (int waited = 0; !ready_locked() && !g_dead && waited < k_timeout_ms; waited += 50)
            pump(50);
        if (!ready_locked()) *why = "KWin's EIS gave no keyboard";
        return ready_locked();
    }
    if (g_ei) ei_unref(g_ei); // KWin ended the connection: a new one
    if (g_keyboard) ei_device_unref(g_keyboard);
    g_ei = nullptr, g_keyboard = nullptr, g_resumed = g_dead = false;
    char bus_why[256];
    if (!gdbus_session(bus_why, sizeof bus_why)) {
        *why = bus_why;
        return false;
    }
    GUnixFDList *fds = nullptr;
    GVariant *r = gdbus_call(
        "org.kde.KWin", "/org/kde/KWin/EIS/RemoteDesktop", "org.kde.KWin.EIS.RemoteDesktop",
        "connectToEIS", g_variant_new("(i)", k_keyboard), "(hi)", k_timeout_ms, why, nullptr, &fds);
    if (!r) return false;
    gint32 handle = -1, cookie = 0;
    g_variant_get(r, "(hi)", &handle, &cookie);
    g_variant_unref(r);
    int fd = fds ? g_unix_fd_list_get(fds, handle, nullptr) : -1;
    if (fds) g_object_unref(fds);
    if (fd < 0) {
        *why = "KWin's EIS call gave no socket";
        return false;
    }
    g_ei = ei_new_sender(nullptr);
    ei_configure_name(g_ei, "quavel");
    if (ei_setup_backend_fd(g_ei, fd) != 0) {
        *why = "libei could not use KWin's EIS socket";
        g_dead = true;
        return false;
    }
    for (int waited = 0; !ready_locked() && !g_dead && waited < k_timeout_ms; waited += 50)
        pump(50);
    if (!ready_locked()) *why = "KWin's EIS gave no keyboard";
    return ready_locked();
}

bool kde_eis_ready(void) {
    std::lock_guard<std::mutex> g(g_mu);
    if (g_ei && !g_dead) pump(0);
    return ready_locked();
}

bool kde_eis_key(uint32_t evdev_code, bool down) {
    std::lock_guard<std::mutex> g(g_mu);
    pump(0);
    if (!ready_locked()) return false;
    ei_device_keyboard_key(g_keyboard, evdev_code, down);
    ei_device_frame(g_keyboard, ei_now(g_ei));
    return !g_dead;
}

bool kde_eis_sync(void) {
    std::lock_guard<std::mutex> g(g_mu);
    if (!ready_locked()) return false;
    g_waiting = ei_new_ping(g_ei);
    g_ponged = false;
    ei_ping(g_waiting);
    for (int waited = 0; !g_ponged && !g_dead && waited < k_timeout_ms; waited += 10)
        pump(10);
    ei_ping_unref(g_waiting);
    g_waiting = nullptr;
    return g_ponged;
}

#else

bool kde_eis_open(std::string *why) {
    *why = "this quavel was built without libei";
    return false;
}

bool kde_eis_ready(void) {
    return false;
}

bool kde_eis_key(uint32_t, bool) {
    return false;
}

bool kde_eis_sync(void) {
    return false;
}

#endif
