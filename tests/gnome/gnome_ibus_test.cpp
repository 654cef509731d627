// The input method engine under a headless gnome-shell, as a user would use it: quavel-ibus
// registered with the shell's ibus-daemon and selected, keys typed on the seat's keyboard reach
// the application through it, and a trigger typed there becomes its snippet.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/engine.h"
#include "gnome_fixture.h"
#include "platform/platform_ops.h"
#include "quavel.h"
#include "support/child_process.h"
#include "support/fixture.h"

namespace {

const bool k_shell = (GnomeTest::with_shell = true);
const std::string k_address = "123 Example Street\nAuckland 1010\nNew Zealand";
const std::string k_mixed = "Grüße — привет 你好 👋";

std::string json_quote(const std::string &text) {
    std::string q = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') q += '\\';
        if (c == '\n')
            q += "\\n";
        else
            q += c;
    }
    return q + "\"";
}

class GnomeIbus : public GnomeTest {
protected:
    void SetUp() override {
        GnomeTest::SetUp();
        if (IsSkipped()) return;
        // foot_open types its probe through the GNOME backend.
        engine_reset_for_tests();
        char err[256] = "";
        ASSERT_EQ(platform_select("gnome", err, sizeof err), 1) << err;
        // The triggers need no Shift: GNOME Shell 43's input method reads a key that follows Shift
        // closely as if Shift were up now and then on a loaded machine, whoever the engine is.
        store_ = session_.dir + "/ibus-store.json";
        ASSERT_EQ(qv_configure(("{\"store\":\"" + store_ + "\"}").c_str()), 1) << qv_last_error();
        ASSERT_EQ(qv_snippet_add(
                      ("{\"trigger\":\";addr\",\"text\":" + json_quote(k_address) + "}").c_str()),
                  1)
            << qv_last_error();
        ASSERT_EQ(
            qv_snippet_add(("{\"trigger\":\";mix\",\"text\":" + json_quote(k_mixed) + "}").c_str()),
            1)
            << qv_last_error();
        // Triggers typed with the layouts of the layout cases.
        for (const char *snippet :
             {R"({"trigger":"#café","text":"coffee"})", R"({"trigger":"#zü","text":"Zürich"})",
              R"({"trigger":".пр","text":"привет"})"})
            ASSERT_EQ(qv_snippet_add(snippet), 1) << qv_last_error();
        ASSERT_EQ(qv_snippet_add(R"({"trigger":"btw","text":"by the way","word":true})"), 1)
            << qv_last_error();
        // Renders to nothing but an error: it uses itself.
        ASSERT_EQ(qv_snippet_add(R"({"trigger":";loop","text":"{snippet:;loop}"})"), 1)
            << qv_last_error();
        child_options o;
        o.env = gnome_env(&session_);
        o.out = child_io::pipe;
        ASSERT_TRUE(child_start(&engine_, {QV_IBUS_ENGINE, "--register", "--store", store_}, o));
        std::string line;
        while (line != "ready")
            ASSERT_TRUE(child_read_line(&engine_, &line, 20000)) << "quavel-ibus did not register";
        // Focus changes before the case's application opens are not the ones it waits for.
        while (child_read_line(&engine_, &line, 200)) {
        }
    }
    void TearDown() override {
        app_stop_all(&session_);
        child_stop(&engine_);
        engine_reset_for_tests();
        platform_install(nullptr);
    }
    // Types text one key at a time, as a user on the seat's keyboard (ASCII: keysym = code;
    // \b is BackSpace, \n Return).
    void type(const std::string &text) {
        for (unsigned char c : text) {
            unsigned sym = c == '\n' ? 0xff0d : c == '\b' ? 0xff08 : c;
            ASSERT_EQ(peer_command(&session_, "key " + std::to_string(sym)), "ok");
        }
    }

    // Waits until the engine says line (it says "focus" at each focus, "store" once it has read
    // the store again after a save).
    void wait_for_engine(const std::string &want, const char *what) {
        std::string line;
        while (line != want)
            ASSERT_TRUE(child_read_line(&engine_, &line, 10000)) << what;
    }

