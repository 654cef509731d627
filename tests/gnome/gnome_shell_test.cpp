// The GNOME backend under a headless gnome-shell, set up as `quavel setup gnome` leaves it: the
// extension names the focused window (its pid is the test window's), so a terminal gets its own
// paste keys and `status` says where application names come from; capitals and symbols arrive
// exactly under the shell's input method; a long GTK 3 paragraph survives being typed; the custom
// shortcut runs `quavel trigger`; on the portal's route the hotkey is the desktop's global
// shortcut.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/engine.h"
#include "gnome_fixture.h"
#include "platform/platform_ops.h"
#include "quavel.h"
#include "support/child_process.h"
#include "support/cli_run.h"
#include "support/fixture.h"
#include "support/typing_text.h"

namespace {

const bool k_shell = (GnomeTest::with_shell = true);

class GnomeShell : public GnomeTest {
protected:
    void SetUp() override {
        GnomeTest::SetUp();
        if (IsSkipped()) return;
        engine_reset_for_tests();
        char err[256] = "";
        ASSERT_EQ(platform_select("gnome", err, sizeof err), 1) << err;
        store_ = session_.dir + "/store.json";
    }
    void TearDown() override {
        child_stop(&worker_);
        engine_reset_for_tests();
        app_stop_all(&session_);
        platform_install(nullptr);
    }
    int quavel(std::vector<std::string> args, bool background = false, std::string *out = nullptr) {
        return quavel_run(QV_CLI, store_, std::move(args), background ? &worker_ : nullptr, {},
                          out);
    }
    // The desktop's dialog answered through the accessibility bus (portal_dialog.py).
    std::string dialog(const char *action, int seconds) {
        std::string said;
        child_options o;
        o.env = gnome_env(&session_);
        o.clear_env = true;
        o.out = child_io::pipe;
        child_run({"/usr/bin/python3", QV_GNOME_TEST_DIR "/portal_dialog.py", action,
                   std::to_string(seconds)},
                  o, &said, (seconds + 20) * 1000);
        while (!said.empty() && said.back() == '\n')
            said.pop_back();
        return said;
    }
    std::string store_;
    child_process worker_;
};

} // namespace

TEST_F(GnomeShell, ExtensionNamesTheFocusedWindow) {
    std::string out, why;
    ASSERT_TRUE(foot_open(&session_, &out, &why)) << why;
    EXPECT_EQ(shell_focused_pid(&session_), (long)session_.apps.back().pid);
    char name[256];
    ASSERT_NE(foreground_process_name(name, sizeof name), nullptr);
    EXPECT_STREQ(name, "foot");
    ASSERT_NE(platform_active()->foreground_window_class(name, sizeof name), nullptr);
    EXPECT_STREQ(name, "foot");
}

// The shell's input method may read a key typed with Shift without it: capitals and symbols arrive
// exactly all the same (pasted, with the terminal's keys), and plain keys are typed.
TEST_F(GnomeShell, CapitalsAndSymbolsArriveExactlyUnderTheInputMethod) {
    std::string out, why;
    ASSERT_TRUE(foot_open(&session_, &out, &why)) << why;
    const std::string text = "The Quick Brown Fox: ~!@#$%^&*()_+{}|\"<>? `-=[]\\;',./ 0123456789\n"
                             "ALL CAPS then lower\n";
    ASSERT_NE(type_text_utf8(text.c_str(), 0), TYPE_FAILED);
    EXPECT_EQ(wait_for_text(out, text, 10000), text);
    const std::string plain = "plain keys, typed 0123456789\n";
    EXPECT_EQ(platform_active()->typing_needs_remap(plain.c_str()), 0);
    ASSERT_NE(type_text_utf8(plain.c_str(), 0), TYPE_FAILED);
    EXPECT_EQ(wait_for_text(out, text + plain, 10000), text + plain);
}

