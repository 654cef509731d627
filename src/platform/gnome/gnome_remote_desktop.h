// Remote desktop sessions: the route by which keys reach GNOME's applications. Two routes, one
// kind of session: mutter's own service (org.gnome.Mutter.RemoteDesktop on the session bus), which
// any client of the user's session bus may use without a dialog, and the desktop portal's
// (org.freedesktop.portal.RemoteDesktop, version 2), which asks the user once and then hands out
// a restore token so that later sessions start without asking; where the portal offers it, keys go
// through libei on its EIS socket. A session is short: made for one expansion and stopped after it
// (GNOME 48 shows its screen-sharing indicator while one exists), except the one that serves the
// clipboard. Internal to the module.
#pragma once

#include <gio/gio.h>
#include <stdint.h>

#include <memory>
#include <string>

#define MUTTER_RD_NAME "org.gnome.Mutter.RemoteDesktop"
#define MUTTER_RD_PATH "/org/gnome/Mutter/RemoteDesktop"
#define MUTTER_RD_SESSION "org.gnome.Mutter.RemoteDesktop.Session"

enum class rd_route { mutter, portal };

// Which route sessions take: chosen once, when the module opens (gnome_module.cpp).
void rd_set_route(rd_route r);
rd_route rd_current_route(void);

// The clipboard's signals of a session, subscribed before it starts (the current owner is
// announced as soon as the clipboard is on). Their parameters are mutter's: (a{sv}) for
// SelectionOwnerChanged, (su) for SelectionTransfer, whatever the route.
struct rd_clipboard_hooks {
    GDBusSignalCallback owner_changed, transfer;
};

class eis_keyboard;

class rd_session {
public:
    rd_session();
    rd_session(const rd_session &) = delete;
    rd_session &operator=(const rd_session &) = delete;
    ~rd_session();

    // Makes and starts a session on the current route (with the clipboard on when clip is given);
    // false with the reason in *why.
    bool open(std::string *why, const rd_clipboard_hooks *clip = nullptr);
    void stop();
    bool is_open() const { return !path_.empty(); }
    // Takes over other's open session (other forgets it).
    void adopt(rd_session &other);
    // mutter's session path, or the portal's session handle.
    const std::string &path() const { return path_; }
    // One key event: the key of keysym (whose XKB keycode is keycode) pressed (down) or released.
    bool key(uint32_t keysym, uint32_t keycode, bool down, std::string *why = nullptr);
    // Waits until the compositor has taken in every key sent (libei sends without replies).
    void flush();
    // One of the clipboard's methods (EnableClipboard aside), with mutter's arguments whatever the
    // route; the reply, or NULL with the reason.
    GVariant *clipboard_call(const char *method, GVariant *args, const char *reply_type,
                             std::string *why, GUnixFDList **fds_out = nullptr) const;

private:
    bool open_mutter(std::string *why, const rd_clipboard_hooks *clip);
    std::string path_;
    bool portal_ = false;
    std::unique_ptr<eis_keyboard> eis_; // where the portal's keys go through libei
};

// Checks that mutter's remote desktop service answers on the bus; false with a reason.
bool rd_available(std::string *why);

// gnome_portal.cpp: the portal's side.
// The portal's RemoteDesktop version (0 with the reason when it has none).
unsigned portal_rd_version(std::string *why);
// A started portal session: *handle, and the EIS socket where the portal gives one (-1 else).
// The stored restore token is offered, and the one the portal hands back kept in its place.
bool portal_session_open(const rd_clipboard_hooks *clip, std::string *handle, int *eis_fd,
                         std::string *why);
void portal_session_close(const std::string &handle);
GVariant *portal_call(const char *iface, const char *method, const std::string &handle,
                      GVariant *args, const char *reply_type, std::string *why,
                      GUnixFDList **fds_out = nullptr);
// Whether the portal offers iface (its version property answers).
bool portal_has_interface(const char *iface, std::string *why);
// A global shortcuts session with shortcuts (a(sa{sv}), consumed) bound: the desktop may ask the
// user. Its handle, or false with the reason.
bool portal_shortcuts_bind(GVariant *shortcuts, std::string *handle, std::string *why);
// Whether keys may go through libei (the module was built with it).
bool portal_eis_built(void);