    child_process engine_;
    std::string store_;
};

} // namespace

struct typing_case {
    const char *name;
    const char *typed; // Return is typed after it
    std::string expected;
};

const typing_case k_cases[] = {
    {"Trigger", "see you ;addr", "see you " + k_address},
    {"TriggerInsideAWordDoesNotFire", "x;addr", "x;addr"},
    {"BackSpaceInsideTheTrigger", "a ;adx\bdr", "a " + k_address},
    {"KeysRightBehindTheTriggerLandBehindTheSnippet", ";addr,.", k_address + ",."},
    {"MixedScriptSnippet", "hi ;mix", "hi " + k_mixed},
    // Typed while the first is still to be committed: its BackSpaces must not meet the first.
    {"SecondTriggerRightBehindTheFirst", ";addr ;addr", k_address + " " + k_address},
    // A word trigger fires on the character that ends the word, which follows the snippet.
    {"WordTriggerOnTheEndOfTheWord", "so btw, ok", "so by the way, ok"},
    {"WordTriggerInsideAWordDoesNotFire", "btwn", "btwn"},
    // An expansion that fails to render types nothing: the trigger stays as typed.
    {"FailedExpansionLeavesTheTrigger", "x ;loop y", "x ;loop y"},
};

class GnomeIbusTyping
    : public GnomeIbus,
      public ::testing::WithParamInterface<std::tuple<const char *, typing_case>> {};

TEST_P(GnomeIbusTyping, ArrivesAsTheUserMeantIt) {
    const char *app = std::get<0>(GetParam());
    const typing_case &c = std::get<1>(GetParam());
    std::string out, why;
    if (std::string(app) == "foot")
        ASSERT_TRUE(foot_open(&session_, &out, &why)) << why;
    else
        ASSERT_TRUE(gtk4_open(&session_, &out, &why)) << why;
    // The engine has the application's keys once it is told of the focus.
    std::string line;
    while (line != "focus")
        ASSERT_TRUE(child_read_line(&engine_, &line, 10000)) << "the engine never had the focus";
    type(std::string(c.typed) + "\n");
    std::string want = c.expected + "\n";
    EXPECT_EQ(wait_for_text(out, want, 10000), want);
}

INSTANTIATE_TEST_SUITE_P(Apps, GnomeIbusTyping,
                         ::testing::Combine(::testing::Values("Gtk4", "foot"),
                                            ::testing::ValuesIn(k_cases)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param)) +
                                    std::get<1>(info.param).name;
                         });

class GnomeIbusBurst : public GnomeIbus, public ::testing::WithParamInterface<const char *> {};

// Keys that reach the engine together behind a trigger (it was busy: a loaded machine), lines of
// text among them: each Return is forwarded as a key, and text committed at once behind it would
// overtake it or replace the commit before it in the application.
TEST_P(GnomeIbusBurst, LinesTypedWhileTheEngineIsBusyArriveInOrder) {
    std::string out, why;
    if (std::string(GetParam()) == "foot")
        ASSERT_TRUE(foot_open(&session_, &out, &why)) << why;
    else
        ASSERT_TRUE(gtk4_open(&session_, &out, &why)) << why;
    wait_for_engine("focus", "the engine never had the focus");
    type(";addr");
    // Stopped, the engine gets the keys typed meanwhile in one go once it goes on.
    ASSERT_EQ(kill(engine_.pid, SIGSTOP), 0);
    type(" a\nb\nc");
    ASSERT_EQ(kill(engine_.pid, SIGCONT), 0);
    type("\n");
    std::string want = k_address + " a\nb\nc\n";
    EXPECT_EQ(wait_for_text(out, want, 10000), want);
}

INSTANTIATE_TEST_SUITE_P(Apps, GnomeIbusBurst, ::testing::Values("Gtk4", "foot"),
                         [](const auto &info) { return std::string(info.param); });