// The focused foot is a terminal: the text outside the layout is pasted with Ctrl+Shift+V.
TEST_F(GnomeShell, TextOutsideTheLayoutIsPastedWithTheTerminalsKeys) {
    std::string out, why;
    ASSERT_TRUE(foot_open(&session_, &out, &why)) << why;
    const std::string text = "Grüße, Ωμέγα, Привет, 日本語 ✓ 🎉 A@b\n";
    ASSERT_NE(type_text_utf8(text.c_str(), 0), TYPE_FAILED);
    EXPECT_EQ(wait_for_text(out, text, 10000), text);
}

TEST_F(GnomeShell, StatusSaysTheExtensionNamesApplications) {
    ASSERT_EQ(
        quavel({"start", "--backend", "gnome", "--mode", "clipboard", "--poll-ms", "50"}, true), 0);
    std::string status;
    ASSERT_TRUE(wait_until([&] {
        return quavel({"status"}, false, &status) == 0 &&
               status.find("focus:") != std::string::npos;
    })) << status;
    EXPECT_NE(status.find("backend:  gnome"), std::string::npos) << status;
    // Before GNOME 48 the shell's input method may drop modifiers, and status says what follows.
    std::string version;
    child_options o;
    o.out = child_io::pipe;
    child_run({"gnome-shell", "--version"}, o, &version, 10000);
    size_t digit = version.find_first_of("0123456789");
    const bool before_48 = digit != std::string::npos && atoi(version.c_str() + digit) < 48;
    EXPECT_NE(status.find(before_48 ? "typing:   mutter remote desktop; text that needs Shift or "
                                      "AltGr is pasted"
                                    : "typing:   mutter remote desktop\n"),
              std::string::npos)
        << status;
    EXPECT_NE(status.find("focus:    the quavel GNOME Shell extension"), std::string::npos)
        << status;
}

// GTK 3 hands the input method the whole paragraph at every key: a long one typed too fast got the
// window disconnected. Paced, 2,000 characters of one paragraph arrive whole.
TEST_F(GnomeShell, LongGtk3ParagraphSurvivesTyping) {
    std::string out, why;
    ASSERT_TRUE(gtk4_open(&session_, &out, &why, 3)) << why;
    std::string text;
    while (text.size() < 2000)
        text += "one long paragraph of plain words typed key by key ";
    text.resize(2000);
    ASSERT_EQ(platform_active()->typing_needs_remap(text.c_str()), 1); // the worker would paste it
    ASSERT_NE(type_text_utf8(text.c_str(), 0), TYPE_FAILED);
    EXPECT_EQ(wait_for_text(out, text, 60000), text);
}

// `quavel setup gnome --hotkey ctrl+alt+e` bound the keys to `quavel trigger` (for the default
// store): pressed, the worker expands the copied trigger into the focused window.
TEST_F(GnomeShell, CustomShortcutRunsTheTrigger) {
    std::string out, why;
    ASSERT_TRUE(gtk4_open(&session_, &out, &why)) << why;
    store_ = session_.dir + "/config/quavel/snippets.json";
    ASSERT_EQ(quavel({"start", "--backend", "gnome", "--hotkey", "ctrl+alt+e"}, true), 0);
    ASSERT_TRUE(wait_until([&] { return quavel({"status"}) == 0; }));
    write_file(session_.dir + "/copy.json", R"({"text/plain;charset=utf-8": "Pj5lbWFpbA=="})");
    ASSERT_EQ(peer_command(&session_, "own " + session_.dir + "/copy.json"), "ok");
    // The daemon takes its shortcuts from the shell a moment after it starts: pressed until the
    // expansion comes (a press before that reaches the window as Ctrl+Alt+E, which types nothing).
    std::string got;
    for (int i = 0; i < 20 && got.empty(); i++) {
        ASSERT_EQ(peer_command(&session_, "keys 65507 65513 101"), "ok"); // Control_L Alt_L e
        got = wait_for_text(out, "someone@example.com", 1000);
    }
    EXPECT_EQ(got, "someone@example.com") << read_file(store_ + ".log");
}

