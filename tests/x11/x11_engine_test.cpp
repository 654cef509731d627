// The engine end to end on the X11 backend: the running worker reads the real CLIPBOARD, names the
// recording client's executable and types the expansion into it.
// gtest before Xlib: Xlib's macros (None, Bool) clash with gtest's names.
#include <gtest/gtest.h>

#include <X11/keysym.h>
#include <unistd.h>

#include <string>

#include "core/engine.h"
#include "quavel.h"
#include "x11_fixture.h"

namespace {

const char *k_address = "123 Example Street\nAuckland 1010\nNew Zealand";

class X11Engine : public X11Test {
protected:
    void SetUp() override {
        X11Test::SetUp();
        if (IsSkipped()) return;
        engine_reset_for_tests();
        start_client("--net-wm-pid");
    }
    void TearDown() override {
        engine_reset_for_tests();
        owner_stop(&owner_);
        X11Test::TearDown();
    }
    // Configures the x11 backend and a store of this case's own.
    void configure(const std::string &extra = "") {
        std::string cfg =
            "{\"backend\":\"x11\",\"store\":\"" + dir_ + "/s.json\",\"poll_ms\":20" + extra + "}";
        ASSERT_EQ(qv_configure(cfg.c_str()), 1) << qv_last_error();
    }
    void start(const std::string &extra = "") {
        configure(extra);
        ASSERT_EQ(qv_start(nullptr), 1) << qv_last_error();
    }
    void set_clipboard(const std::string &text) {
        owner_stop(&owner_);
        owner_start(&owner_, text);
        ASSERT_TRUE(owner_.ready);
    }
    // Waits until the worker has read the current owner's text at least once, and a few polls
    // more for the pass that follows.
    void wait_for_worker_read() {
        for (int i = 0; i < 500 && owner_.requests == 0; i++)
            usleep(10000);
        usleep(150000);
    }
    selection_owner owner_;
};

} // namespace

TEST_F(X11Engine, ClipboardModeTypesTheExpansion) {
    start();
    set_clipboard("my address is >>addr");
    EXPECT_EQ(client_wait(&client_, strlen(k_address)), k_address);
    qv_stop();
    EXPECT_EQ(E.expanded, 1);
    EXPECT_STREQ(E.last_app, "qv_x11_client");
}

struct filter_case {
    const char *name;
    const char *rule;     // rule set for the client's executable, or NULL
    const char *apps;     // apps list of the snippet >>t, or NULL for no such snippet
    const char *text;     // clipboard text
    const char *expected; // what arrives
};

const filter_case k_filters[] = {
    {"rule_blocks_the_executable", "{\"allow\":false}", nullptr, "x >>addr", ""},
    {"apps_filter_naming_it_allows", nullptr, "QV_X11_CLIENT", "x >>t", "filtered"},
    {"apps_filter_naming_another_blocks", nullptr, "gedit,kate", "x >>t", ""},
    {"prefix_rule_admits_matching_trigger", "{\"prefix\":\">>\"}", "*", "x >>t", "filtered"},
};

class X11EngineFilter : public X11Engine, public ::testing::WithParamInterface<filter_case> {};

TEST_P(X11EngineFilter, DecidesByTheClientsExecutable) {
    const filter_case &fc = GetParam();
    configure();
    ASSERT_EQ(qv_snippet_add("{\"trigger\":\">>live\",\"text\":\"LIVE\",\"apps\":\"*\"}"), 1)
        << qv_last_error();
    if (fc.apps) {
        std::string snip =
            std::string("{\"trigger\":\">>t\",\"text\":\"filtered\",\"apps\":\"") + fc.apps + "\"}";
        ASSERT_EQ(qv_snippet_add(snip.c_str()), 1) << qv_last_error();
    }
    if (fc.rule) {
        ASSERT_EQ(qv_rule_set("qv_x11_client", fc.rule), 1) << qv_last_error();
    }
    ASSERT_EQ(qv_start(nullptr), 1) << qv_last_error();
    set_clipboard(fc.text);
    if (*fc.expected) {
        EXPECT_EQ(client_wait(&client_, strlen(fc.expected)), fc.expected);
        return;
    }
    wait_for_worker_read();
    // Proof that the worker was looking: once allowed, the next text expands, and alone.
    ASSERT_EQ(qv_rule_set("qv_x11_client", "{\"allow\":true}"), 1);
    set_clipboard("y >>live");
    EXPECT_EQ(client_wait(&client_, 4), "LIVE");
}

INSTANTIATE_TEST_SUITE_P(Cases, X11EngineFilter, ::testing::ValuesIn(k_filters),
                         [](const auto &info) { return std::string(info.param.name); });

// A hotkey held over many polls expands once; the next press expands again. The hotkey's own key
// press reaches the client too (the engine polls, it does not grab): Ctrl+Alt+E arrives as 0x05.
TEST_F(X11Engine, HotkeyModeExpandsOncePerPress) {
    start(",\"mode\":\"hotkey\",\"hotkey\":\"ctrl+alt+e\"");
    set_clipboard("note >>addr");
    const KeySym keys[] = {XK_Control_L, XK_Alt_L, XK_e};
    const std::string once = std::string("\x05") + k_address;
    for (KeySym k : keys)
        hold_key(k, true);
    EXPECT_EQ(client_wait(&client_, once.size()), once);
    usleep(300000); // held for many more polls
    for (KeySym k : keys)
        hold_key(k, false);
    usleep(100000);
    EXPECT_EQ(client_text(&client_), once);
    for (KeySym k : keys)
        hold_key(k, true);
    const std::string twice = once + once;
    EXPECT_EQ(client_wait(&client_, twice.size()), twice);
    for (KeySym k : keys)
        hold_key(k, false);
    qv_stop();
    EXPECT_EQ(E.expanded, 2);
}

// A dry run types nothing into the client and logs what it would have typed.
TEST_F(X11Engine, DryRunTypesNothing) {
    start(",\"dry_run\":true");
    set_clipboard("a >>addr");
    for (int i = 0; i < 500 && E.expanded == 0; i++)
        usleep(10000);
    qv_stop();
    EXPECT_EQ(E.expanded, 1);
    EXPECT_NE(std::string(E.dry_log).find("123 Example Street"), std::string::npos) << E.dry_log;
    ASSERT_EQ(type_text_utf8("|", 0), 0);
    EXPECT_EQ(client_wait(&client_, 1), "|");
}
