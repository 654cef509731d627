// quavel's input method engine under a headless KWin whose input method is IBus (ibus-wayland, as
// a user who chose "IBus Wayland" as the virtual keyboard has it): quavel-ibus registered with
// the session's ibus-daemon and selected, keys pressed on the seat's keyboard reach the GTK 4
// window through it, and a trigger typed there becomes its snippet.
#include <linux/input-event-codes.h>

#include <chrono>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "kde_fixture.h"
#include "kde_keyboard.h"
#include "quavel.h"
#include "support/child_process.h"

namespace {

const bool k_ibus = (KdeTest::with_ibus = true);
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

// The evdev code of the key that types c on a US keyboard (the characters the cases type).
uint32_t key_of(char c) {
    static const char *const rows[] = {"qwertyuiop", "asdfghjkl", "zxcvbnm"};
    static const uint32_t firsts[] = {KEY_Q, KEY_A, KEY_Z};
    for (int r = 0; r < 3; r++)
        for (const char *p = rows[r]; *p; p++)
            if (*p == c) return firsts[r] + (uint32_t)(p - rows[r]);
    switch (c) {
    case ' ':
        return KEY_SPACE;
    case ';':
        return KEY_SEMICOLON;
    case ',':
        return KEY_COMMA;
    case '.':
        return KEY_DOT;
    case '\b':
        return KEY_BACKSPACE;
    case '\n':
        return KEY_ENTER;
    }
    return 0;
}

class KdeIbus : public KdeTest {
protected:
    void SetUp() override {
        KdeTest::SetUp();
        if (IsSkipped()) return;
        store_ = session_.dir + "/ibus-store.json";
        unlink(store_.c_str());
        ASSERT_EQ(qv_configure(("{\"store\":\"" + store_ + "\"}").c_str()), 1) << qv_last_error();
        for (const std::string &snippet :
             {"{\"trigger\":\";addr\",\"text\":" + json_quote(k_address) + "}",
              "{\"trigger\":\";mix\",\"text\":" + json_quote(k_mixed) + "}",
              std::string(R"({"trigger":"#café","text":"coffee"})"),
              std::string(R"({"trigger":"#zü","text":"Zürich"})"),
              std::string(R"({"trigger":".пр","text":"привет"})")})
            ASSERT_EQ(qv_snippet_add(snippet.c_str()), 1) << qv_last_error();
        child_options o;
        o.env = kwin_env(&session_);
        o.env.push_back("XDG_CURRENT_DESKTOP=KDE");
        o.out = child_io::pipe;
        ASSERT_TRUE(child_start(&engine_, {QV_IBUS_ENGINE, "--register", "--store", store_}, o));
        std::string line;
        while (line != "ready")
            ASSERT_TRUE(child_read_line(&engine_, &line, 20000)) << "quavel-ibus did not register";
        while (child_read_line(&engine_, &line, 200)) {
        }
    }
    void TearDown() override {
        KdeTest::TearDown();
        child_stop(&engine_);
    }
    // Opens the application named (Gtk4 or foot) and waits until the engine has its focus;
    // false when the case cannot run here (*skip: foot before 1.14 dies under KWin's virtual
    // output).
    bool open_app(const std::string &app, std::string *out, bool *skip) {
        std::string why;
        *skip = false;
        if (app == "foot") {
            bool crashed = false;
            if (!foot_open(&session_, out, &crashed, &why)) {
                *skip = crashed;
                if (!crashed) ADD_FAILURE() << why;
                return false;
            }
        } else {
            pid_t pid = 0;
            if (!gtk_open(&session_, "4.0", out, &pid, &why)) {
                ADD_FAILURE() << why;
                return false;
            }
        }
        std::string line;
        while (line != "focus")
            if (!child_read_line(&engine_, &line, 10000)) {
                ADD_FAILURE() << "the engine never had the focus";
                return false;
            }
        return true;
    }
    void type(const std::string &text) {
        for (char c : text) {
            std::string why;
            ASSERT_NE(key_of(c), 0u) << "no key for " << c;
            ASSERT_TRUE(kwin_press_chord({key_of(c)}, &why)) << why;
            // A fast typist's pace.
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
    }

    child_process engine_;
    std::string store_;
};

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
    {"SecondTriggerRightBehindTheFirst", ";addr ;addr", k_address + " " + k_address},
};

class KdeIbusTyping : public KdeIbus,
                      public ::testing::WithParamInterface<std::tuple<const char *, typing_case>> {
};

} // namespace

TEST_P(KdeIbusTyping, ArrivesAsTheUserMeantIt) {
    const typing_case &c = std::get<1>(GetParam());
    std::string out;
    bool skip = false;
    if (!open_app(std::get<0>(GetParam()), &out, &skip)) {
        if (skip) GTEST_SKIP() << "foot before 1.14 dies of SIGFPE under KWin's virtual output";
        return;
    }
    type(std::string(c.typed) + "\n");
    std::string want = c.expected + "\n";
    EXPECT_EQ(wait_for_text(out, want, 10000), want);
}

INSTANTIATE_TEST_SUITE_P(Apps, KdeIbusTyping,
                         ::testing::Combine(::testing::Values("Gtk4", "foot"),
                                            ::testing::ValuesIn(k_cases)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param)) +
                                    std::get<1>(info.param).name;
                         });