// `quavel expand` of a 2,000-character mixed text (capitals, symbols, line breaks, other scripts)
// arrives exact in foot and in a GTK4 window: pasted, with each one's own keys.
TEST_F(GnomeShell, ExpandOfALongMixedTextArrivesExactInFootAndGtk4) {
    std::string text;
    const char *parts[] = {"Capitals & Symbols: {x} <y> \"z\" 100% ", "ж中😀é Ωμέγα ", "end\n"};
    for (int i = 0; decode(text).size() < 2000 || text.back() != '\n'; i++)
        text += parts[i % 3]; // ending in a line feed: foot's tty hands cat whole lines
    ASSERT_EQ(quavel({"add", ":long", text}), 0) << read_file(store_ + ".log");
    for (int gtk : {0, 4}) {
        std::string out, why;
        if (gtk)
            ASSERT_TRUE(gtk4_open(&session_, &out, &why)) << why;
        else
            ASSERT_TRUE(foot_open(&session_, &out, &why)) << why;
        ASSERT_EQ(quavel({"expand", ":long"}, false, &why), 0) << read_file(store_ + ".log");
        EXPECT_EQ(wait_for_text(out, text, 15000), text) << (gtk ? "GTK4" : "foot");
        app_stop_all(&session_);
    }
}

// On the portal's route the hotkey is GNOME's own global shortcut: the worker asks for it, GNOME
// Settings' dialog shows it with the user's keys and the user adds it; pressed, the keys expand
// the copied trigger (typed once the remote desktop dialog is allowed too).
TEST_F(GnomeShell, PortalHotkeyAddedInTheDialogExpandsTheCopiedText) {
    const char provider[] = "/usr/libexec/gnome-control-center-global-shortcuts-provider";
    if (access(provider, X_OK) != 0) GTEST_SKIP() << "GNOME Settings has no global shortcuts here";
    // The dialog's program is started by the bus: it must be on the accessibility bus, which the
    // session's programs are kept off.
    child_options q;
    q.env = gnome_env(&session_);
    q.clear_env = true;
    ASSERT_EQ(child_run({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                         "--object-path", "/org/freedesktop/DBus", "--method",
                         "org.freedesktop.DBus.UpdateActivationEnvironment",
                         "{'GTK_A11Y': 'atspi', 'NO_AT_BRIDGE': '0'}"},
                        q, nullptr, 5000),
              0);
    std::string why, out;
    if (!portal_start(&session_, &why, true)) GTEST_SKIP() << why;
    ASSERT_TRUE(gtk4_open(&session_, &out, &why)) << why;
    ASSERT_EQ(quavel({"add", ":hi", "Hello, shortcut!"}), 0);
    // Other keys than the custom shortcut the session was set up with.
    ASSERT_EQ(quavel_run(QV_CLI, store_, {"start", "--backend", "gnome", "--hotkey", "ctrl+alt+q"},
                         &worker_, {"QUAVEL_GNOME_ROUTE=portal"}),
              0);
    ASSERT_EQ(dialog("shortcuts", 30), "ok") << read_file(store_ + ".log");
    ASSERT_TRUE(wait_until([&] {
        return read_file(store_ + ".log").find("the hotkey is the desktop's global shortcut") !=
               std::string::npos;
    })) << read_file(store_ + ".log");
    write_file(session_.dir + "/copy.json", R"({"text/plain;charset=utf-8": "c2VlIDpoaQ=="})");
    ASSERT_EQ(peer_command(&session_, "own " + session_.dir + "/copy.json"), "ok"); // "see :hi"
    // The shell takes the new grab a moment after the dialog: pressed until the expansion comes,
    // the first one asking for the keyboard (the remote desktop dialog, allowed).
    std::string got;
    for (int i = 0; i < 10 && got.empty(); i++) {
        ASSERT_EQ(peer_command(&session_, "keys 65507 65513 113"), "ok"); // Control_L Alt_L q
        dialog("allow", 2);
        got = wait_for_text(out, "Hello, shortcut!", 2000);
    }
    EXPECT_EQ(got, "Hello, shortcut!") << read_file(store_ + ".log");
}
