#include "session.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "failure.h"
#include "json.h"
#include "quavel.h"
#include "store_location.h"

namespace quavel_cli {

namespace {

// Problems the command can see for itself before the library reads anything.
void check_store_file(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return; // a first run: the library starts from its examples
        fail("cannot use the store " + path + ": " + errno_text(errno));
    }
    if (!S_ISREG(st.st_mode)) fail("cannot use the store " + path + ": not a regular file");
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail("cannot read the store " + path + ": " + errno_text(errno));
    close(fd);
}

bool store_has_content(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

// XDG_CURRENT_DESKTOP names desktop among its colon-separated desktops ("ubuntu:GNOME").
bool on_desktop(const char *desktop) {
    const char *d = getenv("XDG_CURRENT_DESKTOP");
    std::string list = d ? d : "";
    for (size_t pos = 0; pos <= list.size();) {
        size_t end = list.find(':', pos);
        if (end == std::string::npos) end = list.size();
        if (strcasecmp(list.substr(pos, end - pos).c_str(), desktop) == 0) return true;
        pos = end + 1;
    }
    return false;
}

} // namespace

session::session(const global_options &g, store_use use, const engine_settings &settings)
    : store_(resolve_store_path(g.store)) {
    if (use == store_use::change)
        lock_ = store_lock::acquire(store_, store_lock::kind::exclusive);
    else if (use == store_use::read)
        lock_ = store_lock::acquire(store_, store_lock::kind::shared);
    if (use != store_use::none) check_store_file(store_);

    json_object config;
    config.str("store", store_);
    if (settings.dry_run) config.boolean("dry_run", true);
    if (!settings.mode.empty()) config.str("mode", settings.mode);
    if (!settings.hotkey.empty()) config.str("hotkey", settings.hotkey);
    if (settings.poll_ms > 0) config.integer("poll_ms", settings.poll_ms);
    if (settings.shell >= 0) config.boolean("shell", settings.shell == 1);
    if (settings.undo >= 0) config.boolean("undo", settings.undo == 1);
    if (!settings.picker.empty()) config.str("picker", settings.picker);
    if (!settings.inject.empty()) config.str("inject", settings.inject);
    if (!settings.paste_keys.empty()) config.str("paste_keys", settings.paste_keys);
    // {shell:...} runs commands only where the user turned it on.
    const char *shell = getenv("QUAVEL_SHELL");
    if (shell && strcmp(shell, "1") == 0) config.boolean("shell", true);
    if (!qv_configure(config.text().c_str())) fail_library("cannot configure the library");

    std::string message = qv_last_error();
    if (message.empty()) return;
    // The library reports a store it could not use here. A command that works on the snippets
    // must not show or save the examples in their place: refuse, and leave the file alone for
    // the user to repair. A message about single skipped entries of a usable store is only a
    // warning.
    if (use != store_use::none && store_has_content(store_) && !qv_store_reload()) {
        std::string reason = qv_last_error();
        if (reason.empty()) reason = message;
        // The library's promise to keep the file aside at the next save does not apply: this
        // command saves nothing over it.
        size_t aside = reason.find("; its contents will be kept");
        if (aside != std::string::npos) reason.erase(aside);
        fail(reason + "; it was left as it is (repair it or move it aside)");
    }
    warn(message);
}

std::string select_backend(const std::string &choice, without_desktop fallback) {
    if (choice != "auto") {
        if (!qv_configure(("{\"backend\":\"" + choice + "\"}").c_str()))
            fail_library(); // the message names the backend and why it cannot be had
        return choice;
    }
    // A Wayland session first (it may run X clients too, with DISPLAY set for them), then X11; on
    // GNOME's and KDE Plasma's Wayland sessions their own backends before the wlroots one.
    std::string reasons;
    for (const char *b : {"gnome", "kde", "wayland", "x11"}) {
        const char *desktop = strcmp(b, "gnome") == 0 ? "GNOME"
                              : strcmp(b, "kde") == 0 ? "KDE"
                                                      : "";
        const char *env = getenv(strcmp(b, "x11") == 0 ? "DISPLAY" : "WAYLAND_DISPLAY");
        if (!env || !env[0] || (desktop[0] && !on_desktop(desktop))) continue;
        if (qv_configure(("{\"backend\":\"" + std::string(b) + "\"}").c_str())) return b;
        if (fallback == without_desktop::fail)
            reasons += (reasons.empty() ? "" : "; ") + std::string(qv_last_error());
        else
            warn(std::string(qv_last_error()));
    }
    // A worker that cannot type would idle for ever and look as if it ran.
    if (fallback == without_desktop::fail)
        fail("no usable desktop: " +
             (reasons.empty() ? std::string("neither WAYLAND_DISPLAY nor DISPLAY is set")
                              : reasons) +
             "; to run without one (typing nothing), use --backend inert");
    if (!qv_configure("{\"backend\":\"inert\"}")) fail_library();
    if (getenv("WAYLAND_DISPLAY") || getenv("DISPLAY"))
        warn("using the inert backend, which types nothing");
    return "inert";
}

} // namespace quavel_cli