// The user's layouts as KWin sets them: keys pressed by their codes type what the layout gives
// (the engine changes no key), dead keys compose as they did, and a trigger typed with them fires
// with the right number of characters erased.
namespace {

struct layout_case {
    const char *name;
    const char *layouts, *options;
    std::vector<std::vector<uint32_t>> keys; // each a key, or keys held together
    std::string expected;                    // Return is typed after the keys
};

const layout_case k_layout_cases[] = {
    {"GermanDeadKeyEndsTheTrigger",
     "de",
     "",
     {{KEY_SPACE}, {KEY_BACKSLASH}, {KEY_C}, {KEY_A}, {KEY_F}, {KEY_EQUAL}, {KEY_E}},
     " coffee"},
    {"GermanLettersInTheTrigger", "de", "", {{KEY_BACKSLASH}, {KEY_Y}, {KEY_LEFTBRACE}}, "Zürich"},
    // ´ then space is ' as the Compose table has it.
    {"GermanDeadKeysTypeAsBefore",
     "de",
     "",
     {{KEY_EQUAL}, {KEY_E}, {KEY_EQUAL}, {KEY_SPACE}, {KEY_GRAVE}, {KEY_U}, {KEY_Y}},
     "é'ûz"},
    {"UsRussianGroups",
     "us,ru",
     "grp:alt_shift_toggle",
     {{KEY_SEMICOLON},
      {KEY_A},
      {KEY_D},
      {KEY_D},
      {KEY_R},
      {KEY_SPACE},
      {KEY_LEFTALT, KEY_LEFTSHIFT},
      {KEY_SLASH},
      {KEY_G},
      {KEY_H},
      {KEY_SPACE},
      {KEY_LEFTALT, KEY_LEFTSHIFT},
      {KEY_SEMICOLON},
      {KEY_A},
      {KEY_D},
      {KEY_D},
      {KEY_R}},
     k_address + " привет " + k_address},
};

class KdeIbusLayout : public KdeIbus,
                      public ::testing::WithParamInterface<std::tuple<const char *, layout_case>> {
protected:
    void SetUp() override {
        // A session of the case's own, its layouts set before KWin starts.
        KdeTest::session_down();
        session_.layouts = std::get<1>(GetParam()).layouts;
        session_.xkb_options = std::get<1>(GetParam()).options;
        KdeTest::session_up();
        KdeIbus::SetUp();
    }
};

} // namespace

TEST_P(KdeIbusLayout, TypesWhatTheLayoutGives) {
    const layout_case &c = std::get<1>(GetParam());
    std::string out;
    bool skip = false;
    if (!open_app(std::get<0>(GetParam()), &out, &skip)) {
        if (skip) GTEST_SKIP() << "foot before 1.14 dies of SIGFPE under KWin's virtual output";
        return;
    }
    std::vector<std::vector<uint32_t>> keys = c.keys;
    keys.push_back({KEY_ENTER});
    for (const std::vector<uint32_t> &chord : keys) {
        std::string why;
        ASSERT_TRUE(kwin_press_chord(chord, &why)) << why;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    std::string want = c.expected + "\n";
    EXPECT_EQ(wait_for_text(out, want, 10000), want);
}

INSTANTIATE_TEST_SUITE_P(Layouts, KdeIbusLayout,
                         ::testing::Combine(::testing::Values("Gtk4", "foot"),
                                            ::testing::ValuesIn(k_layout_cases)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param)) +
                                    std::get<1>(info.param).name;
                         });
