// The focused application: the active window of KWin's window management, which gives each
// window's app id and pid, or where KWin keeps that from quavel, of the KWin script that reports
// activations; the pid names the process's executable, so that application rules match as on X11.
#include <stdio.h>

#include <map>
#include <string>

#include "plasma-window-management-client.h"
#include "platform/kde/kde_module_hooks.h"
#include "platform/process_name.h"
#include "platform/wayland/wayland_conn.h"

namespace {

struct window {
    std::string app_id;
    uint32_t pid = 0;
    bool active = false;
};

// Written by the event thread: never destroyed at exit, while that thread may still run.
auto &g_windows = *new std::map<org_kde_plasma_window *, window>;
uint32_t g_wm_version;

void on_title(void *, org_kde_plasma_window *, const char *) {}
void on_app_id(void *, org_kde_plasma_window *w, const char *app_id) {
    g_windows[w].app_id = app_id ? app_id : "";
}
void on_state(void *, org_kde_plasma_window *w, uint32_t flags) {
    g_windows[w].active = flags & ORG_KDE_PLASMA_WINDOW_MANAGEMENT_STATE_ACTIVE;
}
void on_desktop(void *, org_kde_plasma_window *, int32_t) {}
void on_icon_name(void *, org_kde_plasma_window *, const char *) {}
void on_unmapped(void *, org_kde_plasma_window *w) {
    g_windows.erase(w);
    org_kde_plasma_window_destroy(w);
}
void on_nothing(void *, org_kde_plasma_window *) {}
void on_parent(void *, org_kde_plasma_window *, org_kde_plasma_window *) {}
void on_geometry(void *, org_kde_plasma_window *, int32_t, int32_t, uint32_t, uint32_t) {}
void on_pid(void *, org_kde_plasma_window *w, uint32_t pid) {
    g_windows[w].pid = pid;
}
void on_string(void *, org_kde_plasma_window *, const char *) {}
void on_menu(void *, org_kde_plasma_window *, const char *, const char *) {}

const org_kde_plasma_window_listener k_window = {
    .title_changed = on_title,
    .app_id_changed = on_app_id,
    .state_changed = on_state,
    .virtual_desktop_changed = on_desktop,
    .themed_icon_name_changed = on_icon_name,
    .unmapped = on_unmapped,
    .initial_state = on_nothing,
    .parent_window = on_parent,
    .geometry = on_geometry,
    .icon_changed = on_nothing,
    .pid_changed = on_pid,
    .virtual_desktop_entered = on_string,
    .virtual_desktop_left = on_string,
    .application_menu = on_menu,
    .activity_entered = on_string,
    .activity_left = on_string,
    .resource_name_changed = on_string,
};

void follow(org_kde_plasma_window *w) {
    g_windows[w];
    org_kde_plasma_window_add_listener(w, &k_window, nullptr);
}

void on_show_desktop(void *, org_kde_plasma_window_management *, uint32_t) {}

// Windows are announced by number, and from version 13 on by uuid too: one of the two is followed.
void on_window(void *, org_kde_plasma_window_management *wm, uint32_t id) {
    if (g_wm_version < ORG_KDE_PLASMA_WINDOW_MANAGEMENT_WINDOW_WITH_UUID_SINCE_VERSION)
        follow(org_kde_plasma_window_management_get_window(wm, id));
}
void on_window_uuid(void *, org_kde_plasma_window_management *wm, uint32_t, const char *uuid) {
    follow(org_kde_plasma_window_management_get_window_by_uuid(wm, uuid));
}
void on_order(void *, org_kde_plasma_window_management *, wl_array *) {}
void on_order_uuid(void *, org_kde_plasma_window_management *, const char *) {}

const org_kde_plasma_window_management_listener k_manager = {
    .show_desktop_changed = on_show_desktop,
    .window = on_window,
    .stacking_order_changed = on_order,
    .stacking_order_uuid_changed = on_order_uuid,
    .window_with_uuid = on_window_uuid,
};

const window *active_locked(void) {
    if (!wayland_conn_live()) return nullptr;
    for (const auto &[h, w] : g_windows)
        if (w.active) return &w;
    return nullptr;
}

// The active window by window management where KWin offers it to quavel, else by the KWin script
// (load: loading it if need be). False when neither names one; the reason into *why.
bool active_window(kde_seen_window *out, bool load, std::string *why) {
    {
        std::lock_guard<std::mutex> g(wayland_mutex());
        if (kde_window_management()) {
            const window *w = active_locked();
            if (w) *out = {w->app_id, (long)w->pid};
            return w != nullptr;
        }
    }
    if (!load && !kde_script_focus_loaded()) return false;
    std::string failed;
    bool ok = kde_script_focus_active(out, &failed);
    if (why) *why = failed;
    return ok && (out->pid > 0 || !out->app_id.empty());
}

} // namespace

void kde_windows_attach(org_kde_plasma_window_management *wm) {
    g_windows.clear(); // the windows of an earlier connection, which failed
    g_wm_version = org_kde_plasma_window_management_get_version(wm);
    org_kde_plasma_window_management_add_listener(wm, &k_manager, nullptr);
}

long kde_focused_pid(void) {
    kde_seen_window w;
    return active_window(&w, false, nullptr) ? w.pid : 0;
}

char *kde_foreground_process(char *dest, int capacity) {
    if (!dest || capacity < 2) return nullptr;
    dest[0] = '\0';
    kde_seen_window w;
    if (!active_window(&w, true, nullptr)) return nullptr;
    std::string name = w.pid > 0 ? process_file_name(w.pid) : "";
    if (name.empty()) name = w.app_id;
    return name_copy_out(name, dest, capacity);
}

char *kde_foreground_app_id(char *dest, int capacity) {
    if (!dest || capacity < 2) return nullptr;
    dest[0] = '\0';
    kde_seen_window w;
    if (!active_window(&w, true, nullptr)) return nullptr;
    return name_copy_out(w.app_id, dest, capacity);
}

void kde_focus_source(char *dest, size_t size) {
    bool managed;
    {
        std::lock_guard<std::mutex> g(wayland_mutex());
        managed = kde_window_management() != nullptr;
    }
    if (managed) {
        snprintf(dest, size, "KWin window management");
        return;
    }
    kde_seen_window w;
    std::string why;
    if (kde_script_focus_active(&w, &why))
        snprintf(dest, size,
                 "a KWin script (KWin offers its window management only to the "
                 "program an installed quavel.desktop names)");
    else
        snprintf(dest, size,
                 "nothing: KWin offers its window management only to the program an "
                 "installed quavel.desktop names (`quavel setup kde`), and %s",
                 why.c_str());
}

void kde_focus_release(void) {
    kde_script_focus_stop();
}
