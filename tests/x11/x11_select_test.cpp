// Selecting the X11 backend where no display can be had fails with a message and leaves the
// active table alone. Its own program: the backend keeps its connection once one is open.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "core/engine.h"
#include "platform/platform_ops.h"
#include "quavel.h"

using namespace std::string_literals;

namespace {

// A display number nobody serves: no socket, no lock file.
std::string unused_display() {
    for (int n = 4000; n < 5000; n++) {
        std::string sock = "/tmp/.X11-unix/X" + std::to_string(n);
        std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
        struct stat st;
        if (stat(sock.c_str(), &st) != 0 && stat(lock.c_str(), &st) != 0)
            return ":"s + std::to_string(n);
    }
    return ":4999";
}

class X11Select : public ::testing::Test {
protected:
    void SetUp() override {
        const char *d = getenv("DISPLAY");
        saved_ = d ? d : "";
        had_ = d != nullptr;
        engine_reset_for_tests();
    }
    void TearDown() override {
        if (had_)
            setenv("DISPLAY", saved_.c_str(), 1);
        else
            unsetenv("DISPLAY");
        engine_reset_for_tests();
    }
    std::string saved_;
    bool had_ = false;
};

} // namespace

TEST_F(X11Select, MissingDisplayFailsAndKeepsTheInertTable) {
    std::string display = unused_display();
    setenv("DISPLAY", display.c_str(), 1);
    char err[256] = "";
    EXPECT_EQ(platform_select("x11", err, sizeof err), 0);
    EXPECT_EQ(std::string(err), "backend x11: cannot open display " + display);
    EXPECT_EQ(platform_active(), platform_inert_ops());
}

TEST_F(X11Select, UnsetDisplayFails) {
    unsetenv("DISPLAY");
    char err[256] = "";
    EXPECT_EQ(platform_select("x11", err, sizeof err), 0);
    EXPECT_EQ(std::string(err), "backend x11: DISPLAY is not set");
    EXPECT_EQ(platform_active(), platform_inert_ops());
}

// Through the engine: the configuration is refused as a whole and the message reaches the host.
TEST_F(X11Select, ConfigurationNamingX11FailsWithTheMessage) {
    std::string display = unused_display();
    setenv("DISPLAY", display.c_str(), 1);
    EXPECT_EQ(qv_configure("{\"backend\":\"x11\",\"poll_ms\":55}"), 0);
    EXPECT_NE(std::string(qv_last_error()).find("cannot open display " + display),
              std::string::npos)
        << qv_last_error();
    EXPECT_EQ(platform_active(), platform_inert_ops());
    EXPECT_NE(E.poll_ms, 55);
}
