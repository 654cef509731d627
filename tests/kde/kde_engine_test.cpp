// The engine and the quavel command end to end on the KDE backend: `quavel expand` picks the kde
// backend by itself on Plasma and a long mixed text arrives exactly; a hotkey worker registers its
// hotkey as KWin's global shortcut, expands the copied trigger when KWin signals it (or `quavel
// trigger` asks), says in `status` how it types and what names the application, and takes the
// shortcut away again on stop.
#include <fcntl.h>
#include <linux/input-event-codes.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "kde_fixture.h"
#include "kde_keyboard.h"
#include "platform/process_name.h"
#include "support/child_process.h"
#include "support/cli_run.h"

namespace {

std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool wait_until(const std::function<bool()> &ready, int timeout_ms = 10000) {
    for (int waited = 0; waited < timeout_ms; waited += 20, usleep(20000))
        if (ready()) return true;
    return ready();
}

// About 2,000 characters of mixed scripts, symbols and line breaks (a stored text's last line
// break is not kept).
std::string long_mixed(void) {
    std::string s;
    for (int line = 0; s.size() < 2600; line++)
        s += "Line " + std::to_string(line) + ": Grüße, Ωμέγα, Привет, 日本語 ✓ €5 {a|b} ~`\n";
    s.pop_back();
    return s;
}

class KdeEngine : public KdeTest {
protected:
    void SetUp() override {
        KdeTest::SetUp();
        if (IsSkipped()) return;
        store_ = session_.dir + "/store.json";
        unlink(store_.c_str());
        std::string why;
        ASSERT_TRUE(gtk_open(&session_, "4.0", &out_, &pid_, &why)) << why;
    }
    void TearDown() override {
        if (worker_.pid) {
            quavel({"stop"});
            child_stop(&worker_);
        }
        KdeTest::TearDown();
    }
    int quavel(std::vector<std::string> args, bool background = false,
               std::vector<std::string> env = {}) {
        return quavel_run(QV_CLI, store_, std::move(args), background ? &worker_ : nullptr, env);
    }
    std::string shortcut(void) {
        return kwin_run(&session_,
                        {"gdbus", "call", "--session", "--dest", "org.kde.kglobalaccel",
                         "--object-path", "/kglobalaccel", "--method",
                         "org.kde.KGlobalAccel.shortcut", "['quavel', 'expand', 'quavel', '']"});
    }
    std::string store_, out_;
    pid_t pid_ = 0;
    child_process worker_;
};

struct inject_case {
    const char *name, *inject;
    std::string text;
    bool pasted;
};

// Each against what the worker would choose by itself: 100 characters or more are pasted, a short
// plain text typed.
const inject_case k_injects[] = {
    {"TypeKeepsToTypingALongText", "type", std::string(150, 'k') + " typed, AbC 1+1=2", false},
    {"PastePastesAShortText", "paste", "Short, PASTED 42", true},
};

class KdeInject : public KdeEngine, public ::testing::WithParamInterface<inject_case> {};

} // namespace

// A rule's --inject is honoured. A paste takes the clipboard (wl-copy, which served it, ends) and
// gives it back byte for byte; typing never touches it.
TEST_P(KdeInject, RuleForcesTheRoute) {
    const inject_case &c = GetParam();
    const std::string app = process_file_name(pid_);
    ASSERT_EQ(quavel({"add", ";x", c.text}), 0) << read_file(store_ + ".log");
    ASSERT_EQ(quavel({"rule", app, "--inject", c.inject}), 0) << read_file(store_ + ".log");
    ASSERT_EQ(
        quavel({"start", "--backend", "kde", "--hotkey", "ctrl+alt+e", "--poll-ms", "20"}, true),
        0);
    ASSERT_TRUE(wait_until([&] { return quavel({"status"}) == 0; }));
    const std::string copied = "see you ;x";
    ASSERT_TRUE(kwin_copy(&session_, copied, "text/plain;charset=utf-8"));
    const size_t copier = session_.apps.size() - 1;
    ASSERT_EQ(quavel({"trigger"}), 0);
    EXPECT_EQ(wait_for_text(out_, c.text, 15000), c.text) << read_file(store_ + ".log");
    EXPECT_EQ(child_exited(&session_.apps[copier], c.pasted ? 10000 : 0), c.pasted);
    // Given back once the application has fetched the text, a moment after it arrived.
    std::string back;
    EXPECT_TRUE(wait_until([&] {
        back = kwin_run(&session_, {"wl-paste", "--no-newline", "-t", "text/plain;charset=utf-8"});
        return back == copied;
    })) << back;
}

