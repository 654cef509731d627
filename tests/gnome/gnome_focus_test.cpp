// The focused application without the extension (plain mutter): the accessibility bus names a
// GTK window that takes part in it; a terminal, which does not, is named by nothing; `status`'s
// source says which.
#include <limits.h>
#include <unistd.h>

#include <string>

#include "gnome_fixture.h"
#include "platform/platform_ops.h"
#include "quavel.h"
#include "support/fixture.h"

namespace {

class GnomeFocus : public GnomeTest {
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

std::string exe_name(pid_t pid) {
    char buf[PATH_MAX];
    ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf - 1);
    if (n <= 0) return "";
    std::string path(buf, (size_t)n);
    return path.substr(path.rfind('/') + 1);
}

} // namespace

TEST_F(GnomeFocus, AccessibilityNamesAnActiveGtkWindow) {
    std::string out, why;
    ASSERT_TRUE(gtk4_open(&session_, &out, &why, 4, true)) << why;
    std::string want = exe_name(session_.apps.back().pid);
    ASSERT_FALSE(want.empty());
    char name[256] = "";
    // The window joins the accessibility bus as it starts: named once it has.
    EXPECT_TRUE(wait_until([&] {
        return foreground_process_name(name, sizeof name) != nullptr && want == name;
    })) << name;
    char typing[256], focus[256];
    platform_describe(typing, sizeof typing, focus, sizeof focus);
    EXPECT_EQ(std::string(focus).rfind("accessibility (AT-SPI)", 0), 0u) << focus;
}

TEST_F(GnomeFocus, NothingNamesATerminalWithoutTheExtension) {
    std::string out, why;
    ASSERT_TRUE(foot_open(&session_, &out, &why)) << why;
    char name[256];
    EXPECT_EQ(foreground_process_name(name, sizeof name), nullptr) << name;
    char typing[256], focus[256];
    platform_describe(typing, sizeof typing, focus, sizeof focus);
    EXPECT_EQ(std::string(focus).rfind("none: ", 0), 0u) << focus;
    EXPECT_STREQ(typing, "mutter remote desktop");
}
