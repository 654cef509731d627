// mutter's remote desktop sessions (org.gnome.Mutter.RemoteDesktop on the session bus): the route
// by which any client of the user's session bus sends keys. A session is short: made for one
// expansion and stopped after it (GNOME 48 shows its screen-sharing indicator while one exists),
// except the one that serves the clipboard. Internal to the module.
#pragma once

#include <stdint.h>

#include <string>

#define MUTTER_RD_NAME "org.gnome.Mutter.RemoteDesktop"
#define MUTTER_RD_PATH "/org/gnome/Mutter/RemoteDesktop"
#define MUTTER_RD_SESSION "org.gnome.Mutter.RemoteDesktop.Session"

class rd_session {
public:
    rd_session() = default;
    rd_session(const rd_session &) = delete;
    rd_session &operator=(const rd_session &) = delete;
    ~rd_session() { stop(); }

    // CreateSession and Start; false with the reason in *why.
    bool open(std::string *why);
    void stop();
    bool is_open() const { return !path_.empty(); }
    // Takes over other's open session (other forgets it).
    void adopt(rd_session &other) {
        stop();
        path_.swap(other.path_);
    }
    const std::string &path() const { return path_; }
    // One key event: the keysym pressed (down) or released.
    bool keysym(uint32_t keysym, bool down, std::string *why = nullptr);

private:
    std::string path_;
};

// Checks that mutter's remote desktop service answers on the bus; false with a reason.
bool rd_available(std::string *why);