// A blocked application's keys are not kept: lifting the rule afterwards must not let the keys
// typed while it stood complete a trigger. Keys typed once it is lifted are followed again.
TEST_F(GnomeIbus, KeysTypedWhileAnApplicationIsBlockedAreNotKept) {
    ASSERT_EQ(qv_rule_set("foot", R"({"allow":0})"), 1) << qv_last_error();
    wait_for_engine("store", "the engine did not read the rule");
    std::string out, why;
    ASSERT_TRUE(foot_open(&session_, &out, &why)) << why;
    wait_for_engine("focus", "the engine never had the focus");
    type("x ;ad");
    ASSERT_EQ(qv_rule_remove("foot"), 1) << qv_last_error();
    wait_for_engine("store", "the engine did not read the rules again");
    type("dr ;addr\n");
    std::string want = "x ;addr " + k_address + "\n";
    EXPECT_EQ(wait_for_text(out, want, 10000), want);
}

#ifdef QV_CLI
namespace {

::testing::AssertionResult holds(const std::string &text, const std::string &part) {
    if (text.find(part) != std::string::npos) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "\"" << part << "\" is not in:\n" << text;
}

// Waits up to timeout_ms until the file holds needle; what it holds.
std::string wait_for_part(const std::string &path, const std::string &needle, int timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string got = read_file(path);
    while (got.find(needle) == std::string::npos && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        got = read_file(path);
    }
    return got;
}

} // namespace

// `quavel start` on GNOME says that the keys are followed while the engine is the selected input
// source (and watches nothing itself), notices when it is no longer, and then, the engine
// installed, says how to select it.
TEST_F(GnomeIbus, StartSaysWhetherTheEngineFollowsTheKeys) {
    std::string engine_dir = QV_IBUS_ENGINE;
    engine_dir.resize(engine_dir.rfind('/'));
    const std::string log = session_.dir + "/start.log";
    auto start = [&](child_process *worker) {
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        child_options o;
        o.out = child_io::null;
        o.err_fd = fd;
        // Where the built component file is, as ibus-daemon would be told.
        o.env = {"IBUS_COMPONENT_PATH=" + engine_dir};
        bool ok =
            child_start(worker, {QV_CLI, "--store", store_, "start", "--backend", "gnome"}, o);
        close(fd);
        return ok;
    };
    auto status = [&] {
        std::string out;
        child_options o;
        o.out = child_io::pipe;
        child_run({QV_CLI, "--store", store_, "status"}, o, &out, 10000);
        return out;
    };
    child_process worker;
    ASSERT_TRUE(start(&worker));
    EXPECT_TRUE(holds(wait_for_part(log, "input: keys", 10000),
                      "input: keys, followed by quavel's input method engine"));
    std::string st;
    for (int i = 0; i < 100 && st.find("input:") == std::string::npos; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        st = status();
    }
    EXPECT_TRUE(holds(st, "input:    keys (quavel's input method engine"));

    child_stop(&engine_);
    EXPECT_TRUE(holds(wait_for_part(log, "no longer selected", 15000),
                      "quavel's input method engine is no longer selected: "
                      "watching the clipboard"));
    for (int i = 0; i < 100 && st.find("input:    clipboard") == std::string::npos; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        st = status();
    }
    EXPECT_TRUE(holds(st, "input:    clipboard"));
    child_stop(&worker);

    ASSERT_TRUE(start(&worker));
    EXPECT_TRUE(holds(wait_for_part(log, "Input Sources", 10000),
                      "to expand as you type, select quavel's input method engine: "
                      "add it in Settings: Keyboard > Input Sources"));
    child_stop(&worker);
}
#endif

