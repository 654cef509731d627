// Typing on the GNOME backend end to end: text sent through mutter's remote desktop service
// arrives exactly in foot and in a GTK4 window, capitals, symbols and line breaks included, however
// long; a text with characters the layout has no key for is pasted, and arrives exactly too (into
// a terminal only once the focused application is known: gnome_shell_test).
#include <string>

#include "core/engine.h"
#include "gnome_fixture.h"
#include "platform/platform_ops.h"
#include "quavel.h"
#include "support/fixture.h"

namespace {

enum class app { foot, gtk4 };

struct typing_case {
    const char *name;
    app where;
    std::string text, expected;
};

// Every printable ASCII character, most of them behind Shift on the US layout.
const std::string k_ascii = "The Quick Brown Fox: ~!@#$%^&*()_+{}|\"<>? `-=[]\\;',./ 0123456789\n"
                            "ALL CAPS then lower\n";
const std::string k_mixed = "Grüße, Ωμέγα, Привет, 日本語 ✓ €5 🎉 and ASCII: A@b#C\n";

// A long mixed text: capitals, symbols, line breaks and other scripts, 2,000 characters.
std::string long_mixed(void) {
    const char *parts[] = {"Line with Capitals & symbols {x} <y> \"z\"; ", "ж中😀é ", "tab\tend\n"};
    std::string s;
    size_t chars = 0;
    for (int i = 0; chars < 2000; i++) {
        std::string p = parts[i % 3];
        for (unsigned char c : p)
            if ((c & 0xc0) != 0x80) chars++;
        s += p;
    }
    return s + "\n";
}

// 2,000 typed characters: capitals, symbols and line breaks.
std::string long_ascii(void) {
    std::string s;
    while (s.size() < 2000)
        s += "Paced Typing {" + std::to_string(s.size()) + "} & More!\n";
    return s;
}

const typing_case k_cases[] = {
    {"AsciiIntoFoot", app::foot, k_ascii, k_ascii},
    {"AsciiIntoGtk4", app::gtk4, k_ascii, k_ascii},
    // Line breaks: CR LF and a lone CR are Return; tab is Tab.
    {"ControlCharactersIntoGtk4", app::gtk4, "a\tb\r\nc\rd\n", "a\tb\nc\nd\n"},
    // Paced: a window that fell behind would be disconnected, and lose the rest.
    {"LongAsciiIntoGtk4", app::gtk4, long_ascii(), long_ascii()},
    {"MixedScriptsPastedIntoGtk4", app::gtk4, k_mixed, k_mixed},
    {"LongMixedTextPastedIntoGtk4", app::gtk4, long_mixed(), long_mixed()},
};

void PrintTo(const typing_case &c, std::ostream *os) {
    *os << c.name;
}

class GnomeTypingCases : public GnomeTest, public ::testing::WithParamInterface<typing_case> {
protected:
    void SetUp() override {
        GnomeTest::SetUp();
        if (IsSkipped()) return;
        char err[256] = "";
        ASSERT_EQ(platform_select("gnome", err, sizeof err), 1) << err;
    }
    void TearDown() override {
        app_stop_all(&session_);
        platform_install(nullptr);
    }
};

} // namespace

TEST_P(GnomeTypingCases, ArrivesExactly) {
    const typing_case &c = GetParam();
    std::string out, why;
    if (c.where == app::foot)
        ASSERT_TRUE(foot_open(&session_, &out, &why)) << why;
    else
        ASSERT_TRUE(gtk4_open(&session_, &out, &why)) << why;
    ASSERT_NE(type_text_utf8(c.text.c_str(), 0), TYPE_FAILED);
    EXPECT_EQ(wait_for_text(out, c.expected, 30000), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Texts, GnomeTypingCases, ::testing::ValuesIn(k_cases),
                         [](const auto &info) { return std::string(info.param.name); });

namespace {

class GnomeCaret : public GnomeTypingCases {};

} // namespace

// An expansion's caret: Left presses through the remote desktop session bring it back to where
// {cursor} stood, across a line break too, so the next words land there.
TEST_F(GnomeCaret, NextWordsLandWhereTheCursorStood) {
    std::string out, why;
    ASSERT_TRUE(gtk4_open(&session_, &out, &why)) << why;
    engine_reset_for_tests();
    ASSERT_EQ(
        qv_configure(
            ("{\"backend\":\"gnome\",\"store\":\"" + session_.dir + "/caret.json\"}").c_str()),
        1)
        << qv_last_error();
    ASSERT_EQ(qv_snippet_add(R"({"trigger":":sig","text":"Best,\n{cursor}\nAda"})"), 1)
        << qv_last_error();
    ASSERT_NE(type_text_utf8("Hi ", 0), TYPE_FAILED);
    ASSERT_EQ(qv_expand(":sig"), 1) << qv_last_error();
    ASSERT_NE(type_text_utf8("Grace", 0), TYPE_FAILED);
    const std::string expected = "Hi Best,\nGrace\nAda";
    EXPECT_EQ(wait_for_text(out, expected, 30000), expected);
    engine_reset_for_tests();
}
