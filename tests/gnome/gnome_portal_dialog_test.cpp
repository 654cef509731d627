// The remote desktop portal's first-run dialog, as GNOME shows it (xdg-desktop-portal-gnome behind
// the real xdg-desktop-portal, over headless mutter), answered as a user would through the
// accessibility bus (portal_dialog.py): allowed once, the text arrives and the restore token is
// kept; the next expansion starts from it without a dialog. (Declining is proven with the test
// backend, gnome_portal_test: this dialog's Cancel, its close action and Escape did nothing under
// headless mutter.)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gnome_fixture.h"
#include "support/child_process.h"
#include "support/fixture.h"

namespace {

class GnomePortalDialog : public GnomeTest {
protected:
    void SetUp() override {
        GnomeTest::SetUp();
        if (IsSkipped()) return;
        if (!portal_up_ && why_portal_.empty())
            portal_up_ = portal_start(&session_, &why_portal_, true);
        if (!portal_up_) GTEST_SKIP() << why_portal_;
        state_ = session_.dir + "/state";
        setenv("XDG_STATE_HOME", state_.c_str(), 1);
        token_ = state_ + "/quavel/remote-desktop-token";
        unlink(token_.c_str());
        store_ = session_.dir + "/store.json";
        ASSERT_EQ(quavel({"add", ":hi", "Hello, GNOME!"}, false), 0);
        std::string why;
        ASSERT_TRUE(gtk4_open(&session_, &out_, &why)) << why;
    }
    void TearDown() override { app_stop_all(&session_); }

    // quavel (on the portal's route) in the background, or waited for; what it says goes to
    // said_path().
    int quavel(std::vector<std::string> args, bool background) {
        args.insert(args.begin(), {QV_CLI, "--store", store_});
        int fd = open(said_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        child_options o;
        o.env = {"QUAVEL_GNOME_ROUTE=portal"};
        o.out_fd = o.err_fd = fd;
        int r = background ? (child_start(&expand_, args, o) ? 0 : -1)
                           : child_run(args, o, nullptr, 30000);
        if (fd >= 0) close(fd);
        return r;
    }
    std::string said_path() const { return session_.dir + "/said"; }
    // What the user does with the dialog (or sees: "none"); the helper's answer.
    std::string dialog(const char *action, int seconds) {
        std::string out;
        child_options o;
        o.env = gnome_env(&session_);
        o.clear_env = true;
        o.out = child_io::pipe;
        child_run({"/usr/bin/python3", QV_GNOME_TEST_DIR "/portal_dialog.py", action,
                   std::to_string(seconds)},
                  o, &out, (seconds + 20) * 1000);
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }
    // The background expansion's exit status and what it said.
    int finished(std::string *said) {
        int r = child_wait(&expand_);
        *said = read_file(said_path());
        return r;
    }

    static bool portal_up_;
    static std::string why_portal_;
    std::string state_, token_, store_, out_;
    child_process expand_;
};

bool GnomePortalDialog::portal_up_ = false;
std::string GnomePortalDialog::why_portal_;

} // namespace

TEST_F(GnomePortalDialog, AllowedInTheDialogThenRestoredWithoutIt) {
    std::string said;
    ASSERT_EQ(quavel({"expand", "--backend", "gnome", ":hi"}, true), 0);
    ASSERT_EQ(dialog("allow", 30), "ok");
    ASSERT_EQ(finished(&said), 0) << said;
    EXPECT_EQ(wait_for_text(out_, "Hello, GNOME!", 10000), "Hello, GNOME!");
    ASSERT_TRUE(file_exists(token_));
    struct stat st;
    ASSERT_EQ(stat(token_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The second time no dialog comes: the text arrives while nobody answers anything.
    ASSERT_EQ(quavel({"expand", "--backend", "gnome", ":hi"}, true), 0);
    ASSERT_EQ(finished(&said), 0) << said;
    EXPECT_EQ(wait_for_text(out_, "Hello, GNOME!Hello, GNOME!", 10000),
              "Hello, GNOME!Hello, GNOME!");
    EXPECT_EQ(dialog("none", 1), "no dialog");
}
