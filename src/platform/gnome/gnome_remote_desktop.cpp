/*
 * Opens a remote desktop session on mutter's service or on the portal, sends key events through it
 * and ends it. The route is kept for the whole process and copied into a session when it opens, so
 * later calls branch on the session's own copy. A non-empty path_ marks an open session: without
 * one, stop does nothing and key returns false. On the portal's route keys go through libei when
 * the portal gives a socket, and by D-Bus call otherwise.
 */
#include "platform/gnome/gnome_remote_desktop.h"

#include <atomic>

#include "platform/eis/eis_keyboard.h"
#include "platform/gdbus/gdbus_bus.h"

namespace {

// Bounds each D-Bus call, not a whole operation: opening on mutter's route with a clipboard makes
// three calls, so it can wait up to 15 seconds.
constexpr int k_call_timeout_ms = 5000;
constexpr int k_eis_timeout_ms = 3000;

std::atomic<rd_route> g_route{rd_route::mutter};

} // namespace

void rd_set_route(rd_route r) {
    g_route.store(r);
}

rd_route rd_current_route(void) {
    return g_route.load();
}

// The version itself is dropped: that the property can be read at all is the whole test.
bool rd_available(std::string *why) {
    GVariant *r =
        gdbus_call(MUTTER_RD_NAME, MUTTER_RD_PATH, "org.freedesktop.DBus.Properties", "Get",
                   g_variant_new("(ss)", MUTTER_RD_NAME, "Version"), "(v)", k_call_timeout_ms, why);
    if (!r) return false;
    g_variant_unref(r);
    return true;
}

// Defined here because the header only declares eis_keyboard, and destroying eis_ needs the
// complete type.
rd_session::rd_session() = default;

rd_session::~rd_session() {
    stop();
}

bool rd_session::open_mutter(std::string *why, const rd_clipboard_hooks *clip) {
    GVariant *r = gdbus_call(MUTTER_RD_NAME, MUTTER_RD_PATH, MUTTER_RD_NAME, "CreateSession",
                             nullptr, "(o)", k_call_timeout_ms, why);
    if (!r) return false;
    const char *path = nullptr;
    // The & in the format borrows the string from r, so it is copied into p before r is released.
    g_variant_get(r, "(&o)", &path);
    std::string p = path;
    g_variant_unref(r);
    if (clip) {
        gdbus_subscribe(MUTTER_RD_NAME, MUTTER_RD_SESSION, "SelectionOwnerChanged", p.c_str(),
                        clip->owner_changed, nullptr);
        gdbus_subscribe(MUTTER_RD_NAME, MUTTER_RD_SESSION, "SelectionTransfer", p.c_str(),
                        clip->transfer, nullptr);
    }
    r = gdbus_call(MUTTER_RD_NAME, p.c_str(), MUTTER_RD_SESSION, "Start", nullptr, nullptr,
                   k_call_timeout_ms, why);
    // From here r stands for the last call made, so one null test below covers both Start and
    // EnableClipboard.
    if (r && clip) {
        g_variant_unref(r);
        r = gdbus_call(MUTTER_RD_NAME, p.c_str(), MUTTER_RD_SESSION, "EnableClipboard",
                       g_variant_new("(a{sv})", nullptr), nullptr, k_call_timeout_ms, why);
    }
    // CreateSession has already succeeded, so the session is stopped again; passing no why keeps
    // the reason of the call that failed.
    if (!r) {
        gdbus_call(MUTTER_RD_NAME, p.c_str(), MUTTER_RD_SESSION, "Stop", nullptr, nullptr,
                   k_call_timeout_ms, nullptr);
        return false;
    }
    g_variant_unref(r);
    path_ = p;
    return true;
}

bool rd_session::open(std::string *why, const rd_clipboard_hooks *clip) {
    if (is_open()) return true;
    portal_ = rd_current_route() == rd_route::portal;
    bool ok;
    if (!portal_) {
        ok = open_mutter(why, clip);
    } else {
        int fd = -1;
        ok = portal_session_open(clip, &path_, &fd, why);
        // Without a socket (fd still -1) eis_ stays null, and key uses NotifyKeyboardKeysym
        // instead.
        if (ok && fd >= 0) {
            auto eis = std::make_unique<eis_keyboard>();
            std::string eis_why;
            if (!eis->open(fd, k_eis_timeout_ms, &eis_why)) {
                // The portal takes no other keys once it has given its socket.
                *why = "the remote desktop portal's EIS: " + eis_why;
                portal_session_close(path_);
                path_.clear();
                return false;
            }
            eis_ = std::move(eis);
        }
    }
    if (ok && clip) {
        // The current owner is announced before the last call's reply; its handler has run once
        // the dispatch thread has run what was queued after it.
        gdbus_run_on_dispatch([](void *) {}, nullptr);
    }
    return ok;
}

void rd_session::stop() {
    if (path_.empty()) return;
    if (portal_) {
        // Keys sent through libei may still be on their way, so they are waited for before the
        // connection and the session go.
        flush();
        eis_.reset();
        portal_session_close(path_);
    } else {
        GVariant *r = gdbus_call(MUTTER_RD_NAME, path_.c_str(), MUTTER_RD_SESSION, "Stop", nullptr,
                                 nullptr, k_call_timeout_ms, nullptr);
        if (r) g_variant_unref(r);
    }
    path_.clear();
}

// stop leaves path_ empty, so the swap hands other an empty path and its destructor has nothing to
// end.
void rd_session::adopt(rd_session &other) {
    stop();
    path_.swap(other.path_);
    portal_ = other.portal_;
    eis_ = std::move(other.eis_);
}

void rd_session::flush() {
    if (eis_) eis_->sync(k_eis_timeout_ms);
}

bool rd_session::key(uint32_t keysym, uint32_t keycode, bool down, std::string *why) {
    if (path_.empty()) return false;
    // Keycode 38 goes out as 30. One below 8 would wrap round in unsigned arithmetic, so it takes
    // the failure path, as a failed send does.
    if (eis_) {
        // evdev codes: XKB's less 8.
        if (keycode >= 8 && eis_->key(keycode - 8, down)) return true;
        if (why) *why = "the compositor's EIS connection ended";
        return false;
    }
    GVariant *r;
    if (portal_)
        r = portal_call("org.freedesktop.portal.RemoteDesktop", "NotifyKeyboardKeysym", path_,
                        g_variant_new("(a{sv}iu)", nullptr, (gint32)keysym, down ? 1u : 0u),
                        nullptr, why);
    else
        r = gdbus_call(MUTTER_RD_NAME, path_.c_str(), MUTTER_RD_SESSION, "NotifyKeyboardKeysym",
                       g_variant_new("(ub)", keysym, down), nullptr, k_call_timeout_ms, why);
    if (!r) return false;
    g_variant_unref(r);
    return true;
}

// Unlike key, this does not check for an open session: the caller must have one.
GVariant *rd_session::clipboard_call(const char *method, GVariant *args, const char *reply_type,
                                     std::string *why, GUnixFDList **fds_out) const {
    if (portal_)
        return portal_call("org.freedesktop.portal.Clipboard", method, path_, args, reply_type, why,
                           fds_out);
    return gdbus_call(MUTTER_RD_NAME, path_.c_str(), MUTTER_RD_SESSION, method, args, reply_type,
                      k_call_timeout_ms, why, nullptr, fds_out);
}
