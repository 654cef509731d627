// The remote desktop portal's route end to end: the real xdg-desktop-portal, a test backend behind
// it whose dialog a file answers (portal_backend.py), headless mutter, a GTK4 window, and the
// quavel command run as a user would, each expansion a process of its own. The first expansion
// shows the dialog; allowed, its text arrives and the restore token is kept private; later ones
// start from the token without a dialog. Declined, nothing is typed, no token kept, and the user
// is told why. A token file that another user could have planted or read is refused.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gnome_fixture.h"
#include "support/cli_run.h"
#include "support/fixture.h"

namespace {

class GnomePortal : public GnomeTest {
protected:
    void SetUp() override {
        GnomeTest::SetUp();
        if (IsSkipped()) return;
        if (!portal_up_ && why_portal_.empty()) {
            portal_up_ = portal_start(&session_, &why_portal_);
        }
        if (!portal_up_) GTEST_SKIP() << why_portal_;
        state_ = session_.dir + "/state";
        setenv("XDG_STATE_HOME", state_.c_str(), 1);
        token_ = state_ + "/quavel/remote-desktop-token";
        unlink(token_.c_str());
        truncate(portal_log_path(&session_).c_str(), 0);
        store_ = session_.dir + "/store.json";
        ASSERT_EQ(quavel({"add", ":hi", "Hello, Portal!"}), 0) << said_;
        ASSERT_EQ(quavel({"add", ":bye", "So long."}), 0) << said_;
        std::string why;
        ASSERT_TRUE(gtk4_open(&session_, &out_, &why)) << why;
    }
    void TearDown() override { app_stop_all(&session_); }

    void answer(const char *word) { write_file(portal_answer_path(&session_), word); }
    std::string portal_log() { return read_file(portal_log_path(&session_)); }
    // The quavel command on the portal's route; what it said into said_.
    int quavel(std::vector<std::string> args) {
        truncate((store_ + ".log").c_str(), 0);
        int r = quavel_run(QV_CLI, store_, args, nullptr, {"QUAVEL_GNOME_ROUTE=portal"});
        said_ = read_file(store_ + ".log");
        return r;
    }

    static bool portal_up_;
    static std::string why_portal_;
    std::string state_, token_, store_, out_, said_;
};

bool GnomePortal::portal_up_ = false;
std::string GnomePortal::why_portal_;

mode_t mode_of(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

} // namespace

TEST_F(GnomePortal, AllowedOnceThenRestoredWithoutADialog) {
    answer("allow");
    ASSERT_EQ(quavel({"expand", "--backend", "gnome", ":hi"}), 0) << said_;
    EXPECT_EQ(wait_for_text(out_, "Hello, Portal!", 10000), "Hello, Portal!");
    EXPECT_EQ(portal_log().find("dialog"), 0u) << portal_log();
    ASSERT_TRUE(file_exists(token_));
    EXPECT_EQ(mode_of(token_), 0600u);
    EXPECT_EQ(mode_of(state_ + "/quavel"), 0700u);
    std::string token = read_file(token_);
    // The token is never said.
    EXPECT_EQ(said_.find(token.substr(0, 36)), std::string::npos) << said_;

    // A dialog now would be declined: the text arrives only through the restored session.
    answer("deny");
    truncate(portal_log_path(&session_).c_str(), 0);
    ASSERT_EQ(quavel({"expand", "--backend", "gnome", ":bye"}), 0) << said_ << portal_log();
    EXPECT_EQ(wait_for_text(out_, "Hello, Portal!So long.", 10000), "Hello, Portal!So long.");
    EXPECT_EQ(portal_log().find("dialog"), std::string::npos) << portal_log();
    EXPECT_NE(portal_log().find("restored"), std::string::npos) << portal_log();
#ifdef QV_GNOME_HAS_LIBEI
    // Where mutter hands out EIS sockets (GNOME 46 on), the portal passes one on and keys go
    // through libei.
    if (portal_log().find("no eis") == std::string::npos)
        EXPECT_NE(portal_log().find("eis"), std::string::npos) << portal_log();
#endif
    EXPECT_TRUE(file_exists(token_));
}

TEST_F(GnomePortal, DeclinedTypesNothingKeepsNoTokenAndSaysWhy) {
    answer("deny");
    EXPECT_NE(quavel({"expand", "--backend", "gnome", ":hi"}), 0);
    EXPECT_NE(said_.find("declined"), std::string::npos) << said_;
    EXPECT_FALSE(file_exists(token_));
    // Allowed afterwards, only the second text arrives: the first was never typed.
    answer("allow");
    ASSERT_EQ(quavel({"expand", "--backend", "gnome", ":bye"}), 0) << said_;
    EXPECT_EQ(wait_for_text(out_, "So long.", 10000), "So long.");
}

// A token file someone else could have planted or read is refused before any session: no dialog,
// nothing typed, and the message says what is wrong with which file.
TEST_F(GnomePortal, ATokenFileOthersCouldTouchIsRefused) {
    const bool root = geteuid() == 0;
    struct {
        const char *name;
        bool needs_root;
        void (*spoil)(const std::string &token);
        const char *said;
    } cases[] = {
        {"readable by others", false, [](const std::string &t) { chmod(t.c_str(), 0644); },
         "chmod 600"},
        {"another user's", true,
         [](const std::string &t) { ASSERT_EQ(chown(t.c_str(), 65534, 65534), 0); },
         "belongs to user 65534"},
    };
    answer("allow");
    std::string typed;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && !root) continue;
        unlink(token_.c_str());
        ASSERT_EQ(quavel({"expand", "--backend", "gnome", ":hi"}), 0) << said_; // makes the token
        typed += "Hello, Portal!";
        ASSERT_EQ(wait_for_text(out_, typed, 10000), typed);
        ASSERT_TRUE(file_exists(token_));
        c.spoil(token_);
        truncate(portal_log_path(&session_).c_str(), 0);
        EXPECT_NE(quavel({"expand", "--backend", "gnome", ":bye"}), 0);
        EXPECT_NE(said_.find(c.said), std::string::npos) << said_;
        EXPECT_NE(said_.find(token_), std::string::npos) << said_;
        EXPECT_EQ(portal_log(), "");
    }
    // Nothing of the refused expansions arrived: the window holds what the allowed ones typed.
    unlink(token_.c_str());
    ASSERT_EQ(quavel({"expand", "--backend", "gnome", ":bye"}), 0) << said_;
    typed += "So long.";
    EXPECT_EQ(wait_for_text(out_, typed, 10000), typed);
}

