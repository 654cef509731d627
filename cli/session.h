// One command's use of the library: the store chosen, the lock taken, the library configured, the
// store checked, in that order and before any other library call.
#pragma once

#include <string>

#include "store_lock.h"

namespace quavel_cli {

struct global_options {
    std::string store; // --store, empty when not given
};

// What a command does with the store's contents.
enum class store_use {
    none,   // needs no snippets (render): a broken store is only a warning
    read,   // reads the snippets: a store that exists but cannot be read fails the command
    change, // also saves: as read, and holds the exclusive lock until the command ends
};

// Settings other than the store that go into the first configuration.
struct engine_settings {
    bool dry_run = false;
    std::string mode;   // "" leaves the library's default
    std::string hotkey; // "" leaves it unset
    int poll_ms = 0;    // 0 leaves the library's default
    int shell = -1;     // {shell:...} placeholders run (1) or not (0); -1 leaves the default
    int undo = -1;      // BackSpace after an expansion takes it back (1) or not (0); -1 default
    std::string picker; // the command that shows a {choice:...}'s options; "" leaves none
    std::string inject, paste_keys; // where no rule says them; "" leaves the default (auto)
};

class session {
public:
    session(const global_options &g, store_use use, const engine_settings &settings = {});
    const std::string &store_path() const { return store_; }
    // Lets other commands change the store while this process keeps running (the worker).
    void release_lock() { lock_.release(); }

private:
    std::string store_;
    store_lock lock_;
};

// What "auto" does when no desktop backend can be had.
enum class without_desktop {
    inert, // falls back to the inert backend (a warning when a desktop was named but unusable)
    fail,  // fails with the reasons and the way out (--backend inert)
};

// Selects the platform backend: "inert", "x11", "wayland", "gnome", "kde", or "auto" (gnome or
// kde when WAYLAND_DISPLAY is set in a GNOME or KDE session, else wayland when it is set, else x11
// when DISPLAY is set; without any, or when none can be had, as fallback says). Returns the backend
// in use.
std::string select_backend(const std::string &choice,
                           without_desktop fallback = without_desktop::inert);

} // namespace quavel_cli
