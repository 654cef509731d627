// The focused application. GNOME names the focused window to no ordinary client (the shell's
// introspection interface is closed to them): quavel's GNOME Shell extension exports it on the
// session bus, once the user has installed it (`quavel setup gnome`) and logged in again.
// Without it nothing names the application, and rules with application filters never fire.
#include <stdio.h>
#include <string.h>

#include <string>

#include "platform/gdbus/gdbus_bus.h"
#include "platform/gnome/gnome_module_hooks.h"
#include "platform/process_name.h"

namespace {

#define FOCUS_NAME "org.quavel.Focus"
#define FOCUS_PATH "/org/quavel/Focus"
#define FOCUS_IFACE "org.quavel.Focus1"

constexpr int k_focus_timeout_ms = 1000;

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

} // namespace

char *gnome_foreground_process(char *dest, int capacity) {
    focus f;
    std::string name;
    if (ask_extension(&f)) name = f.pid > 0 ? process_file_name(f.pid) : "";
    return name_copy_out(name, dest, capacity);
}

char *gnome_foreground_class(char *dest, int capacity) {
    focus f;
    std::string cls;
    if (ask_extension(&f)) cls = f.app_id.empty() ? f.wm_class : f.app_id;
    return name_copy_out(cls, dest, capacity);
}

void gnome_focus_source(char *dest, size_t size) {
    if (gdbus_name_has_owner(FOCUS_NAME))
        snprintf(dest, size, "the quavel GNOME Shell extension");
    else
        snprintf(dest, size,
                 "none: the quavel GNOME Shell extension is not running (`quavel setup gnome` "
                 "installs it; it runs from the next login), so rules for applications never "
                 "fire");
}
