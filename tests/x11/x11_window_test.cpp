// The foreground process and the hotkey through the X11 backend.
// gtest before Xlib: Xlib's macros (None, Bool) clash with gtest's names.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "quavel.h"
#include "x11_fixture.h"

namespace {

class X11Window : public X11Test {
protected:
    // Maps a null result to "<null>", so a test can compare for "no process" and std::string is
    // never built from a null pointer.
    std::string process() {
        char buf[256];
        char *r = foreground_process_name(buf, sizeof buf);
        return r ? std::string(r) : std::string("<null>");
    }
    // A nonzero w replaces the root window's property with that one window; 0 deletes the
    // property. Xlib takes format 32 data as an array of longs, which is why the address of a
    // Window can be passed directly.
    void set_active_window(Window w) {
        Display *d = test_display();
        Atom a = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
        if (w)
            XChangeProperty(d, DefaultRootWindow(d), a, XA_WINDOW, 32, PropModeReplace,
                            (unsigned char *)&w, 1);
        else
            XDeleteProperty(d, DefaultRootWindow(d), a);
        // Waits until the server has handled the change, so that a query made next sees it even
        // over another connection.
        XSync(d, False);
    }
};

// Unused flags are null. The name becomes the test's suffix, so it must be unique and hold only
// letters, digits and underscores.
struct process_case {
    const char *name;
    const char *flag1, *flag2, *flag3;
    bool active_window_property; // as a window manager would set it
};

const process_case k_process_cases[] = {
    {"focus_and_net_wm_pid", "--net-wm-pid", nullptr, nullptr, false},
    {"focus_without_pid_uses_xres", nullptr, nullptr, nullptr, false},
    {"wm_class_window_without_pid", "--wm-class", "someclass", nullptr, false},
    {"active_window_property", "--net-wm-pid", nullptr, nullptr, true},
};

class X11Process : public X11Window, public ::testing::WithParamInterface<process_case> {};

} // namespace

TEST_P(X11Process, NamesTheClientsExecutable) {
    const process_case &pc = GetParam();
    start_client(pc.flag1, pc.flag2, pc.flag3);
    if (pc.active_window_property) {
        // Another window has the input focus; the window manager's word counts.
        XSetInputFocus(test_display(), PointerRoot, RevertToPointerRoot, CurrentTime);
        // The sync in here also sends the focus request queued just above.
        set_active_window(client_.window);
    }
    EXPECT_EQ(process(), "qv_x11_client");
    // The property sits on the root window and would outlive this test. The check before it is an
    // EXPECT, so this cleanup runs even when the name is wrong.
    if (pc.active_window_property) set_active_window(0);
}