INSTANTIATE_TEST_SUITE_P(Routes, KdeInject, ::testing::ValuesIn(k_injects),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(KdeEngine, ExpandPicksTheKdeBackendAndALongMixedTextArrivesExactly) {
    const std::string text = long_mixed();
    std::ofstream(session_.dir + "/long.txt", std::ios::binary) << text;
    ASSERT_EQ(quavel({"add", ">>long", "--file", session_.dir + "/long.txt"}), 0)
        << read_file(store_ + ".log");
    ASSERT_EQ(quavel({"expand", ">>long"}, false, {"XDG_CURRENT_DESKTOP=KDE"}), 0)
        << read_file(store_ + ".log");
    EXPECT_EQ(wait_for_text(out_, text, 20000), text);
}

TEST_F(KdeEngine, HotkeyWorkerExpandsOnKwinsShortcutAndTrigger) {
    const std::string ctrl_alt_e = std::to_string(0x04000000 | 0x08000000 | 'E');
    ASSERT_EQ(
        quavel({"start", "--backend", "kde", "--hotkey", "ctrl+alt+e", "--poll-ms", "20"}, true),
        0);
    ASSERT_TRUE(wait_until([&] { return quavel({"status"}) == 0; }));
    ASSERT_TRUE(wait_until([&] { return shortcut().find(ctrl_alt_e) != std::string::npos; }))
        << shortcut() << read_file(store_ + ".log");
    ASSERT_TRUE(kwin_copy(&session_, "see you >>email", "text/plain;charset=utf-8"));
    usleep(300000); // a hotkey-mode worker does nothing by itself
    EXPECT_EQ(read_file(out_), "");
    // What KWin does when the keys are pressed.
    kwin_run(&session_, {"gdbus", "call", "--session", "--dest", "org.kde.kglobalaccel",
                         "--object-path", "/component/quavel", "--method",
                         "org.kde.kglobalaccel.Component.invokeShortcut", "expand"});
    EXPECT_EQ(wait_for_text(out_, "someone@example.com", 10000), "someone@example.com");
    ASSERT_EQ(quavel({"trigger"}), 0);
    const std::string twice = "someone@example.comsomeone@example.com";
    EXPECT_EQ(wait_for_text(out_, twice, 10000), twice);

    {
        child_options o;
        std::string out;
        child_run({QV_CLI, "--store", store_, "status"}, o, &out, 10000);
        // EIS on KWin 6.1 and later, fake input before.
        EXPECT_TRUE(out.find("typing:   KWin EIS (libei)") != std::string::npos ||
                    out.find("typing:   KWin fake input") != std::string::npos)
            << out;
        EXPECT_NE(out.find("focus:    KWin window management"), std::string::npos) << out;
    }
    ASSERT_EQ(quavel({"stop"}), 0);
    child_stop(&worker_);
    worker_ = {};
    EXPECT_EQ(shortcut().find(ctrl_alt_e), std::string::npos) << shortcut();
}

// The keys themselves, pressed on a keyboard KWin reads as it reads the user's: its global shortcut
// fires, the worker expands the copied trigger, and the keys reach no window.
TEST_F(KdeEngine, PressingTheHotkeyExpandsTheCopiedTrigger) {
    const std::string ctrl_alt_e = std::to_string(0x04000000 | 0x08000000 | 'E');
    ASSERT_EQ(
        quavel({"start", "--backend", "kde", "--hotkey", "ctrl+alt+e", "--poll-ms", "20"}, true),
        0);
    ASSERT_TRUE(wait_until([&] { return shortcut().find(ctrl_alt_e) != std::string::npos; }))
        << shortcut() << read_file(store_ + ".log");
    ASSERT_TRUE(kwin_copy(&session_, "see you >>email", "text/plain;charset=utf-8"));
    std::string why;
    ASSERT_TRUE(kwin_press_chord({KEY_LEFTCTRL, KEY_LEFTALT, KEY_E}, &why)) << why;
    EXPECT_EQ(wait_for_text(out_, "someone@example.com", 10000), "someone@example.com")
        << read_file(store_ + ".log");
}
