// The engine and the quavel command end to end on the GNOME backend: a clipboard-mode worker
// expands a trigger another application copied and gives that application's clipboard back,
// every type byte for byte; `quavel trigger` makes a hotkey worker do its pass, as GNOME's custom
// shortcut would; `quavel expand` picks the gnome backend by itself.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/engine.h"
#include "gnome_fixture.h"
#include "platform/platform_ops.h"
#include "quavel.h"
#include "support/child_process.h"
#include "support/cli_run.h"
#include "support/fixture.h"

namespace {

int expanded(void) {
    QV_LOCKED;
    return (int)E.expanded;
}

// JSON of base64 types, for the peer: the copied text "see >>mix" (UTF-8 and HTML) and a binary
// type with NUL and bytes that are no UTF-8.
const char *const k_copied = R"({"text/plain;charset=utf-8": "c2VlID4+bWl4",)"
                             R"( "text/html": "PGk+c2VlID4+bWl4PC9pPg==",)"
                             R"( "application/x-qv-test": "AAH/AP5xdg=="})";
const char *const k_mix = "Grüße 日本語 😀";

class GnomeEngine : public GnomeTest {
protected:
    void SetUp() override {
        GnomeTest::SetUp();
        if (IsSkipped()) return;
        engine_reset_for_tests();
        store_ = session_.dir + "/store.json";
        ASSERT_EQ(quavel({"add", ">>mix", k_mix}), 0) << read_file(store_ + ".log");
        std::string why;
        ASSERT_TRUE(gtk4_open(&session_, &out_, &why)) << why;
    }
    void TearDown() override {
        child_stop(&worker_);
        engine_reset_for_tests();
        app_stop_all(&session_);
        platform_install(nullptr);
    }
    // The peer owns types (JSON of base64), and the compositor has fetched its text to keep.
    void copy(const std::string &types) {
        write_file(session_.dir + "/copy.json", types);
        ASSERT_EQ(peer_command(&session_, "own " + session_.dir + "/copy.json"), "ok");
        ASSERT_EQ(peer_command(&session_, "served " + std::to_string(++served_)), "ok");
    }
    int quavel(std::vector<std::string> args, bool background = false) {
        return quavel_run(QV_CLI, store_, std::move(args), background ? &worker_ : nullptr);
    }
    std::string store_, out_;
    child_process worker_;
    int served_ = 0;
};

} // namespace

TEST_F(GnomeEngine, ClipboardModeExpandsACopiedTriggerAndGivesEveryTypeBack) {
    copy(R"({"text/plain;charset=utf-8": "dGhlIGJhc2VsaW5l"})"); // "the baseline"
    std::string cfg = "{\"backend\":\"gnome\",\"store\":\"" + store_ + "\",\"poll_ms\":20}";
    ASSERT_EQ(qv_start(cfg.c_str()), 1) << qv_last_error();
    // What the clipboard holds when the worker starts is its baseline, never expanded.
    ASSERT_EQ(peer_command(&session_, "served " + std::to_string(++served_)), "ok")
        << "the worker never read the clipboard";
    copy(k_copied);
    ASSERT_TRUE(wait_until([] { return expanded() == 1; }));
    EXPECT_EQ(wait_for_text(out_, k_mix, 10000), k_mix);
    // The expansion was pasted (the layout has no key for its characters): the clipboard is the
    // peer's copy again, all three types, once the paste is over.
    std::string back = session_.dir + "/back.json";
    ASSERT_TRUE(wait_until([&] { return peer_command(&session_, "read " + back) == "ok 3"; }))
        << read_file(back);
    std::string got = read_file(back);
    for (const char *member : {"\"text/plain;charset=utf-8\": \"c2VlID4+bWl4\"",
                               "\"text/html\": \"PGk+c2VlID4+bWl4PC9pPg==\"",
                               "\"application/x-qv-test\": \"AAH/AP5xdg==\""})
        EXPECT_NE(got.find(member), std::string::npos) << member << " not in " << got;
    qv_stop();
    EXPECT_EQ(expanded(), 1);
}

// GNOME gives no client the keys: `start --hotkey` expands the copied text when GNOME's custom
// shortcut runs `quavel trigger`.
TEST_F(GnomeEngine, TriggerCommandRunsOneHotkeyPassOverTheCopiedText) {
    ASSERT_EQ(
        quavel({"start", "--backend", "gnome", "--hotkey", "ctrl+alt+e", "--poll-ms", "20"}, true),
        0);
    ASSERT_TRUE(wait_until([&] { return quavel({"status"}) == 0; }));
    copy(R"({"text/plain;charset=utf-8": "c2VlIHlvdSA+PmVtYWls"})"); // "see you >>email"
    usleep(300000); // a hotkey-mode worker does nothing by itself
    EXPECT_EQ(read_file(store_ + ".log").find("quavel: expanded"), std::string::npos)
        << read_file(store_ + ".log");
    ASSERT_EQ(quavel({"trigger"}), 0);
    EXPECT_EQ(wait_for_text(out_, "someone@example.com", 10000), "someone@example.com");
    std::string log = read_file(store_ + ".log");
    EXPECT_NE(log.find("running with the gnome backend in hotkey mode"), std::string::npos) << log;
    EXPECT_NE(log.find("custom shortcut"), std::string::npos) << log;
}

TEST_F(GnomeEngine, ExpandCommandPicksTheGnomeBackendByItself) {
    ASSERT_EQ(getenv("DISPLAY"), nullptr);
    ASSERT_EQ(quavel({"expand", ">>mix"}), 0) << read_file(store_ + ".log");
    EXPECT_EQ(wait_for_text(out_, k_mix, 10000), k_mix);
}

// The route asked for with QUAVEL_GNOME_ROUTE is taken or refused with a reason, never silently
// replaced by another: a value that is no route, and the portal's route where the session has no
// usable remote desktop portal (none here: this session starts none).
TEST_F(GnomeEngine, ARouteThatCannotBeHadIsSaid) {
    const struct {
        const char *route;
        const char *said;
    } cases[] = {
        {"QUAVEL_GNOME_ROUTE=bogus", "QUAVEL_GNOME_ROUTE is \"bogus\"; it may be mutter or portal"},
        {"QUAVEL_GNOME_ROUTE=portal", "the remote desktop portal cannot be used"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.route);
        truncate((store_ + ".log").c_str(), 0);
        EXPECT_NE(quavel_run(QV_CLI, store_, {"expand", "--backend", "gnome", ">>mix"}, nullptr,
                             {c.route}),
                  0);
        EXPECT_NE(read_file(store_ + ".log").find(c.said), std::string::npos)
            << read_file(store_ + ".log");
    }
    // mutter's route, asked for by name, types.
    ASSERT_EQ(quavel_run(QV_CLI, store_, {"expand", "--backend", "gnome", ">>mix"}, nullptr,
                         {"QUAVEL_GNOME_ROUTE=mutter"}),
              0)
        << read_file(store_ + ".log");
    EXPECT_EQ(wait_for_text(out_, k_mix, 10000), k_mix);
}