// The user's layout as the engine gets it: keys pressed by their codes, as on the user's
// keyboard, type what the layout gives (the engine changes no key), dead keys compose as they
// did, and a trigger typed with them fires with the right number of characters erased.
namespace {

// evdev key codes
enum : int {
    K_ESC = 1,
    K_MINUS = 12,
    K_EQUAL = 13,
    K_E = 18,
    K_R = 19,
    K_Y = 21,
    K_U = 22,
    K_LBRACE = 26,
    K_A = 30,
    K_D = 32,
    K_F = 33,
    K_G = 34,
    K_H = 35,
    K_SEMICOLON = 39,
    K_GRAVE = 41,
    K_LSHIFT = 42,
    K_BACKSLASH = 43,
    K_C = 46,
    K_SLASH = 53,
    K_LALT = 56,
    K_SPACE = 57,
    K_ENTER = 28,
};

struct layout_case {
    const char *name;
    const char *sources, *options;
    std::vector<std::vector<int>> keys; // each a key, or keys held together
    std::string expected;               // Return is typed after the keys
};

const layout_case k_layout_cases[] = {
    // ´ then e is é: the trigger ends in it; 5 characters to erase, the last never typed.
    {"GermanDeadKeyEndsTheTrigger",
     "[('xkb', 'de')]",
     "",
     {{K_SPACE}, {K_BACKSLASH}, {K_C}, {K_A}, {K_F}, {K_EQUAL}, {K_E}},
     " coffee"},
    // The key marked Y types z on a German keyboard, [ types ü.
    {"GermanLettersInTheTrigger",
     "[('xkb', 'de')]",
     "",
     {{K_BACKSLASH}, {K_Y}, {K_LBRACE}},
     "Zürich"},
    // Dead keys that complete no trigger still type what they did: é, ' (´ then space, as the
    // Compose table has it), û.
    {"GermanDeadKeysTypeAsBefore",
     "[('xkb', 'de')]",
     "",
     {{K_EQUAL}, {K_E}, {K_EQUAL}, {K_SPACE}, {K_GRAVE}, {K_U}, {K_Y}},
     "é'ûz"},
    // A trigger in each group, the group switched with Alt+Shift between them.
    {"UsRussianGroups",
     "[('xkb', 'us'), ('xkb', 'ru')]",
     "['grp:alt_shift_toggle']",
     {{K_SEMICOLON},
      {K_A},
      {K_D},
      {K_D},
      {K_R},
      {K_SPACE},
      {K_LALT, K_LSHIFT},
      {K_SLASH},
      {K_G},
      {K_H},
      {K_SPACE},
      {K_LALT, K_LSHIFT},
      {K_SEMICOLON},
      {K_A},
      {K_D},
      {K_D},
      {K_R}},
     k_address + " привет " + k_address},
};

class GnomeIbusLayout
    : public GnomeIbus,
      public ::testing::WithParamInterface<std::tuple<const char *, layout_case>> {
protected:
    void SetUp() override {
        // A session of the case's own, with its layouts set before the shell starts.
        GnomeTest::session_down();
        session_.input_sources = std::get<1>(GetParam()).sources;
        session_.xkb_options = std::get<1>(GetParam()).options;
        GnomeTest::session_up();
        GnomeIbus::SetUp();
    }
};

} // namespace

TEST_P(GnomeIbusLayout, TypesWhatTheLayoutGives) {
    const layout_case &c = std::get<1>(GetParam());
    std::string out, why;
    if (std::string(std::get<0>(GetParam())) == "foot")
        ASSERT_TRUE(foot_open(&session_, &out, &why)) << why;
    else
        ASSERT_TRUE(gtk4_open(&session_, &out, &why)) << why;
    wait_for_engine("focus", "the engine never had the focus");
    for (const std::vector<int> &chord : c.keys) {
        std::string command = "codes";
        for (int k : chord)
            command += " " + std::to_string(k);
        ASSERT_EQ(peer_command(&session_, command), "ok");
        // A fast typist's pace (the cases above type as fast as the seat takes keys).
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    ASSERT_EQ(peer_command(&session_, "codes " + std::to_string(K_ENTER)), "ok");
    std::string want = c.expected + "\n";
    EXPECT_EQ(wait_for_text(out, want, 10000), want);
}

INSTANTIATE_TEST_SUITE_P(Layouts, GnomeIbusLayout,
                         ::testing::Combine(::testing::Values("Gtk4", "foot"),
                                            ::testing::ValuesIn(k_layout_cases)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param)) +
                                    std::get<1>(info.param).name;
                         });