// The clipboard mode on the portal's route: the worker's session asks for the clipboard too (the
// portal's Clipboard interface), expands a trigger another application copied, pastes the
// expansion (outside the layout) and gives that application's three types back byte for byte.
TEST_F(GnomePortal, ClipboardModeThroughThePortalGivesEveryTypeBack) {
    const char *mix = "Grüße 日本語 😀";
    ASSERT_EQ(quavel({"add", ">>mix", mix}), 0) << said_;
    answer("allow");
    child_process worker;
    ASSERT_EQ(quavel_run(QV_CLI, store_,
                         {"start", "--backend", "gnome", "--mode", "clipboard", "--poll-ms", "20"},
                         &worker, {"QUAVEL_GNOME_ROUTE=portal"}),
              0);
    // The worker has its session once it has read the clipboard's baseline through it.
    write_file(session_.dir + "/copy.json", R"({"text/plain;charset=utf-8": "YmFzZWxpbmU="})");
    ASSERT_EQ(peer_command(&session_, "own " + session_.dir + "/copy.json"), "ok");
    ASSERT_TRUE(wait_until([&] { return peer_command(&session_, "served 2") == "ok"; }))
        << read_file(store_ + ".log") << portal_log();
    // "see >>mix" in two text types and a binary one with NUL and bytes that are no UTF-8.
    write_file(session_.dir + "/copy.json", R"({"text/plain;charset=utf-8": "c2VlID4+bWl4",)"
                                            R"( "text/html": "PGk+c2VlID4+bWl4PC9pPg==",)"
                                            R"( "application/x-qv-test": "AAH/AP5xdg=="})");
    ASSERT_EQ(peer_command(&session_, "own " + session_.dir + "/copy.json"), "ok");
    EXPECT_EQ(wait_for_text(out_, mix, 15000), mix) << read_file(store_ + ".log") << portal_log();
    std::string back = session_.dir + "/back.json";
    // Read once the three types are offered again (not the pasted text's five).
    ASSERT_EQ(peer_command(&session_, "types 3"), "ok");
    ASSERT_EQ(peer_command(&session_, "read " + back), "ok 3") << read_file(back);
    std::string got = read_file(back);
    for (const char *member : {"\"text/plain;charset=utf-8\": \"c2VlID4+bWl4\"",
                               "\"text/html\": \"PGk+c2VlID4+bWl4PC9pPg==\"",
                               "\"application/x-qv-test\": \"AAH/AP5xdg==\""})
        EXPECT_NE(got.find(member), std::string::npos) << member << " not in " << got;
    child_stop(&worker);
    // One dialog: the worker's session, clipboard and keyboard together.
    std::string log = portal_log();
    EXPECT_EQ(log.find("dialog"), log.rfind("dialog")) << log;
}

// The hotkey on the portal's route is the desktop's global shortcut: the worker binds one with the
// user's keys as the preferred trigger (one dialog), and each press expands the copied text.
TEST_F(GnomePortal, HotkeyIsTheDesktopsGlobalShortcut) {
    answer("allow");
    child_process worker;
    ASSERT_EQ(quavel_run(QV_CLI, store_, {"start", "--backend", "gnome", "--hotkey", "ctrl+alt+e"},
                         &worker, {"QUAVEL_GNOME_ROUTE=portal"}),
              0);
    ASSERT_TRUE(wait_until([&] {
        return read_file(store_ + ".log").find("the hotkey is the desktop's global shortcut") !=
               std::string::npos;
    })) << read_file(store_ + ".log");
    EXPECT_NE(portal_log().find("shortcuts CTRL+ALT+e"), std::string::npos) << portal_log();
    // Named by its desktop entry's app id (GNOME's own shortcuts refuse a caller without one).
    EXPECT_NE(portal_log().find("shortcuts-app io.github.quavel\n"), std::string::npos)
        << portal_log();
    write_file(session_.dir + "/copy.json", R"({"text/plain;charset=utf-8": "c2VlIDpoaQ=="})");
    ASSERT_EQ(peer_command(&session_, "own " + session_.dir + "/copy.json"), "ok"); // "see :hi"
    ASSERT_TRUE(portal_press(&session_));
    EXPECT_EQ(wait_for_text(out_, "Hello, Portal!", 10000), "Hello, Portal!")
        << read_file(store_ + ".log") << portal_log();
    child_stop(&worker);
}
