// The GNOME backend's clipboard end to end: another application's clipboard is read, and after a
// paste given back with every type byte for byte; pasted text reaches foot and a GTK4 window.
#include <string>

#include "gnome_fixture.h"
#include "platform/platform_ops.h"
#include "quavel.h"
#include "support/fixture.h"

namespace {

// Three types, one of them binary with NUL and bytes that are no UTF-8, as JSON of base64.
const char *const k_three_types = R"({"text/plain;charset=utf-8": "YmVmb3JlIOKckw==",)"
                                  R"( "text/html": "PGI+YmVmb3JlPC9iPg==",)"
                                  R"( "application/x-qv-test": "AAH/AP5xdg=="})";

class GnomeClipboard : public GnomeTest {
protected:
    void SetUp() override {
        GnomeTest::SetUp();
        if (IsSkipped()) return;
        char err[256] = "";
        ASSERT_EQ(platform_select("gnome", err, sizeof err), 1) << err;
        types_ = session_.dir + "/three-types.json";
        write_file(types_, k_three_types);
        ASSERT_EQ(peer_command(&session_, "own " + types_), "ok");
    }
    void TearDown() override {
        app_stop_all(&session_);
        platform_install(nullptr);
    }
    // The clipboard's types as the peer reads them now.
    std::string peer_clipboard() {
        std::string got = session_.dir + "/read.json";
        std::string r = peer_command(&session_, "read " + got);
        return r.rfind("ok", 0) == 0 ? read_file(got) : r;
    }
    std::string types_;
};

} // namespace

TEST_F(GnomeClipboard, ReadsAnotherApplicationsTextAndSeesItChange) {
    char buf[256];
    uint64_t before = platform_clipboard_generation();
    ASSERT_NE(get_clipboard_text_utf8(buf, sizeof buf), nullptr);
    EXPECT_STREQ(buf, "before ✓");
    // Cut at a character boundary when the room is short: "before " and not half of the mark.
    char small[9];
    ASSERT_NE(get_clipboard_text_utf8(small, sizeof small), nullptr);
    EXPECT_STREQ(small, "before ");
    write_file(types_, R"({"text/plain": "YWZ0ZXI="})");
    ASSERT_EQ(peer_command(&session_, "own " + types_), "ok");
    EXPECT_TRUE(wait_until([&] { return platform_clipboard_generation() != before; }));
    ASSERT_NE(get_clipboard_text_utf8(buf, sizeof buf), nullptr);
    EXPECT_STREQ(buf, "after");
}

TEST_F(GnomeClipboard, PasteGivesEveryTypeBackByteForByte) {
    std::string out, why;
    ASSERT_TRUE(gtk4_open(&session_, &out, &why)) << why;
    const std::string text = "Grüße Привет 日本語 😀\n";
    ASSERT_EQ(platform_active()->paste_text_utf8(text.c_str(), PASTE_KEYS_CTRL_V, 0), 0);
    EXPECT_EQ(wait_for_text(out, text, 10000), text);
    std::string back = peer_clipboard();
    for (const char *member :
         {"\"text/plain;charset=utf-8\": \"YmVmb3JlIOKckw==\"",
          "\"text/html\": \"PGI+YmVmb3JlPC9iPg==\"", "\"application/x-qv-test\": \"AAH/AP5xdg==\""})
        EXPECT_NE(back.find(member), std::string::npos) << member << " not in " << back;
}

TEST_F(GnomeClipboard, PasteWithTerminalKeysReachesFoot) {
    std::string out, why;
    ASSERT_TRUE(foot_open(&session_, &out, &why)) << why;
    const std::string text = "ж中😀 Ωμέγα\n";
    ASSERT_EQ(platform_active()->paste_text_utf8(text.c_str(), PASTE_KEYS_CTRL_SHIFT_V, 0), 0);
    EXPECT_EQ(wait_for_text(out, text, 10000), text);
}

TEST_F(GnomeClipboard, DryRunPastesNothingAndKeepsTheClipboard) {
    EXPECT_EQ(platform_active()->paste_text_utf8("never", PASTE_KEYS_CTRL_V, 1), TYPE_SKIPPED);
    char buf[64];
    ASSERT_NE(get_clipboard_text_utf8(buf, sizeof buf), nullptr);
    EXPECT_STREQ(buf, "before ✓");
}

// Where the worker chooses, long texts and texts outside the layout are pasted, short plain ones
// typed.
TEST_F(GnomeClipboard, WorkerPastesLongTextsAndTextsOutsideTheLayout) {
    const struct {
        std::string text;
        int paste;
    } cases[] = {
        {"short, Typed!", 0}, {std::string(49, 'x'), 0}, {std::string(50, 'x'), 1}, {"é", 1},
        {"日本語", 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(platform_active()->typing_needs_remap(c.text.c_str()), c.paste) << c.text;
}
