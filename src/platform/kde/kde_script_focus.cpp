// The active window where KWin keeps its window management from quavel (no grant file names this
// program): a small KWin script, loaded through KWin's scripting service, reports every
// activation to an object quavel exports on its own connection to the session bus. Only KWin's
// calls are believed: any program on the bus could call that object. The script is loaded when
// the focus is first asked for and unloaded when the worker stops or the process ends.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "platform/gdbus/gdbus_bus.h"
#include "platform/kde/kde_module_hooks.h"

namespace {

constexpr const char *k_kwin = "org.kde.KWin";
constexpr const char *k_path = "/org/quavel/KWinFocus";
constexpr const char *k_iface = "org.quavel.KWinFocus1";
constexpr int k_timeout_ms = 3000;
// KWin runs a loaded script from its main loop: the first report follows within this long.
constexpr int k_first_report_ms = 2000;
// A failed load is tried again after this long, not at every question.
constexpr int64_t k_retry_ms = 5000;

const char *const k_introspection = "<node><interface name='org.quavel.KWinFocus1'>"
                                    "<method name='Activated'>"
                                    "<arg type='s' name='resource_class' direction='in'/>"
                                    "<arg type='s' name='desktop_file' direction='in'/>"
                                    "<arg type='s' name='pid' direction='in'/>"
                                    "</method></interface></node>";

// KWin 6 names the active window activeWindow and signals windowActivated, 5.27 activeClient and
// clientActivated. Strings only: KWin passes script values to D-Bus by their script type.
const char *const k_script =
    "function report(w) {\n"
    "    callDBus(DEST, PATH, IFACE, 'Activated', w ? String(w.resourceClass || '') : '',\n"
    "             w ? String(w.desktopFileName || '') : '', w ? String(w.pid || 0) : '0');\n"
    "}\n"
    "if (workspace.windowActivated) workspace.windowActivated.connect(report);\n"
    "else workspace.clientActivated.connect(report);\n"
    "report(workspace.activeWindow !== undefined ? workspace.activeWindow\n"
    "                                            : workspace.activeClient);\n";

// Loading and unloading, one at a time. Held while the dispatch thread is waited for, so the
// handler of KWin's calls, which runs there, never takes it.
std::mutex g_mu;
std::atomic<bool> g_loaded{false};
std::string g_plugin, g_file, g_why;
guint g_object;
int64_t g_failed_at = -k_retry_ms;
// What the last report said (g_reports counts them), and who may report.
std::mutex g_seen_mu;
std::condition_variable g_cv;
std::string g_kwin_owner;
kde_seen_window g_seen;
unsigned g_reports;

int64_t now_ms(void) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void on_call(GDBusConnection *, const char *sender, const char *, const char *, const char *method,
             GVariant *params, GDBusMethodInvocation *inv, gpointer) {
    const char *cls = nullptr, *desktop = nullptr, *pid = nullptr;
    {
        std::lock_guard<std::mutex> g(g_seen_mu);
        if (!sender || g_kwin_owner != sender || strcmp(method, "Activated") != 0) {
            g_dbus_method_invocation_return_dbus_error(inv,
                                                       "org.freedesktop.DBus.Error.AccessDenied",
                                                       "only KWin reports the active window");
            return;
        }
        g_variant_get(params, "(&s&s&s)", &cls, &desktop, &pid);
        // KWin's window management names a window by its desktop file, else by its class.
        g_seen.app_id = *desktop ? desktop : cls;
        char *end = nullptr;
        long n = strtol(pid, &end, 10);
        g_seen.pid = end != pid && *end == '\0' && n > 0 ? n : 0;
        g_reports++;
    }
    g_cv.notify_all();
    g_dbus_method_invocation_return_value(inv, nullptr);
}

const GDBusInterfaceVTable k_vtable = {on_call, nullptr, nullptr, {}};

struct registration {
    GDBusConnection *bus;
    guint id;
    std::string why;
};

// On the dispatch thread, where the calls are then handled.
void register_here(void *p) {
    auto *r = static_cast<registration *>(p);
    GError *e = nullptr;
    GDBusNodeInfo *node = g_dbus_node_info_new_for_xml(k_introspection, &e);
    if (node)
        r->id = g_dbus_connection_register_object(r->bus, k_path, node->interfaces[0], &k_vtable,
                                                  nullptr, nullptr, &e);
    if (!r->id) r->why = e ? e->message : "cannot export the object KWin reports to";
    if (e) g_error_free(e);
    if (node) g_dbus_node_info_unref(node);
}

void unregister_here(void *p) {
    auto *r = static_cast<registration *>(p);
    g_dbus_connection_unregister_object(r->bus, r->id);
}

GVariant *scripting(const char *method, GVariant *args, const char *reply, std::string *why) {
    return gdbus_call(k_kwin, "/Scripting", "org.kde.kwin.Scripting", method, args, reply,
                      k_timeout_ms, why);
}

void unload_locked(void) {
    if (!g_plugin.empty()) {
        GVariant *r =
            scripting("unloadScript", g_variant_new("(s)", g_plugin.c_str()), nullptr, nullptr);
        if (r) g_variant_unref(r);
    }
    if (!g_file.empty()) unlink(g_file.c_str());
    if (g_object) {
        char why[256];
        registration r{gdbus_session(why, sizeof why), g_object, {}};
        if (r.bus) gdbus_run_on_dispatch(unregister_here, &r);
    }
    g_object = 0;
    g_plugin.clear();
    g_file.clear();
    g_loaded = false;
    std::lock_guard<std::mutex> g(g_seen_mu);
    g_kwin_owner.clear();
    g_reports = 0;
    g_seen = {};
}

// The script's file, private to the user (KWin reads it when it runs the script).
bool write_script(const std::string &dest, std::string *why) {
    const char *runtime = getenv("XDG_RUNTIME_DIR");
    std::string path =
        std::string(runtime && *runtime ? runtime : "/tmp") + "/quavel-kwin-focus-XXXXXX.js";
    int fd = mkstemps(path.data(), 3);
    if (fd < 0) {
        *why = "cannot write the KWin script: " + std::string(strerror(errno));
        return false;
    }
    std::string text = "const DEST = '" + dest + "', PATH = '" + k_path + "', IFACE = '" + k_iface +
                       "';\n" + k_script;
    bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size();
    close(fd);
    if (!ok) {
        unlink(path.c_str());
        *why = "cannot write the KWin script";
        return false;
    }
    g_file = path;
    return true;
}

bool load_locked(std::string *why) {
    char err[256];
    GDBusConnection *bus = gdbus_session(err, sizeof err);
    if (!bus) {
        *why = err;
        return false;
    }
    GVariant *owner =
        gdbus_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                   "GetNameOwner", g_variant_new("(s)", k_kwin), "(s)", k_timeout_ms, nullptr);
    if (!owner) {
        *why = "KWin is not on the session bus";
        return false;
    }
    const char *o = nullptr;
    g_variant_get(owner, "(&s)", &o);
    {
        std::lock_guard<std::mutex> g(g_seen_mu);
        g_kwin_owner = o;
    }
    g_variant_unref(owner);
    // A unique bus name holds only ':', '.', digits and letters: safe inside the script's quotes.
    const char *me = g_dbus_connection_get_unique_name(bus);
    if (!me || strspn(me, ":._-0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ") !=
                   strlen(me)) {
        *why = "the session bus gave quavel no usable name";
        return false;
    }
    registration reg{bus, 0, {}};
    gdbus_run_on_dispatch(register_here, &reg);
    if (!reg.id) {
        *why = reg.why;
        return false;
    }
    g_object = reg.id;
    if (!write_script(me, why)) return false;
    g_plugin = "quavel-focus-" + std::to_string(getpid());
    std::string call_why;
    GVariant *id = nullptr;
    // A script of this name still loaded was an earlier process's with this pid, which ended
    // without unloading it.
    for (int attempt = 0; attempt < 2; attempt++) {
        id = scripting("loadScript", g_variant_new("(ss)", g_file.c_str(), g_plugin.c_str()), "(i)",
                       &call_why);
        gint32 n = -1;
        if (id) g_variant_get(id, "(i)", &n);
        if (n >= 0) break;
        if (id) g_variant_unref(id);
        id = nullptr;
        GVariant *r =
            scripting("unloadScript", g_variant_new("(s)", g_plugin.c_str()), nullptr, nullptr);
        if (r) g_variant_unref(r);
        if (call_why.empty()) call_why = "KWin refused to load it";
    }
    if (!id) {
        g_plugin.clear();
        *why = "KWin's scripting did not take quavel's script: " + call_why;
        return false;
    }
    g_variant_unref(id);
    GVariant *r = scripting("start", nullptr, nullptr, &call_why);
    if (!r) {
        *why = "KWin did not run quavel's script: " + call_why;
        return false;
    }
    g_variant_unref(r);
    return true;
}

void unload_at_exit(void) {
    kde_script_focus_stop();
}

} // namespace

bool kde_script_focus_active(kde_seen_window *out, std::string *why) {
    std::lock_guard<std::mutex> g(g_mu);
    if (!g_loaded) {
        if (now_ms() - g_failed_at < k_retry_ms) {
            *why = g_why;
            return false;
        }
        std::string failed;
        if (!load_locked(&failed)) {
            unload_locked();
            g_why = failed;
            g_failed_at = now_ms();
            *why = failed;
            return false;
        }
        static bool registered = (atexit(unload_at_exit), true);
        (void)registered;
        g_loaded = true;
        g_why.clear();
        // The script reports the window active when it starts.
        std::unique_lock<std::mutex> lk(g_seen_mu);
        g_cv.wait_for(lk, std::chrono::milliseconds(k_first_report_ms),
                      [] { return g_reports > 0; });
    }
    std::lock_guard<std::mutex> seen(g_seen_mu);
    *out = g_seen;
    return true;
}

bool kde_script_focus_loaded(void) {
    return g_loaded.load();
}

void kde_script_focus_stop(void) {
    std::lock_guard<std::mutex> g(g_mu);
    if (g_loaded) unload_locked();
    g_failed_at = -k_retry_ms;
}
