// Shared pieces of the GNOME end-to-end tests: a private headless mutter on a session bus of its
// own, another client of its remote desktop service holding the seat's keyboard and acting as
// the other applications' clipboard (rd_peer.py), and real applications (foot, a GTK4 window)
// recording what they receive.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/text_wait.h"

struct gnome_session {
    bool shell = false; // gnome-shell (with its input method and extensions) in mutter's place
    // The user's input sources and keyboard options as GNOME's settings hold them (GVariant text,
    // such as "[('xkb', 'de')]" and "['grp:alt_shift_toggle']"); empty: GNOME's defaults.
    std::string input_sources, xkb_options;
    child_process bus, system_bus, mutter, peer, media_keys, portal_backend, portal;
    std::vector<child_process> apps; // stopped by app_stop_all or with the session
    std::string dir;                 // XDG_RUNTIME_DIR and HOME of the session; scratch files too
    std::string bus_address, system_address, wayland_display;
};

// Starts the bus, mutter (or, with s->shell, a stand-in system bus and gnome-shell, after
// `quavel setup gnome --hotkey ctrl+alt+e` has installed the extension and the shortcut as a user
// would before logging in, leaves the overview, and starts GNOME's shortcut daemon) and the peer,
// and points this process's DBUS_SESSION_BUS_ADDRESS, WAYLAND_DISPLAY and XDG_RUNTIME_DIR at them
// (DISPLAY is unset); false with the reason. Settings live in a keyfile under the session's
// directory.
bool gnome_start(gnome_session *s, std::string *why);
void gnome_stop(gnome_session *s);

// Starts the real desktop portal (xdg-desktop-portal) on the session's bus with the test backend
// behind it (portal_backend.py: remote desktop and clipboard over mutter's service, its dialog
// answered by the file portal_answer_path, what it did appended to portal_log_path); false with
// the reason (the portal is not installed, say).
// With desktop_backend, GNOME's own backend (xdg-desktop-portal-gnome) is behind the portal
// instead, on the accessibility bus, its dialogs answered with portal_dialog.py.
bool portal_start(gnome_session *s, std::string *why, bool desktop_backend = false);
std::string portal_log_path(const gnome_session *s);
// The user presses the global shortcuts the test backend has bound.
bool portal_press(gnome_session *s);
std::string portal_answer_path(const gnome_session *s);

// One command to the peer and its answer line ("ok ..." or "error ...").
std::string peer_command(gnome_session *s, const std::string &command);

// The session's environment for a program started beside it.
std::vector<std::string> gnome_env(const gnome_session *s);

// Starts foot running `cat >> OUT` and waits until keys reach it: Return is typed (through the
// backend under test, already selected) until a line arrives, then OUT is emptied. OUT into
// *out_path.
bool foot_open(gnome_session *s, std::string *out_path, std::string *why);
// Starts the GTK4 window (or with gtk 3 the GTK3 one; its text mirrored into OUT), on the
// accessibility bus when accessible, and waits until it has the focus.
bool gtk4_open(gnome_session *s, std::string *out_path, std::string *why, int gtk = 4,
               bool accessible = false);
void app_stop_all(gnome_session *s);

// The pid of the focused window as the quavel extension tells it, or 0.
long shell_focused_pid(gnome_session *s);

// One mutter per test program: started before its first case, stopped after its last. A program
// whose cases need gnome-shell sets GnomeTest::with_shell in a global initializer.
class GnomeTest : public ::testing::Test {
public:
    static bool with_shell;
    static void session_up();
    static void session_down();

protected:
    void SetUp() override;

    static gnome_session session_;
    static std::string why_;
    static bool up_;
};
