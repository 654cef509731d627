// The engine end to end on the X11 backend: the running worker reads the real CLIPBOARD, names the
// recording client's executable and types the expansion into it.
// gtest before Xlib: Xlib's macros (None, Bool) clash with gtest's names.
#include <gtest/gtest.h>

#include <X11/XKBlib.h>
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
    // Starts the worker; in clipboard mode it returns once the worker has read the clipboard
    // (its baseline, a text of no snippet unless the case copied one), so what the case copies
    // next is a change.
    void start(const std::string &extra = "") {
        configure(extra);
        launch(extra.find("hotkey") == std::string::npos);
    }
    void launch(bool clipboard_mode = true) {
        if (clipboard_mode && !owner_.thread.joinable()) set_clipboard("the baseline");
        int before = owner_.requests;
        ASSERT_EQ(qv_start(nullptr), 1) << qv_last_error();
        for (int i = 0; clipboard_mode && i < 500 && owner_.requests == before; i++)
            usleep(10000);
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
    EXPECT_EQ(engine_expanded(), 1);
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
    launch();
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

// A hotkey held over many polls expands once, when it is let go (typing under the held modifiers
// would make shortcuts of the text); the next press expands again. The hotkey is grabbed, so its
// own key press never reaches the client (it would arrive as 0x05).
TEST_F(X11Engine, HotkeyModeExpandsOncePerPress) {
    start(",\"mode\":\"hotkey\",\"hotkey\":\"ctrl+alt+e\"");
    set_clipboard("note >>addr");
    const KeySym keys[] = {XK_Control_L, XK_Alt_L, XK_e};
    const std::string once = k_address;
    for (int round = 1; round <= 2; round++) {
        for (KeySym k : keys)
            hold_key(k, true);
        usleep(300000); // held for many polls
        EXPECT_EQ(client_text(&client_).size(), (round - 1) * once.size()) << "while held";
        for (int i = 2; i >= 0; i--)
            hold_key(keys[i], false);
        std::string want;
        for (int i = 0; i < round; i++)
            want += once;
        EXPECT_EQ(client_wait(&client_, want.size()), want);
        usleep(200000); // the pass has taken the grab again
    }
    usleep(200000);
    qv_stop();
    EXPECT_EQ(engine_expanded(), 2);
}

// A dry run types nothing into the client and logs what it would have typed.
TEST_F(X11Engine, DryRunTypesNothing) {
    start(",\"dry_run\":true");
    set_clipboard("a >>addr");
    for (int i = 0; i < 500 && engine_expanded() == 0; i++)
        usleep(10000);
    qv_stop();
    EXPECT_EQ(engine_expanded(), 1);
    EXPECT_NE(std::string(E.dry_log).find("123 Example Street"), std::string::npos) << E.dry_log;
    ASSERT_EQ(type_text_utf8("|", 0), 0);
    EXPECT_EQ(client_wait(&client_, 1), "|");
}

// What the clipboard holds when the worker starts never fires; a later copy does, and so does a
// new copy of the same text (the owner changed, even though the text did not).
TEST_F(X11Engine, ClipboardAtStartIsTheBaselineAndANewCopyFires) {
    set_clipboard("already there >>addr");
    start();
    wait_for_worker_read();
    usleep(200000);
    EXPECT_EQ(client_text(&client_), "") << "the text there at the start typed by itself";
    EXPECT_EQ(engine_expanded(), 0);
    set_clipboard("already there >>addr");
    EXPECT_EQ(client_wait(&client_, strlen(k_address)), k_address) << "copied again";
    qv_stop();
    EXPECT_EQ(engine_expanded(), 1);
}

// Taps much shorter than the poll period, between two polls: each fires once, and the hotkey
// reaches no application; with Caps Lock and Num Lock locked it still fires. The worker polls at
// its start and then once a second: the taps fall between two polls, not into a pass's typing
// (the grab is let go while keys are sent).
TEST_F(X11Engine, ShortTapsBetweenPollsEachFireOnce) {
    configure(",\"mode\":\"hotkey\",\"hotkey\":\"ctrl+alt+e\",\"poll_ms\":1000");
    ASSERT_EQ(qv_snippet_add("{\"trigger\":\">>t\",\"text\":\"t\"}"), 1) << qv_last_error();
    set_clipboard("x >>t"); // read by the passes only
    ASSERT_EQ(qv_start(nullptr), 1) << qv_last_error();
    usleep(50000);
    const KeySym keys[] = {XK_Control_L, XK_Alt_L, XK_e};
    auto tap = [&] {
        for (KeySym k : keys)
            hold_key(k, true);
        usleep(40000);
        for (KeySym k : keys)
            hold_key(k, false);
        usleep(20000);
    };
    tap();
    tap(); // two taps inside one poll period
    EXPECT_EQ(client_wait(&client_, 2), "tt");
    Display *d = test_display();
    XkbLockModifiers(d, XkbUseCoreKbd, LockMask, LockMask);
    unsigned num = XkbKeysymToModifiers(d, XK_Num_Lock);
    if (num) XkbLockModifiers(d, XkbUseCoreKbd, num, num);
    XSync(d, False);
    usleep(100000); // the pass has taken the grab again
    tap();
    EXPECT_EQ(client_wait(&client_, 3), "ttt") << "with Caps Lock and Num Lock locked";
    XkbLockModifiers(d, XkbUseCoreKbd, LockMask | num, 0);
    XSync(d, False);
    qv_stop();
    EXPECT_EQ(engine_expanded(), 3);
}

// The worker's hotkey and the snippet list's may share a key and differ by their modifiers: a
// press of one is no press of the other.
TEST_F(X11Engine, HotkeysOnOneKeyCountApart) {
    configure(",\"mode\":\"hotkey\",\"hotkey\":\"ctrl+alt+e\","
              "\"picker_hotkey\":\"ctrl+shift+e\"");
    ASSERT_EQ(qv_snippet_add("{\"trigger\":\">>t\",\"text\":\"t\"}"), 1) << qv_last_error();
    set_clipboard("x >>t"); // read by the hotkey's passes only
    ASSERT_EQ(qv_start(nullptr), 1) << qv_last_error();
    auto tap = [](std::initializer_list<KeySym> keys) {
        for (KeySym k : keys)
            hold_key(k, true);
        usleep(40000);
        for (KeySym k : keys)
            hold_key(k, false);
    };
    tap({XK_Control_L, XK_Shift_L, XK_e});
    int picks = 0;
    for (int i = 0; i < 500 && picks == 0; i++) {
        picks += qv_picker_presses();
        if (!picks) usleep(10000);
    }
    EXPECT_EQ(picks, 1);
    tap({XK_Control_L, XK_Alt_L, XK_e});
    EXPECT_EQ(client_wait(&client_, 1), "t");
    EXPECT_EQ(qv_picker_presses(), 0) << "the worker's hotkey opened the list";
    qv_stop();
    EXPECT_EQ(client_text(&client_), "t") << "the list's key made a pass";
    EXPECT_EQ(engine_expanded(), 1);
}

struct refusal_case {
    const char *hotkey;
    const char *message;
};

const refusal_case k_refusals[] = {
    {"ctrl+alt+nokey", "hotkey ctrl+alt+nokey: no key is named \"nokey\""},
    {"ctrl+alt+Enter", "hotkey ctrl+alt+Enter: no key is named \"Enter\""},
    {"ctrl+alt+Thai_khokhai",
     "hotkey ctrl+alt+Thai_khokhai: the keyboard has no key \"Thai_khokhai\""},
};

// A hotkey that could never fire is refused when the worker starts, naming what is wrong; so is
// one that another client has grabbed already.
TEST_F(X11Engine, HotkeyThatCannotFireIsRefusedAtStart) {
    for (const refusal_case &rc : k_refusals) {
        configure(std::string(",\"mode\":\"hotkey\",\"hotkey\":\"") + rc.hotkey + "\"");
        EXPECT_EQ(qv_start(nullptr), 0) << rc.hotkey;
        EXPECT_STREQ(qv_last_error(), rc.message);
        EXPECT_EQ(qv_status(), 0);
    }
    Display *d = test_display();
    KeyCode e = XKeysymToKeycode(d, XK_e);
    XGrabKey(d, e, ControlMask | Mod1Mask, DefaultRootWindow(d), False, GrabModeAsync,
             GrabModeAsync);
    XSync(d, False);
    configure(",\"mode\":\"hotkey\",\"hotkey\":\"ctrl+alt+e\"");
    EXPECT_EQ(qv_start(nullptr), 0);
    EXPECT_STREQ(qv_last_error(), "hotkey ctrl+alt+e is taken by another application");
    XUngrabKey(d, e, ControlMask | Mod1Mask, DefaultRootWindow(d));
    XSync(d, False);
    EXPECT_EQ(qv_start(nullptr), 1) << "free again: " << qv_last_error();
    qv_stop();
}

// Keycodes borrowed for characters the layout lacks are given back by the running worker once
// typing has been idle a while, in clipboard and hotkey mode alike: the keymap ends as it began.
TEST_F(X11Engine, RunningWorkerGivesBorrowedKeysBackOnceIdle) {
    const KeySym smile = 0x1000000 + 0x1f600; // the Unicode keysym of U+1F600
    ASSERT_FALSE(core_keymap_has(smile));
    for (const char *mode : {"", ",\"mode\":\"hotkey\",\"hotkey\":\"ctrl+alt+e\""}) {
        SCOPED_TRACE(mode);
        start(mode);
        ASSERT_EQ(qv_snippet_add(R"({"trigger":";smile","text":"\ud83d\ude00"})"), 1)
            << qv_last_error();
        std::string before = client_text(&client_);
        ASSERT_EQ(qv_expand(";smile"), 1) << qv_last_error();
        EXPECT_EQ(client_wait(&client_, before.size() + 4), before + "\xf0\x9f\x98\x80");
        bool given_back = false;
        for (int i = 0; i < 1000 && !given_back; i++) {
            given_back = !core_keymap_has(smile);
            if (!given_back) usleep(10000);
        }
        EXPECT_TRUE(given_back) << "still mapped ten seconds after the typing";
        qv_stop();
        qv_snippet_delete(";smile");
    }
}
