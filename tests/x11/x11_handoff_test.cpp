// The clipboard given back after a paste outlives the worker: on a private Xvfb with a real
// clipboard manager (xfsettingsd, which implements SAVE_TARGETS through MULTIPLE), the user's
// text and binary data are still on CLIPBOARD after the stop, served by the manager, byte for byte.
// Without a manager the stop says that the clipboard ends with the worker.
// gtest before Xlib: Xlib's macros (None, Bool) clash with gtest's names.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "core/engine.h"
#include "platform/platform_ops.h"
#include "quavel.h"
#include "x11_fixture.h"

namespace {

// xfsettingsd on its own session bus, in a process group of its own so that the bus and the
// configuration daemon it starts end with it.
struct manager_proc {
    pid_t pid = 0;
};

Window selection_owner_of(const char *selection) {
    Display *d = test_display();
    return XGetSelectionOwner(d, XInternAtom(d, selection, False));
}

bool manager_start(manager_proc *m, const std::string &config_dir, std::string *why) {
    if (!have_program("xfsettingsd") || !have_program("dbus-run-session")) {
        *why = "xfsettingsd (xfce4-settings) or dbus-run-session is not installed (scripts/setup "
               "installs them)";
        return false;
    }
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        // Its settings stay in the test's directory.
        setenv("XDG_CONFIG_HOME", config_dir.c_str(), 1);
        setenv("NO_AT_BRIDGE", "1", 1);
        execlp("dbus-run-session", "dbus-run-session", "--", "xfsettingsd", "--no-daemon",
               "--disable-wm-check", (char *)nullptr);
        _exit(127);
    }
    if (pid < 0) {
        *why = "fork failed";
        return false;
    }
    setpgid(pid, pid);
    m->pid = pid;
    for (int i = 0; i < 1000; i++) {
        if (selection_owner_of("CLIPBOARD_MANAGER") != None) return true;
        usleep(10000);
    }
    *why = "xfsettingsd did not take CLIPBOARD_MANAGER within 10 s";
    return false;
}

// Ends the group, and waits until the server has seen the manager go.
void manager_stop(manager_proc *m) {
    if (m->pid <= 0) return;
    kill(-m->pid, SIGTERM);
    for (int i = 0; i < 200 && selection_owner_of("CLIPBOARD_MANAGER") != None; i++)
        usleep(10000);
    // What the bus started (the configuration daemon) goes with the group.
    kill(-m->pid, SIGKILL);
    int status;
    waitpid(m->pid, &status, 0);
    for (int i = 0; i < 200 && selection_owner_of("CLIPBOARD_MANAGER") != None; i++)
        usleep(10000);
    m->pid = 0;
}

class X11Handoff : public X11Test {
protected:
    void SetUp() override {
        X11Test::SetUp();
        if (IsSkipped()) return;
        engine_reset_for_tests();
        if (!have_program("xclip"))
            GTEST_SKIP() << "xclip is not installed (scripts/setup installs it)";
        engine_with_snippet(dir_, ">>long", long_);
    }
    void TearDown() override {
        engine_reset_for_tests();
        xclip_stop(&user_);
        manager_stop(&manager_);
        X11Test::TearDown();
    }
    // The user's content on the clipboard, then a paste long enough to go by the clipboard: once
    // the editor has the text, quavel serves the user's content again.
    void paste_over(const std::string &content, const char *target) {
        start_client("--paste");
        ASSERT_TRUE(xclip_set(&user_, content, target));
        ASSERT_EQ(qv_start(nullptr), 1) << qv_last_error();
        ASSERT_EQ(qv_watch_pass_text("see >>long", nullptr), 1) << qv_last_error();
        ASSERT_EQ(client_wait(&client_, long_.size()), long_);
        xclip_stop(&user_); // it let go when quavel took the clipboard; gone for sure now
    }
    const std::string long_ = std::string(400, 'p') + " end";
    xclip_owner user_;
    manager_proc manager_;
};

} // namespace

