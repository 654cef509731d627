// Shared pieces of the KDE end-to-end tests: a private headless KWin under a session bus of its
// own, the grant file that lets this test program (and the quavel command) type, and GTK windows
// recording what reaches them.
//
// The packaged kwin_wayland carries a file capability that a sandbox may refuse to execute: the
// session runs a plain copy of it from its own directory.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "support/child_process.h"
#include "support/text_wait.h"

struct kwin_session {
    // IBus as KWin's input method (ibus-daemon, and KWin running ibus-wayland), as a user who
    // chose it as the virtual keyboard has it.
    bool ibus = false;
    // The user's keyboard layouts and options as KDE's keyboard settings keep them (kxkbrc:
    // "de", "us,ru", "grp:alt_shift_toggle"); empty: KWin's default.
    std::string layouts, xkb_options;
    child_process bus, kwin, ibus_daemon;
    std::vector<child_process> apps; // stopped with the session
    std::string dir;                 // XDG_RUNTIME_DIR, the data and config homes, scratch files
    std::string bus_address;
};

// Starts the bus and KWin and points WAYLAND_DISPLAY, XDG_RUNTIME_DIR and DBUS_SESSION_BUS_ADDRESS
// of this process at them (DISPLAY is unset); false with the reason (KWin not installed...).
bool kwin_start(kwin_session *s, std::string *why);
void kwin_stop(kwin_session *s);
// The session's environment, for programs run beside it.
std::vector<std::string> kwin_env(const kwin_session *s);

// What the grant files of the test program and the quavel command let them use (set before the
// session starts): fake input and window management unless a test program says otherwise.
std::string &kwin_grant_interfaces(void);

// Starts a GTK text view (gtk "3.0" or "4.0", app id qv-gtk3 or qv-gtk4) and waits until keys
// typed reach it; the file that holds its text is returned, empty. Its pid into *pid. Run by the
// python interpreter given (a copy under another name is another application to rules).
bool gtk_open(kwin_session *s, const char *gtk, std::string *out_path, pid_t *pid, std::string *why,
              const std::string &python = "/usr/bin/python3");
// Runs a tool beside the session (wl-paste, gdbus) to its end; its standard output.
std::string kwin_run(const kwin_session *s, const std::vector<std::string> &argv);
// Starts wl-copy serving bytes as type (until the clipboard is taken from it) and waits until the
// clipboard shows it; false when it could not.
bool kwin_copy(kwin_session *s, const std::string &bytes, const std::string &type);
// Starts a GTK window that copies every type given (mime, bytes) at once and waits until the
// clipboard shows each of them whole; false when it could not. The window keeps the focus.
bool kwin_copy_types(kwin_session *s,
                     const std::vector<std::pair<std::string, std::string>> &types);
// Starts foot running `cat >> FILE` and waits until keys typed reach it; the file is returned,
// empty. False with the reason, and *crashed set when foot itself died of SIGFPE (foot before
// 1.14 divides by the physical size KWin's virtual output reports as -1 mm).
bool foot_open(kwin_session *s, std::string *out_path, bool *crashed, std::string *why);

// One KWin per test program: started before its first case, stopped after its last.
class KdeTest : public ::testing::Test {
public:
    // Set in a global initializer by a program whose cases need IBus as the input method.
    static bool with_ibus;
    static void session_up();
    static void session_down();

protected:
    void SetUp() override;
    void TearDown() override;

    static kwin_session session_;
    static std::string why_;
    static bool up_;
};
