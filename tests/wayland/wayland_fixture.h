// Shared pieces of the Wayland end-to-end tests: a private headless sway, foot recording what is
// typed into it, and the user's own tools (wtype, wl-copy, wl-paste) run beside them.
//
// sway refuses to run as root: a test run as root starts the compositor side (sway, foot, the
// tools) as the unprivileged user "nobody", in a runtime directory it owns under /tmp (root's home
// may be closed to it). The test process itself stays root and reaches the compositor's sockets
// there, as root may; so the library under test is the one built in the tree, not a copy.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "support/child_process.h"

struct sway_session {
    child_process sway;
    std::vector<child_process> helpers; // foot, wl-copy: stopped with the session
    std::string dir;                    // XDG_RUNTIME_DIR of the session; scratch files too
    std::string wayland_display, swaysock;
    uid_t uid = 0;
    gid_t gid = 0;
};

// Starts sway and points WAYLAND_DISPLAY, SWAYSOCK and XDG_RUNTIME_DIR of this process at it
// (DISPLAY is unset); false with the reason (no sway installed, no unprivileged user, ...).
bool sway_start(sway_session *s, std::string *why);
void sway_stop(sway_session *s);

// A fresh path in the session's directory, named after stem.
std::string session_path(const sway_session *s, const std::string &stem);
// A copy of a test helper (script or program) in the session's own directory: the session's user
// may not reach the checkout, which can sit where other users cannot enter.
std::string user_copy(const sway_session *s, const std::string &path);
// Starts argv as the session's user and waits until the file ready exists and the program's window
// has the focus; its pid, or -1 with the reason.
pid_t app_start(sway_session *s, const std::vector<std::string> &argv, const std::string &ready,
                std::string *why);

// Starts `foot --app-id=APP_ID -e sh -c 'cat > OUT'` and waits until it has the focus; OUT is
// returned.
bool foot_start(sway_session *s, std::string *out_path, std::string *why,
                const std::string &app_id = "foot");
// Waits until the file holds at least text's length in bytes and ends in a line feed (or the wait
// gives up) and returns what it holds.
std::string foot_wait(const std::string &out_path, size_t bytes);

// The pid sway gives for the focused window (asked with swaymsg), or 0.
long sway_focused_pid_for_tests(const sway_session *s);
// The focused window's title, or "".
std::string sway_focused_title_for_tests(const sway_session *s);

// Runs a program as the session's user with the session's environment and waits for it; its exit
// status (-1 when it could not run). Standard output into *out when out is not NULL.
int run_as_user(const sway_session *s, const std::vector<std::string> &argv,
                std::string *out = nullptr);
// Starts one in the background (stopped with the session); its pid, or -1 when it could not start.
pid_t spawn_as_user(sway_session *s, const std::vector<std::string> &argv);
// Waits up to timeout_ms for the helper spawned as pid to exit by itself; true when it did.
bool helper_exited(sway_session *s, pid_t pid, int timeout_ms);

// One sway per test program: started before its first case, stopped after its last.
class WaylandTest : public ::testing::Test {
public:
    friend std::string session_path(const sway_session *s, const std::string &stem);
    static void session_up();
    static void session_down();

protected:
    void SetUp() override;

    static sway_session session_;
    static std::string why_;
    static bool up_;
};
