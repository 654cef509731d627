// Typing through KWin's EIS (KWin 6.1 and later): one D-Bus call hands quavel a socket to KWin's
// emulated input server, which libei speaks (eis_keyboard); KWin asks no consent and needs no
// grant file for it. The device KWin gives is a keyboard with KWin's own keymap (the user's), so
// keys are the same evdev codes fake input sends. Where quavel was built without libei every call
// says the route is missing, and typing takes fake input.
#include <mutex>
#include <string>

#include "platform/eis/eis_keyboard.h"
#include "platform/gdbus/gdbus_bus.h"
#include "platform/kde/kde_module_hooks.h"

namespace {

constexpr int k_timeout_ms = 3000;
// KWin's capability bit for a keyboard in connectToEIS.
constexpr int k_keyboard = 1;

std::mutex g_mu;
eis_keyboard g_eis;
bool g_opened; // a connection was made (it may have ended since)

} // namespace

bool kde_eis_open(std::string *why) {
    std::lock_guard<std::mutex> g(g_mu);
#ifndef QV_HAVE_LIBEI
    *why = "this quavel was built without libei";
    return false;
#endif
    if (g_opened && !g_eis.dead()) {
        // Opened before, the keyboard perhaps not given yet.
        if (g_eis.wait_ready(k_timeout_ms)) return true;
        *why = "KWin's EIS gave no keyboard";
        return false;
    }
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
    g_opened = true;
    std::string eis_why;
    if (g_eis.open(fd, k_timeout_ms, &eis_why)) return true;
    *why = "KWin's EIS: " + eis_why;
    return false;
}

bool kde_eis_ready(void) {
    std::lock_guard<std::mutex> g(g_mu);
    return g_opened && g_eis.ready();
}

bool kde_eis_key(uint32_t evdev_code, bool down) {
    std::lock_guard<std::mutex> g(g_mu);
    return g_opened && g_eis.key(evdev_code, down);
}

bool kde_eis_sync(void) {
    std::lock_guard<std::mutex> g(g_mu);
    return g_opened && g_eis.sync(k_timeout_ms);
}