INSTANTIATE_TEST_SUITE_P(Cases, X11Process, ::testing::ValuesIn(k_process_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Another client pointing the window properties elsewhere does not make the focused application
// look like another one: the server's word on the focus window's own client counts first.
enum class spoof { active_window, net_wm_pid };
struct spoof_case {
    const char *name;
    spoof how;
};
const spoof_case k_spoof_cases[] = {
    {"active_window_set_to_another_clients_window", spoof::active_window},
    {"net_wm_pid_set_on_the_focus_window", spoof::net_wm_pid},
};

class X11Spoof : public X11Window, public ::testing::WithParamInterface<spoof_case> {};

TEST_P(X11Spoof, FocusWindowsOwnClientCounts) {
    start_client("--net-wm-pid");
    Display *d = test_display();
    Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
    // This test program's pid, claimed for a window that is not its own.
    unsigned long pid = (unsigned long)getpid();
    Window decoy = 0;
    if (GetParam().how == spoof::active_window) {
        decoy = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 10, 10, 0, 0, 0);
        XChangeProperty(d, decoy, pid_atom, XA_CARDINAL, 32, PropModeReplace, (unsigned char *)&pid,
                        1);
        set_active_window(decoy);
    } else {
        XChangeProperty(d, client_.window, pid_atom, XA_CARDINAL, 32, PropModeReplace,
                        (unsigned char *)&pid, 1);
        XSync(d, False);
    }
    EXPECT_EQ(process(), "qv_x11_client");
    set_active_window(0);
    if (decoy) XDestroyWindow(d, decoy);
    XSync(d, False);
}

INSTANTIATE_TEST_SUITE_P(Cases, X11Spoof, ::testing::ValuesIn(k_spoof_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(X11Window, NoFocusedWindowGivesNull) {
    // PointerRoot is a special focus value, not the id of a window, so there is no focused client
    // to name.
    XSetInputFocus(test_display(), PointerRoot, RevertToPointerRoot, CurrentTime);
    XSync(test_display(), False);
    EXPECT_EQ(process(), "<null>");
}

struct hotkey_case {
    const char *hotkey;
    std::vector<KeySym> held;
    bool down;
};

class X11Hotkey : public X11Window, public ::testing::WithParamInterface<hotkey_case> {};

TEST_P(X11Hotkey, DownOnlyWhileAllItsKeysAre) {
    const hotkey_case &hc = GetParam();
    EXPECT_EQ(hotkey_pressed_now(hc.hotkey), 0) << "nothing held yet";
    for (KeySym ks : hc.held)
        hold_key(ks, true);
    EXPECT_EQ(hotkey_pressed_now(hc.hotkey) != 0, hc.down) << hc.hotkey;
    // Releases in reverse order, so the modifiers pressed first go up last.
    for (auto it = hc.held.rbegin(); it != hc.held.rend(); ++it)
        hold_key(*it, false);
    EXPECT_EQ(hotkey_pressed_now(hc.hotkey), 0) << "after release";
}

// The true cases cover letter case, spaces around the plus and either Control key. The false ones
// cover a missing modifier, a wrong key, modifiers alone, two ordinary keys, an unknown name, an
// empty part and an empty string.
INSTANTIATE_TEST_SUITE_P(
    Cases, X11Hotkey,
    ::testing::Values(hotkey_case{"ctrl+alt+e", {XK_Control_L, XK_Alt_L, XK_e}, true},
                      hotkey_case{"CTRL+Alt+e", {XK_Control_R, XK_Alt_L, XK_e}, true},
                      hotkey_case{"ctrl+alt+E", {XK_Control_L, XK_Alt_L, XK_e}, true},
                      hotkey_case{"shift+F12", {XK_Shift_L, XK_F12}, true},
                      hotkey_case{"super+space", {XK_Super_L, XK_space}, true},
                      hotkey_case{"ctrl + SPACE", {XK_Control_L, XK_space}, true},
                      hotkey_case{"ctrl+alt+e", {XK_Control_L, XK_e}, false},
                      hotkey_case{"ctrl+alt+e", {XK_Control_L, XK_Alt_L, XK_r}, false},
                      hotkey_case{"ctrl+alt", {XK_Control_L, XK_Alt_L}, false},
                      hotkey_case{"ctrl+e+r", {XK_Control_L, XK_e, XK_r}, false},
                      hotkey_case{"ctrl+nosuchkey", {XK_Control_L}, false},
                      hotkey_case{"ctrl++e", {XK_Control_L, XK_e}, false},
                      hotkey_case{"", {XK_e}, false}));

// A key that sits on a second keycode counts on either.
TEST_F(X11Window, HotkeyKeyOnAnotherKeycodeCounts) {
    Display *d = test_display();
    int min_kc, max_kc, per = 0;
    XDisplayKeycodes(d, &min_kc, &max_kc);
    // The result is one flat array with per keysyms for each keycode. With min_kc 8 and per 7,
    // keycode 10 owns entries 14 to 20.
    KeySym *map = XGetKeyboardMapping(d, (KeyCode)min_kc, max_kc - min_kc + 1, &per);
    int spare = 0;
    // Searches from the top for a keycode with no keysyms at all; spare stays 0 if there is none.
    for (int kc = max_kc; kc >= min_kc && !spare; kc--) {
        bool empty = true;
        for (int col = 0; col < per; col++)
            empty = empty && !map[(kc - min_kc) * per + col];
        if (empty) spare = kc;
    }
    XFree(map);
    // Stops before the keymap or any key is touched, so an early exit leaves nothing to undo.
    ASSERT_NE(spare, 0);
    KeySym syms[2] = {XK_e, XK_E};
    XChangeKeyboardMapping(d, spare, 2, syms, 1);
    XSync(d, False);
    hold_key(XK_Control_L, true);
    hold_key(XK_Alt_L, true);
    // Presses by keycode, since XK_e now sits on more than one and the test needs this one.
    hold_keycode(spare, true);
    EXPECT_NE(hotkey_pressed_now("ctrl+alt+e"), 0);
    hold_keycode(spare, false);
    // Control and Alt are still down, so only the release of the spare key can turn the result to
    // 0.
    EXPECT_EQ(hotkey_pressed_now("ctrl+alt+e"), 0);
    hold_key(XK_Alt_L, false);
    hold_key(XK_Control_L, false);
    // The keymap belongs to the server, not to this connection, so the borrowed keycode is emptied
    // again for later tests.
    KeySym none[2] = {NoSymbol, NoSymbol};
    XChangeKeyboardMapping(d, spare, 2, none, 1);
    XSync(d, False);
}
