// A GTK 3 text view under the Wayland backend. GTK 3 looks a key's binding up with the keymap
// current when it handles the key, not the one the key came with: BackSpace and the paste chord
// typed with a keymap of their own were read with the user's keymap that followed them (BackSpace
// became Escape, Ctrl+V nothing), so a trigger was never erased and a paste fell back to typing.
// Every typing keymap now has them where the user's keymap has them. (mousepad is one of the
// long-text cases; what it holds cannot be read back, since its own shortcuts come through the
// same lookup.)
#include <unistd.h>

#include <string>

#include "platform/platform_ops.h"
#include "quavel.h"
#include "support/child_process.h"
#include "support/fixture.h"
#include "wayland_fixture.h"

namespace {

class WaylandGtk3 : public WaylandTest {
protected:
    void SetUp() override {
        WaylandTest::SetUp();
        if (IsSkipped()) return;
        if (child_run({"/usr/bin/python3", "-c", "import gi; gi.require_version('Gtk', '3.0')"}, {},
                      nullptr, 30000) != 0)
            GTEST_SKIP() << "python3-gi with GTK 3 is not installed (scripts/setup)";
        char err[256] = "";
        ASSERT_EQ(platform_select("wayland", err, sizeof err), 1) << err;
        file_ = session_path(&session_, "gtk3") + ".txt";
        std::string why;
        ASSERT_GT(
            app_start(&session_,
                      {"/usr/bin/python3", user_copy(&session_, QV_GTK_TEXT_VIEW), "3.0", file_},
                      file_, &why),
            0)
            << why;
    }
    void TearDown() override { platform_install(nullptr); }
    // What the view holds once it holds expected (or the wait gave up).
    std::string saved(const std::string &expected) {
        std::string got;
        wait_until([&] {
            usleep(20000);
            got = read_file(file_);
            return got == expected;
        });
        return got;
    }
    std::string file_;
};

} // namespace

TEST_F(WaylandGtk3, BackSpaceErases) {
    ASSERT_NE(type_text_utf8("see you >>addr", 0), TYPE_FAILED);
    ASSERT_NE(platform_active()->erase_chars(6, 0), TYPE_FAILED);
    ASSERT_NE(type_text_utf8("123 Example Street", 0), TYPE_FAILED);
    EXPECT_EQ(saved("see you 123 Example Street"), "see you 123 Example Street");
}

TEST_F(WaylandGtk3, CtrlVPastes) {
    uint64_t before = platform_clipboard_generation();
    spawn_as_user(&session_, {"wl-copy", "--foreground", "--", "the user's own"});
    ASSERT_TRUE(wait_until([&] { return platform_clipboard_generation() != before; }));
    EXPECT_EQ(platform_active()->paste_text_utf8("pasted ünïcode", PASTE_KEYS_CTRL_V, 0), 0);
    EXPECT_EQ(saved("pasted ünïcode"), "pasted ünïcode");
}
