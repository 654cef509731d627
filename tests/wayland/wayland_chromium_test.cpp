// Chromium under the Wayland backend. Chromium reads a key by its position before its keysym:
// characters typed on what a PC keyboard has as Escape, BackSpace or Left Control were dropped
// (é lost, 日本語 became 本語), and it cuts a keysym to 16 bits (an emoji became a private-use
// character). Typing keymaps keep to a PC keyboard's character keys, and a text with characters
// above U+FFFF is pasted there. The page shows its text area's text in its title, which sway
// reports.
#include <unistd.h>

#include <string>

#include "platform/platform_ops.h"
#include "quavel.h"
#include "support/child_process.h"
#include "support/fixture.h"
#include "wayland_fixture.h"

namespace {

const char k_page[] = "data:text/html,<title>ready</title><textarea id=t autofocus "
                      "oninput='document.title=encodeURIComponent(t.value)'></textarea>";

std::string percent_decoded(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '%' && i + 2 < s.size()) {
            out += (char)std::stoi(s.substr(i + 1, 2), nullptr, 16);
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

class WaylandChromium : public WaylandTest {
protected:
    void SetUp() override {
        WaylandTest::SetUp();
        if (IsSkipped()) return;
        if (!have_program("chromium")) GTEST_SKIP() << "chromium is not installed (scripts/setup)";
        char err[256] = "";
        ASSERT_EQ(platform_select("wayland", err, sizeof err), 1) << err;
        std::vector<std::string> argv = {"chromium",
                                         "--ozone-platform=wayland",
                                         "--user-data-dir=" + session_path(&session_, "chromium"),
                                         "--no-first-run",
                                         "--no-default-browser-check",
                                         "--disable-gpu"};
        // Its sandbox refuses root; the session's user is root only when the tests are not run
        // as root but by root's own session.
        if (session_.uid == 0) argv.push_back("--no-sandbox");
        argv.push_back(k_page);
        ASSERT_GT(spawn_as_user(&session_, argv), 0);
        bool up = false;
        for (int i = 0; i < 6 && !up; i++)
            up = wait_until([&] {
                usleep(100000);
                return sway_focused_title_for_tests(&session_).rfind("ready", 0) == 0;
            });
        if (!up) {
            std::string log = read_file(session_.dir + "/log");
            // A chroot refuses the user namespaces its sandbox is built on: no browser can run
            // there as an ordinary user, which says nothing about quavel.
            if (log.find("No usable sandbox") != std::string::npos)
                GTEST_SKIP() << "chromium has no usable sandbox here (no user namespaces)";
            FAIL() << "chromium did not come up; the log: " << log;
        }
    }
    void TearDown() override { platform_install(nullptr); }
    // The text area's text once it is expected (or the wait gave up).
    std::string shown(const std::string &expected) {
        std::string got;
        wait_until([&] {
            usleep(20000);
            std::string title = sway_focused_title_for_tests(&session_);
            size_t end = title.rfind(" - Chromium");
            got = percent_decoded(title.substr(0, end));
            return got == expected;
        });
        return got;
    }
};

} // namespace

TEST_F(WaylandChromium, NonAsciiTextArrivesWhole) {
    std::string expected;
    for (const char *text : {"é", "日本語", "Grüße, Привет 🎉 ok"}) {
        SCOPED_TRACE(text);
        ASSERT_NE(type_text_utf8(text, 0), TYPE_FAILED);
        expected += text;
        EXPECT_EQ(shown(expected), expected);
    }
}
