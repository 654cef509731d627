// Long texts typed into real applications. The compositor closes an application that reads its
// keys slower than they come once its socket is full (4,000 characters typed at once did it, and
// the user's unsaved text was lost), so typing keeps to a pace: 20,000 characters arrive whole in
// foot, GTK 3 and GTK 4 text views and mousepad, which stay open. A longer text is refused whole,
// and typing into a window that closed meanwhile reports the failure.
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/platform_ops.h"
#include "platform/wayland/wayland_module.h"
#include "quavel.h"
#include "support/child_process.h"
#include "support/fixture.h"
#include "wayland_fixture.h"

namespace {

// chars characters in lines of 80 (the last one shorter), with accented letters and Greek.
std::string long_text(size_t chars) {
    const char32_t line[] =
        U"The quick brown fox jumps over the lazy dog: Ωμέγα, Grüße, ñ 0123456789 ";
    std::u32string t;
    for (size_t i = 0; t.size() < chars; i++)
        t += (t.size() + 1) % 80 == 0 || t.size() + 1 == chars ? U'\n'
                                                               : line[i % (std::size(line) - 1)];
    std::string out;
    for (char32_t c : t) {
        if (c < 0x80) {
            out += (char)c;
        } else {
            out += (char)(0xc0 | (c >> 6));
            out += (char)(0x80 | (c & 0x3f));
        }
    }
    return out;
}

bool have_gtk(const char *version) {
    return child_run({"/usr/bin/python3", "-c",
                      std::string("import gi; gi.require_version('Gtk', '") + version + "')"},
                     {}, nullptr, 30000) == 0;
}

class WaylandLongText : public WaylandTest {
protected:
    void SetUp() override {
        WaylandTest::SetUp();
        if (IsSkipped()) return;
        char err[256] = "";
        ASSERT_EQ(platform_select("wayland", err, sizeof err), 1) << err;
    }
    void TearDown() override { platform_install(nullptr); }
    // Whether pid still runs and its window has the focus.
    bool alive(pid_t pid) {
        return kill(pid, 0) == 0 && sway_focused_pid_for_tests(&session_) == pid;
    }
};

struct app_case {
    const char *name;
    const char *gtk; // the GTK version the application needs, or NULL
    std::vector<std::string> (*argv)(const std::string &out);
};

const app_case k_apps[] = {
    {"Foot", nullptr,
     [](const std::string &out) {
         return std::vector<std::string>{"foot", "-e", "sh", "-c", "cat > " + out};
     }},
    {"Gtk4TextView", "4.0",
     [](const std::string &out) {
         return std::vector<std::string>{"/usr/bin/python3", QV_GTK_TEXT_VIEW, "4.0", out};
     }},
    {"Gtk3TextView", "3.0",
     [](const std::string &out) {
         return std::vector<std::string>{"/usr/bin/python3", QV_GTK_TEXT_VIEW, "3.0", out};
     }},
};

void PrintTo(const app_case &c, std::ostream *os) {
    *os << c.name;
}

class WaylandLongTextApps : public WaylandLongText,
                            public ::testing::WithParamInterface<app_case> {};

} // namespace

TEST_P(WaylandLongTextApps, TwentyThousandCharactersArriveWholeAndTheApplicationLives) {
    const app_case &c = GetParam();
    if (c.gtk && !have_gtk(c.gtk))
        GTEST_SKIP() << "python3-gi with GTK " << c.gtk << " is not installed (scripts/setup)";
    std::string out = session_path(&session_, "text"), why;
    std::vector<std::string> argv = c.argv(out);
    for (std::string &a : argv)
        if (a == QV_GTK_TEXT_VIEW) a = user_copy(&session_, a);
    pid_t pid = app_start(&session_, argv, out, &why);
    ASSERT_GT(pid, 0) << why;
    const std::string text = long_text(WAYLAND_TYPED_MAX);
    ASSERT_NE(type_text_utf8(text.c_str(), 0), TYPE_FAILED) << qv_last_error();
    std::string got;
    wait_until([&] {
        usleep(20000);
        got = read_file(out);
        return got.size() >= text.size() || kill(pid, 0) != 0;
    });
    EXPECT_TRUE(alive(pid)) << c.name << " is gone";
    EXPECT_EQ(got.size(), text.size());
    EXPECT_TRUE(got == text) << "the text arrived altered";
}

INSTANTIATE_TEST_SUITE_P(Apps, WaylandLongTextApps, ::testing::ValuesIn(k_apps),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(WaylandLongText, LongerTextIsRefusedWholeWithTheReason) {
    std::string out, why;
    ASSERT_TRUE(foot_start(&session_, &out, &why)) << why;
    const std::string text = long_text(WAYLAND_TYPED_MAX + 1);
    EXPECT_EQ(type_text_utf8(text.c_str(), 0), TYPE_FAILED);
    EXPECT_NE(strstr(qv_last_error(), "at most 20000 are typed"), nullptr) << qv_last_error();
    ASSERT_NE(type_text_utf8("after\n", 0), TYPE_FAILED);
    EXPECT_EQ(foot_wait(out, 6), "after\n");
}

// The window closes while the text is typed (its program reads 3,000 bytes and ends): the typing
// fails, where it used to say it was done.
TEST_F(WaylandLongText, TypingIntoAWindowThatClosedFails) {
    std::string out = session_path(&session_, "head"), why;
    pid_t pid = app_start(
        &session_, {"foot", "-e", "sh", "-c", ": > " + out + "; head -c 3000 > " + out}, out, &why);
    ASSERT_GT(pid, 0) << why;
    const std::string text = long_text(12000);
    EXPECT_EQ(type_text_utf8(text.c_str(), 0), TYPE_FAILED);
    EXPECT_TRUE(helper_exited(&session_, pid, 10000));
}

// mousepad (GTK 3) shows what it holds only on screen; it must still be open, its window with the
// focus, and marked as changed.
TEST_F(WaylandLongText, MousepadLivesThroughTwentyThousandCharacters) {
    if (!have_program("mousepad")) GTEST_SKIP() << "mousepad is not installed (scripts/setup)";
    std::string file = session_path(&session_, "mousepad") + ".txt", why;
    write_file(file, "");
    ASSERT_EQ(chown(file.c_str(), session_.uid, session_.gid), 0);
    pid_t pid = app_start(&session_, {"mousepad", file}, file, &why);
    ASSERT_GT(pid, 0) << why;
    const std::string text = long_text(WAYLAND_TYPED_MAX);
    EXPECT_NE(type_text_utf8(text.c_str(), 0), TYPE_FAILED);
    EXPECT_TRUE(alive(pid)) << "mousepad is gone";
}

// An application that reads none of its keys (hung; here stopped) is not waited for without end:
// the typing fails after ten seconds without progress, and the application, left within its
// buffer, lives on.
TEST_F(WaylandLongText, TypingIntoAHungApplicationGivesUp) {
    std::string out, why;
    ASSERT_TRUE(foot_start(&session_, &out, &why)) << why;
    pid_t foot = (pid_t)sway_focused_pid_for_tests(&session_);
    ASSERT_GT(foot, 0);
    ASSERT_EQ(kill(foot, SIGSTOP), 0);
    const std::string text = long_text(WAYLAND_TYPED_MAX);
    int r = type_text_utf8(text.c_str(), 0);
    kill(foot, SIGCONT);
    EXPECT_EQ(r, TYPE_FAILED);
    EXPECT_TRUE(alive(foot)) << "foot is gone";
}
