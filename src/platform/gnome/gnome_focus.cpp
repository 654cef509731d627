// The focused application. GNOME names the focused window to no ordinary client (the shell's
// introspection interface is closed to them): quavel's GNOME Shell extension exports it on the
// session bus, once the user has installed it (`quavel setup gnome`) and logged in again.
// Without it, the accessibility bus (AT-SPI) names the application whose frame is active, for the
// applications that take part in it (GTK ones; not terminals such as foot, nor Chromium without
// accessibility). Without either nothing names the application, and rules with application
// filters never fire.
#include <stdio.h>
#include <string.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/gdbus/gdbus_bus.h"
#include "platform/gnome/gnome_module_hooks.h"
#include "platform/process_name.h"

namespace {

#define FOCUS_NAME "org.quavel.Focus"
#define FOCUS_PATH "/org/quavel/Focus"
#define FOCUS_IFACE "org.quavel.Focus1"

// The shell answers from its main loop, which a loaded machine keeps busy.
constexpr int k_focus_timeout_ms = 3000;

struct focus {
    std::string wm_class, app_id;
    long pid = 0;
};

bool ask_extension(focus *out) {
    GVariant *r = gdbus_call(FOCUS_NAME, FOCUS_PATH, FOCUS_IFACE, "Get", nullptr, "(ssu)",
                             k_focus_timeout_ms, nullptr);
    if (!r) return false;
    const char *cls = nullptr, *app = nullptr;
    guint32 pid = 0;
    g_variant_get(r, "(&s&su)", &cls, &app, &pid);
    out->wm_class = cls;
    out->app_id = app;
    // The shell's application ids are desktop file names.
    const std::string suffix = ".desktop";
    if (out->app_id.size() > suffix.size() &&
        out->app_id.compare(out->app_id.size() - suffix.size(), suffix.size(), suffix) == 0)
        out->app_id.resize(out->app_id.size() - suffix.size());
    out->pid = (long)pid;
    g_variant_unref(r);
    return true;
}

#define A11Y_REGISTRY "org.a11y.atspi.Registry"
#define A11Y_ACCESSIBLE "org.a11y.atspi.Accessible"
constexpr int k_a11y_timeout_ms = 500;
constexpr guint32 k_state_active = 1u << 1; // ATSPI_STATE_ACTIVE, in the first word

// The accessibility bus (reached through the session bus's org.a11y.Bus, never started here), or
// NULL when it does not run.
GDBusConnection *a11y_bus(void) {
    static std::mutex mu;
    static GDBusConnection *bus;
    std::lock_guard<std::mutex> g(mu);
    if (bus && !g_dbus_connection_is_closed(bus)) return bus;
    if (bus) g_object_unref(bus);
    bus = nullptr;
    GVariant *r = gdbus_call("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
                             "(s)", k_a11y_timeout_ms, nullptr);
    if (!r) return nullptr;
    const char *address = nullptr;
    g_variant_get(r, "(&s)", &address);
    bus = gdbus_connect(address);
    g_variant_unref(r);
    return bus;
}

// The (bus name, path) children of an accessible.
std::vector<std::pair<std::string, std::string>> children(GDBusConnection *bus, const char *name,
                                                          const char *path) {
    std::vector<std::pair<std::string, std::string>> out;
    GVariant *r = gdbus_call_on(bus, name, path, A11Y_ACCESSIBLE, "GetChildren", nullptr, "(a(so))",
                                k_a11y_timeout_ms, nullptr);
    if (!r) return out;
    GVariantIter *it = nullptr;
    g_variant_get(r, "(a(so))", &it);
    const char *n, *p;
    while (g_variant_iter_next(it, "(&s&o)", &n, &p))
        out.emplace_back(n, p);
    g_variant_iter_free(it);
    g_variant_unref(r);
    return out;
}

bool is_active(GDBusConnection *bus, const std::string &name, const std::string &path) {
    GVariant *r = gdbus_call_on(bus, name.c_str(), path.c_str(), A11Y_ACCESSIBLE, "GetState",
                                nullptr, "(au)", k_a11y_timeout_ms, nullptr);
    if (!r) return false;
    GVariantIter *it = nullptr;
    g_variant_get(r, "(au)", &it);
    guint32 first = 0;
    bool got = g_variant_iter_next(it, "u", &first);
    g_variant_iter_free(it);
    g_variant_unref(r);
    return got && (first & k_state_active);
}

// The process of the application whose frame is active, or 0.
long ask_accessibility(void) {
    GDBusConnection *bus = a11y_bus();
    if (!bus) return 0;
    for (const auto &app : children(bus, A11Y_REGISTRY, "/org/a11y/atspi/accessible/root")) {
        for (const auto &frame : children(bus, app.first.c_str(), app.second.c_str())) {
            if (!is_active(bus, frame.first, frame.second)) continue;
            GVariant *r = gdbus_call_on(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                        "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                        g_variant_new("(s)", app.first.c_str()), "(u)",
                                        k_a11y_timeout_ms, nullptr);
            if (!r) return 0;
            guint32 pid = 0;
            g_variant_get(r, "(u)", &pid);
            g_variant_unref(r);
            return (long)pid;
        }
    }
    return 0;
}

} // namespace

char *gnome_foreground_process(char *dest, int capacity) {
    focus f;
    std::string name;
    if (ask_extension(&f)) {
        if (f.pid > 0) name = process_file_name(f.pid);
    } else if (long pid = ask_accessibility()) {
        name = process_file_name(pid);
    }
    return name_copy_out(name, dest, capacity);
}

// The extension's application id or WM class; through accessibility, the process name stands
// for it.
char *gnome_foreground_class(char *dest, int capacity) {
    focus f;
    std::string cls;
    if (ask_extension(&f))
        cls = f.app_id.empty() ? f.wm_class : f.app_id;
    else if (long pid = ask_accessibility())
        cls = process_file_name(pid);
    return name_copy_out(cls, dest, capacity);
}

void gnome_focus_source(char *dest, size_t size) {
    if (gdbus_name_has_owner(FOCUS_NAME))
        snprintf(dest, size, "the quavel GNOME Shell extension");
    else if (a11y_bus())
        snprintf(dest, size,
                 "accessibility (AT-SPI), for the applications that take part in it (GTK ones, "
                 "not terminals): `quavel setup gnome` installs the extension that names every "
                 "application (it runs from the next login)");
    else
        snprintf(dest, size,
                 "none: the quavel GNOME Shell extension is not running (`quavel setup gnome` "
                 "installs it; it runs from the next login), so rules for applications never "
                 "fire");
}
