// Whether quavel's input method engine (quavel-ibus) follows the keys for a store. While it is
// the desktop's selected input source it holds a lock on a file of the user's runtime directory
// named after the store; the lock, not the file, says so (a killed engine leaves the file only).
#pragma once

#include <string>

namespace quavel_cli {

// Held by the engine while it is the selected input source.
class engine_presence {
public:
    explicit engine_presence(std::string store_path) : store_(std::move(store_path)) {}
    engine_presence(const engine_presence &) = delete;
    engine_presence &operator=(const engine_presence &) = delete;
    ~engine_presence() { release(); }
    // Takes the lock (false, with the reason in *why, when it cannot be had); nothing when held.
    bool hold(std::string *why);
    void release();

private:
    std::string store_;
    int fd_ = -1;
};

// True while an engine holds the lock for this store.
bool engine_selected(const std::string &store_path);

// True when ibus-daemon would find the engine's component file: in the directories of
// IBUS_COMPONENT_PATH when it is set, else in the installed tree's and the system's.
bool engine_installed();

// How the user selects the engine on the desktop (gnome or kde), as one sentence.
std::string engine_selection_help(const std::string &backend);

} // namespace quavel_cli
