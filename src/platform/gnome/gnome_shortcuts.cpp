// The hotkey as the desktop portal's global shortcut (org.freedesktop.portal.GlobalShortcuts,
// GNOME 48 on), on the portal's route: the worker binds one shortcut with the user's keys as the
// preferred trigger (the desktop asks the user once, and may let them choose other keys) and
// counts its activations. Elsewhere (mutter's route, or no such portal) the hotkey is GNOME's
// custom shortcut running `quavel trigger`, and nothing is watched here.
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <string>

#include "platform/gdbus/gdbus_bus.h"
#include "platform/gnome/gnome_module_hooks.h"
#include "platform/gnome/gnome_remote_desktop.h"

namespace {

const char k_iface[] = "org.freedesktop.portal.GlobalShortcuts";
const char k_id[] = "expand";

std::mutex g_mu;
std::string g_session; // the bound session's handle, empty when nothing is watched
guint g_subscription;
std::atomic<int> g_presses{0};

struct activation_filter {
    std::string session;
};

void on_activated(GDBusConnection *, const char *, const char *, const char *, const char *,
                  GVariant *params, gpointer p) {
    auto *f = static_cast<activation_filter *>(p);
    const char *session = nullptr, *id = nullptr;
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(osta{sv})"))) return;
    g_variant_get(params, "(&o&st@a{sv})", &session, &id, nullptr, nullptr);
    if (f->session == session && strcmp(id, k_id) == 0) g_presses++;
}

// The user's keys in the form the portal's preferred_trigger takes ("CTRL+ALT+e").
std::string preferred_trigger(const char *hotkey) {
    std::string out, part;
    std::string h = hotkey ? hotkey : "";
    for (size_t at = 0; at <= h.size(); at++) {
        if (at < h.size() && h[at] != '+') {
            part += h[at];
            continue;
        }
        std::string lower;
        for (char c : part)
            lower += (char)((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
        const char *mod = lower == "ctrl" || lower == "control" ? "CTRL"
                          : lower == "alt"                      ? "ALT"
                          : lower == "shift"                    ? "SHIFT"
                          : lower == "super" || lower == "logo" ? "LOGO"
                                                                : nullptr;
        if (!out.empty()) out += "+";
        out += mod ? mod : part;
        part.clear();
    }
    return out;
}

} // namespace

int gnome_hotkey_watch(const char *hotkey, char *err, size_t err_size) {
    std::lock_guard<std::mutex> lk(g_mu);
    if (!g_session.empty() || rd_current_route() != rd_route::portal) return 1;
    std::string why;
    if (!portal_has_interface(k_iface, &why)) return 1; // the custom shortcut's way
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(sa{sv})"));
    GVariantBuilder opts;
    g_variant_builder_init(&opts, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&opts, "{sv}", "description",
                          g_variant_new_string("Expand the snippet of the copied text"));
    g_variant_builder_add(&opts, "{sv}", "preferred_trigger",
                          g_variant_new_string(preferred_trigger(hotkey).c_str()));
    g_variant_builder_add(&b, "(s@a{sv})", k_id, g_variant_builder_end(&opts));
    std::string session;
    if (!portal_shortcuts_bind(g_variant_builder_end(&b), &session, &why)) {
        snprintf(err, err_size, "backend gnome: the desktop's global shortcut: %s", why.c_str());
        return 0;
    }
    // Kept for as long as the process runs: a late signal may still read it.
    auto *filter = new activation_filter{session};
    g_subscription = gdbus_subscribe("org.freedesktop.portal.Desktop", k_iface, "Activated",
                                     "/org/freedesktop/portal/desktop", on_activated, filter);
    g_session = session;
    g_presses = 0;
    return 1;
}

int gnome_hotkey_presses(void) {
    return g_presses.exchange(0);
}

void gnome_hotkey_unwatch(void) {
    std::lock_guard<std::mutex> lk(g_mu);
    if (g_session.empty()) return;
    gdbus_unsubscribe(g_subscription);
    portal_session_close(g_session);
    g_session.clear();
}

bool gnome_hotkey_watched(void) {
    std::lock_guard<std::mutex> lk(g_mu);
    return !g_session.empty();
}
