// Typing on the Wayland backend end to end: text typed through the virtual keyboard arrives in
// foot exactly, whatever its script, its length and the keymap's room.
#include <string>

#include "platform/platform_ops.h"
#include "quavel.h"
#include "support/fixture.h"
#include "wayland_fixture.h"

namespace {

class WaylandTyping : public WaylandTest {
protected:
    void SetUp() override {
        WaylandTest::SetUp();
        if (IsSkipped()) return;
        char err[256] = "";
        ASSERT_EQ(platform_select("wayland", err, sizeof err), 1) << err;
        std::string why;
        ASSERT_TRUE(foot_start(&session_, &out_, &why)) << why;
    }
    void TearDown() override { platform_install(nullptr); }
    std::string out_;
};

// Every distinct character of a text gets a key of its own, about 45 to a keymap (a PC keyboard's
// character keys): this one needs several.
std::string many_distinct(void) {
    std::string s;
    for (char32_t c = 0x4e00; c < 0x4e00 + 300; c++) {
        char b[4] = {(char)(0xe0 | (c >> 12)), (char)(0x80 | ((c >> 6) & 0x3f)),
                     (char)(0x80 | (c & 0x3f)), 0};
        s += b;
        if (c % 7 == 0) s += "ab";
    }
    return s;
}

struct typing_case {
    const char *name;
    std::string text, expected;
};

const typing_case k_cases[] = {
    {"MixedScripts", "Grüße, Ωμέγα, Привет, שלום, مرحبا, 日本語, 한국어, ✓ €5 🎉\n",
     "Grüße, Ωμέγα, Привет, שלום, مرحبا, 日本語, 한국어, ✓ €5 🎉\n"},
    // Upper and lower case of one letter, digits and punctuation need no Shift on these keys.
    {"AsciiWithoutModifiers", "AaBb Zz 09 !@#$%^&*()_+{}|:\"<>?~`-=[]\\;',./\n",
     "AaBb Zz 09 !@#$%^&*()_+{}|:\"<>?~`-=[]\\;',./\n"},
    // Tab is the Tab key; CR LF and a lone CR are Return; other control characters have no key.
    {"ControlCharacters",
     "a\tb\r\nc\rd\x01"
     "e\n",
     "a\tb\nc\nde\n"},
    {"MoreCharactersThanOneKeymap", many_distinct() + "\n", many_distinct() + "\n"},
};

void PrintTo(const typing_case &c, std::ostream *os) {
    *os << c.name;
}

class WaylandTypingCases : public WaylandTyping,
                           public ::testing::WithParamInterface<typing_case> {};

} // namespace

TEST_P(WaylandTypingCases, ArrivesExactly) {
    const typing_case &c = GetParam();
    ASSERT_NE(type_text_utf8(c.text.c_str(), 0), TYPE_FAILED);
    // foot's tty turns what arrives into lines; a tab stays a tab.
    EXPECT_EQ(foot_wait(out_, c.expected.size()), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Texts, WaylandTypingCases, ::testing::ValuesIn(k_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(WaylandTyping, DryRunTypesNothing) {
    EXPECT_EQ(type_text_utf8("never\n", 1), TYPE_SKIPPED);
    ASSERT_NE(type_text_utf8("shown\n", 0), TYPE_FAILED);
    EXPECT_EQ(foot_wait(out_, 6), "shown\n");
}

TEST_F(WaylandTyping, ErasesWithBackSpace) {
    ASSERT_NE(type_text_utf8("abc>>x", 0), TYPE_FAILED);
    ASSERT_NE(platform_active()->erase_chars(3, 0), TYPE_FAILED);
    EXPECT_EQ(platform_active()->erase_chars(2, 1), TYPE_SKIPPED);
    ASSERT_NE(type_text_utf8("dé\n", 0), TYPE_FAILED);
    EXPECT_EQ(foot_wait(out_, 7), "abcdé\n");
}

TEST_F(WaylandTyping, PastesAndGivesTheClipboardBack) {
    uint64_t before = platform_clipboard_generation();
    spawn_as_user(&session_, {"wl-copy", "--foreground", "--", "the user's own"});
    ASSERT_TRUE(wait_until([&] { return platform_clipboard_generation() != before; }));
    // foot pastes with Ctrl+Shift+V.
    EXPECT_EQ(platform_active()->paste_text_utf8("pasted ünïcode", PASTE_KEYS_CTRL_SHIFT_V, 0), 0);
    ASSERT_NE(type_text_utf8("\n", 0), TYPE_FAILED);
    EXPECT_EQ(foot_wait(out_, 15), "pasted ünïcode\n");
    std::string pasted;
    run_as_user(&session_, {"wl-paste", "--no-newline"}, &pasted);
    EXPECT_EQ(pasted, "the user's own");
    EXPECT_EQ(platform_active()->paste_text_utf8("never", PASTE_KEYS_CTRL_V, 1), TYPE_SKIPPED);
}

TEST_F(WaylandTyping, WindowClassIsTheAppId) {
    char cls[64];
    // The compositor tells of the focused toplevel in its own time after foot has started.
    ASSERT_TRUE(wait_until(
        [&] { return platform_active()->foreground_window_class(cls, sizeof cls) != nullptr; }));
    EXPECT_STREQ(cls, "foot");
}
