#include "platform/gnome/gnome_remote_desktop.h"

#include "platform/gdbus/gdbus_bus.h"

namespace {

constexpr int k_call_timeout_ms = 5000;

} // namespace

bool rd_available(std::string *why) {
    GVariant *r =
        gdbus_call(MUTTER_RD_NAME, MUTTER_RD_PATH, "org.freedesktop.DBus.Properties", "Get",
                   g_variant_new("(ss)", MUTTER_RD_NAME, "Version"), "(v)", k_call_timeout_ms, why);
    if (!r) return false;
    g_variant_unref(r);
    return true;
}

bool rd_session::open(std::string *why) {
    if (is_open()) return true;
    GVariant *r = gdbus_call(MUTTER_RD_NAME, MUTTER_RD_PATH, MUTTER_RD_NAME, "CreateSession",
                             nullptr, "(o)", k_call_timeout_ms, why);
    if (!r) return false;
    const char *path = nullptr;
    g_variant_get(r, "(&o)", &path);
    std::string p = path;
    g_variant_unref(r);
    r = gdbus_call(MUTTER_RD_NAME, p.c_str(), MUTTER_RD_SESSION, "Start", nullptr, nullptr,
                   k_call_timeout_ms, why);
    if (!r) {
        gdbus_call(MUTTER_RD_NAME, p.c_str(), MUTTER_RD_SESSION, "Stop", nullptr, nullptr,
                   k_call_timeout_ms, nullptr);
        return false;
    }
    g_variant_unref(r);
    path_ = p;
    return true;
}

void rd_session::stop() {
    if (path_.empty()) return;
    GVariant *r = gdbus_call(MUTTER_RD_NAME, path_.c_str(), MUTTER_RD_SESSION, "Stop", nullptr,
                             nullptr, k_call_timeout_ms, nullptr);
    if (r) g_variant_unref(r);
    path_.clear();
}

bool rd_session::keysym(uint32_t keysym, bool down, std::string *why) {
    if (path_.empty()) return false;
    GVariant *r =
        gdbus_call(MUTTER_RD_NAME, path_.c_str(), MUTTER_RD_SESSION, "NotifyKeyboardKeysym",
                   g_variant_new("(ub)", keysym, down), nullptr, k_call_timeout_ms, why);
    if (!r) return false;
    g_variant_unref(r);
    return true;
}