// Text and 200 KiB of binary data (larger than one property: the manager's fetch goes by INCR).
// Not an image: a manager may keep those by taking the clipboard itself, whatever the hand-off.
TEST_F(X11Handoff, ManagerKeepsTheUsersClipboardAfterTheStop) {
    std::string why;
    if (!manager_start(&manager_, dir_, &why)) GTEST_SKIP() << why;
    std::string blob = std::string("\0\x01\xff", 3);
    for (unsigned i = 0; blob.size() < 200 * 1024; i++)
        blob.push_back((char)((i * 2654435761u) >> 24));
    struct Case {
        const char *name;
        std::string content;
        const char *target;
    } cases[] = {
        {"text", "the user's own words ✓", nullptr},
        {"binary", blob, "application/octet-stream"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        paste_over(k.content, k.target);
        uint64_t t0 = now_millis();
        EXPECT_EQ(qv_stop(), 1);
        EXPECT_STREQ(qv_stop_notice(), "") << "the manager took it";
        EXPECT_LT(now_millis() - t0, 2500u) << "the hand-off is bounded";
        // Nobody reads our events any more: only the manager can answer now.
        Window owner = selection_owner_of("CLIPBOARD");
        EXPECT_NE(owner, None);
        EXPECT_EQ(owner, selection_owner_of("CLIPBOARD_MANAGER")) << "the manager took it";
        std::string back;
        EXPECT_TRUE(xclip_get(&back, k.target));
        EXPECT_EQ(back.size(), k.content.size());
        EXPECT_TRUE(back == k.content) << "the content changed";
        client_stop(&client_);
    }
}

// No manager: the stop returns at once and says the clipboard ends with the worker. The host
// (this test, which calls nothing more) goes on running: an application pasting still gets the
// user's clipboard, until the user copies something else.
TEST_F(X11Handoff, WithoutAManagerTheStopWarns) {
    ASSERT_EQ(selection_owner_of("CLIPBOARD_MANAGER"), (Window)None);
    paste_over("the user's own words", nullptr);
    uint64_t t0 = now_millis();
    EXPECT_EQ(qv_stop(), 1);
    EXPECT_LT(now_millis() - t0, 500u);
    EXPECT_STREQ(qv_stop_notice(), "the clipboard quavel gave back after a paste ends with the "
                                   "worker: no clipboard manager runs to keep it");
    std::string back;
    EXPECT_TRUE(xclip_get(&back)) << "nobody answered the paste";
    EXPECT_EQ(back, "the user's own words");
    ASSERT_TRUE(xclip_set(&user_, "copied after the stop"));
    EXPECT_TRUE(xclip_get(&back));
    EXPECT_EQ(back, "copied after the stop");
}

// A manager that owns CLIPBOARD_MANAGER but never answers (hung, or not a real one) holds the
// stop for the bound only, and the stop says the clipboard was not taken.
TEST_F(X11Handoff, SilentManagerHoldsTheStopForTheBoundOnly) {
    Display *d = test_display();
    Window silent = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(d, XInternAtom(d, "CLIPBOARD_MANAGER", False), silent, CurrentTime);
    XSync(d, False);
    paste_over("the user's own words", nullptr);
    uint64_t t0 = now_millis();
    EXPECT_EQ(qv_stop(), 1);
    uint64_t took = now_millis() - t0;
    EXPECT_GE(took, 1900u) << "it waited for the manager";
    EXPECT_LT(took, 4000u) << "and no longer than the bound";
    EXPECT_STREQ(qv_stop_notice(), "the clipboard manager did not take the clipboard quavel gave "
                                   "back after a paste: it ends with the worker");
    XDestroyWindow(d, silent);
    XSync(d, False);
}

// Nothing of quavel's on the clipboard (no paste, or the user copied since): nothing to say.
TEST_F(X11Handoff, NothingToHandWhenTheClipboardIsNotOurs) {
    start_client("--paste");
    ASSERT_EQ(qv_start(nullptr), 1) << qv_last_error();
    ASSERT_EQ(qv_watch_pass_text("see >>long", nullptr), 1) << qv_last_error();
    ASSERT_EQ(client_wait(&client_, long_.size()), long_);
    ASSERT_TRUE(xclip_set(&user_, "copied after the paste"));
    EXPECT_EQ(qv_stop(), 1);
    EXPECT_STREQ(qv_stop_notice(), "");
    std::string back;
    EXPECT_TRUE(xclip_get(&back));
    EXPECT_EQ(back, "copied after the paste");
}
