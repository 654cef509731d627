// The focused application: the activated toplevel of the wlr foreign-toplevel list, whose app_id
// any wlroots compositor reports. Where sway's IPC socket is known (SWAYSOCK), the focused window's
// pid gives the process's file name instead, so that application rules match as on X11.
#include <string.h>

#include <map>
#include <string>

#include "platform/process_name.h"
#include "platform/wayland/wayland_conn.h"
#include "platform/wayland/wayland_module_hooks.h"
#include "platform/wayland/wayland_sway_ipc.h"

namespace {

struct toplevel {
    std::string app_id, pending_app_id;
    bool activated = false, pending_activated = false;
    uint64_t id = 0; // numbered as they appear, never reused (a handle's address may be)
};

uint64_t g_last_id;

// Written by the event thread: never destroyed at exit, while that thread may still run.
auto &g_toplevels = *new std::map<zwlr_foreign_toplevel_handle_v1 *, toplevel>;

void on_title(void *, zwlr_foreign_toplevel_handle_v1 *, const char *) {}

void on_app_id(void *, zwlr_foreign_toplevel_handle_v1 *h, const char *app_id) {
    g_toplevels[h].pending_app_id = app_id;
}

void on_output(void *, zwlr_foreign_toplevel_handle_v1 *, wl_output *) {}

// Each event carries the complete set of states, so a missing activated entry means the window
// lost activation.
void on_state(void *, zwlr_foreign_toplevel_handle_v1 *h, wl_array *states) {
    bool activated = false;
    const uint32_t *s = static_cast<const uint32_t *>(states->data);
    for (size_t i = 0; i < states->size / sizeof *s; i++)
        if (s[i] == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED) activated = true;
    g_toplevels[h].pending_activated = activated;
}

// The last toplevel seen activated, used only for comparison. It stays set when that window is
// deactivated: a title change, or leaving and returning with no other window activated between,
// reports no focus move.
zwlr_foreign_toplevel_handle_v1 *g_focused;

// A toplevel's changes take effect together, at done.
void on_done(void *, zwlr_foreign_toplevel_handle_v1 *h) {
    toplevel &t = g_toplevels[h];
    t.app_id = t.pending_app_id;
    t.activated = t.pending_activated;
    if (t.activated && g_focused != h) {
        g_focused = h;
        wayland_keys_focus_moved();
    }
}

void on_closed(void *, zwlr_foreign_toplevel_handle_v1 *h) {
    g_toplevels.erase(h);
    // A later handle may reuse this address; left set, its activation would pass for the old
    // window's and wayland_keys_focus_moved would not be called.
    if (g_focused == h) g_focused = nullptr;
    zwlr_foreign_toplevel_handle_v1_destroy(h);
}

void on_parent(void *, zwlr_foreign_toplevel_handle_v1 *, zwlr_foreign_toplevel_handle_v1 *) {}

const zwlr_foreign_toplevel_handle_v1_listener k_handle = {
    .title = on_title,
    .app_id = on_app_id,
    .output_enter = on_output,
    .output_leave = on_output,
    .state = on_state,
    .done = on_done,
    .closed = on_closed,
    .parent = on_parent,
};

void on_toplevel(void *, zwlr_foreign_toplevel_manager_v1 *, zwlr_foreign_toplevel_handle_v1 *h) {
    g_toplevels[h].id = ++g_last_id;
    zwlr_foreign_toplevel_handle_v1_add_listener(h, &k_handle, nullptr);
}

void on_finished(void *, zwlr_foreign_toplevel_manager_v1 *m) {
    zwlr_foreign_toplevel_manager_v1_destroy(m);
    // Cleared so that nothing uses the destroyed manager through the connection.
    if (wayland_conn *c = wayland_conn_live()) c->toplevels = nullptr;
}

const zwlr_foreign_toplevel_manager_v1_listener k_manager = {
    .toplevel = on_toplevel,
    .finished = on_finished,
};

// Returns a copy made under the mutex, which stays usable after the event thread changes or erases
// the entry.
std::string activated_app_id(void) {
    std::lock_guard<std::mutex> g(wayland_mutex());
    if (!wayland_conn_live()) return {};
    for (const auto &[h, t] : g_toplevels)
        if (t.activated) return t.app_id;
    return {};
}

} // namespace

uint64_t wayland_focused_toplevel(void) {
    auto it = g_focused ? g_toplevels.find(g_focused) : g_toplevels.end();
    return it == g_toplevels.end() ? 0 : it->second.id;
}

bool wayland_toplevel_open(uint64_t id) {
    for (const auto &[h, t] : g_toplevels)
        if (t.id == id) return true;
    return false;
}

void wayland_toplevels_attach(wayland_conn *c) {
    zwlr_foreign_toplevel_manager_v1_add_listener(c->toplevels, &k_manager, nullptr);
}

char *wayland_foreground_process(char *dest, int capacity) {
    if (!dest || capacity < 2) return nullptr;
    dest[0] = '\0';
    std::string app_id = activated_app_id();
    std::string name;
    // Asked after activated_app_id has released the mutex, so waiting for sway does not hold up
    // the event thread. The app_id remains the answer when there is no pid or its process name is
    // empty.
    long pid = sway_focused_pid();
    if (pid > 0) name = process_file_name(pid);
    if (name.empty()) name = app_id;
    return name_copy_out(name, dest, capacity);
}

char *wayland_foreground_app_id(char *dest, int capacity) {
    if (!dest || capacity < 2) return nullptr;
    dest[0] = '\0';
    return name_copy_out(activated_app_id(), dest, capacity);
}
