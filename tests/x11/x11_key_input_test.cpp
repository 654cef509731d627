// Expansion as the user types, end to end on a private Xvfb: a user types with xdotool into a real
// client, the worker sees the keys through XInput, erases the trigger and types the snippet.
// gtest before Xlib: Xlib's macros (None, Bool) clash with gtest's names.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <X11/keysym.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/engine.h"
#include "platform/x11/x11_hold.h"
#include "platform/x11/x11_hooks.h"
#include "platform/x11/x11_input_held.h"
#include "quavel.h"
#include "support/child_process.h"
#include "support/monotonic_clock.h"
#include "x11_fixture.h"

namespace {

const char *k_address = "123 Example Street\nAuckland 1010\nNew Zealand";

// Runs a program to its end with its output thrown away; its exit status, or -1.
int run(const std::vector<std::string> &argv) {
    child_options o;
    o.out = o.err = child_io::null;
    return child_run(argv, o);
}

class X11KeyInput : public X11Test {
protected:
    void SetUp() override {
        X11Test::SetUp();
        if (IsSkipped()) return;
        if (!have_program("xdotool"))
            GTEST_SKIP() << "xdotool is not installed (scripts/setup installs it)";
        engine_reset_for_tests();
    }
    void TearDown() override {
        engine_reset_for_tests();
        if (!layout_.empty()) layout("us");
        X11Test::TearDown();
    }
    void start(const std::string &extra = "") {
        std::string cfg = "{\"backend\":\"x11\",\"key_input\":true,\"store\":\"" + dir_ +
                          "/s.json\"" + extra + "}";
        ASSERT_EQ(qv_start(cfg.c_str()), 1) << qv_last_error();
    }
    // A layout with no options but option (an empty -option clears those set before).
    void layout(const std::string &name, const std::string &variant = "",
                const std::string &option = "") {
        std::vector<std::string> argv{"setxkbmap", "-layout", name, "-option", ""};
        if (!variant.empty()) argv.insert(argv.end(), {"-variant", variant});
        if (!option.empty()) argv.insert(argv.end(), {"-option", option});
        ASSERT_EQ(run(argv), 0) << "setxkbmap " << name;
        layout_ = name;
    }
    static void type(const std::string &text, int delay_ms) {
        ASSERT_EQ(run({"xdotool", "type", "--delay", std::to_string(delay_ms), text}), 0);
    }
    static void keys_down_up(const char *how, const char *key) {
        ASSERT_EQ(run({"xdotool", how, key}), 0);
    }
    static void keys(const std::vector<std::string> &names) {
        std::vector<std::string> argv{"xdotool", "key", "--delay", "30"};
        argv.insert(argv.end(), names.begin(), names.end());
        ASSERT_EQ(run(argv), 0);
    }
    // Waits until the client's document reads expected (or gives up) and returns what it reads.
    std::string doc_wait(const std::string &expected) {
        std::string doc;
        for (int i = 0; i < 1000; i++) {
            doc = as_edited(client_text(&client_));
            if (doc == expected) break;
            usleep(5000);
        }
        return doc;
    }
    // Gives the worker time to act on what it saw, for cases where nothing is meant to happen.
    static void settle() { usleep(300000); }
    // The client's text, as edited, once nothing more has come for 300 ms: on a loaded machine
    // the events of a held key can reach the client well after the key is let go.
    std::string quiet_doc() {
        std::string last = client_text(&client_);
        for (int quiet = 0, waited = 0; quiet < 300 && waited < 10000; waited += 20) {
            usleep(20000);
            std::string now = client_text(&client_);
            quiet = now == last ? quiet + 20 : 0;
            last = now;
        }
        return as_edited(last);
    }
    // Waits until a replacement holds the keys typed now: the server held, or the keyboard grab
    // that stands in for it while a paste or a keymap change lets the server go. Asked in the
    // process: a request to the server would wait for the hold.
    static void wait_under_way() {
        for (uint64_t until = now_ms() + 20000; now_ms() < until; usleep(500))
            if (x11_input_held() || x11_hold_now() == x11_hold_state::keyboard) return;
    }
    static bool wait_until_expanded(long long count = 1) {
        for (int i = 0; i < 1000 && engine_expanded() < count; i++)
            usleep(10000);
        return engine_expanded() >= count;
    }
    std::string layout_;
};

struct typed_case {
    const char *name;
    const char *layout, *variant;
    int delay_ms;
    const char *before; // typed before the trigger
};

const typed_case k_typed[] = {
    {"us_35ms", "us", "", 35, "see you "},
    {"us_no_delay", "us", "", 0, "see you "},
    {"de_35ms", "de", "", 35, "see you "},
    {"de_no_delay", "de", "", 0, "see you "},
    {"fr_azerty_35ms", "fr", "", 35, "see you "},
    {"fr_azerty_no_delay", "fr", "", 0, "see you "},
    {"us_ru_cyrillic_35ms", "us,ru", "", 35, "увидимся "},
    {"us_ru_cyrillic_no_delay", "us,ru", "", 0, "увидимся "},
};

class X11KeyInputTyped : public X11KeyInput, public ::testing::WithParamInterface<typed_case> {};

} // namespace

TEST_P(X11KeyInputTyped, TriggerBetweenWordsBecomesTheText) {
    const typed_case &c = GetParam();
    layout(c.layout, c.variant);
    start_client();
    start();
    std::string before = c.before;
    type(before + ">>addr ok", c.delay_ms);
    std::string expected = before + k_address + " ok";
    EXPECT_EQ(doc_wait(expected), expected);
    qv_stop();
    EXPECT_EQ(engine_expanded(), 1);
}

INSTANTIATE_TEST_SUITE_P(Layouts, X11KeyInputTyped, ::testing::ValuesIn(k_typed),
                         [](const auto &info) { return std::string(info.param.name); });

// Whether a key of the core keyboard gives the arrow (its legacy keysym, or the Unicode one a
// borrowed keycode carries).
bool arrow_mapped() {
    return core_keymap_has(0x8fd) || core_keymap_has(0x1002192);
}

// A real application, as a user runs it: xterm with cat writing what is typed to a file (the
// terminal's line editing applies BackSpace), or an editor saving its document with Ctrl+S:
// mousepad (GTK) and featherpad (Qt). A paste case inserts through the clipboard (Ctrl+V) by the
// application's rule, and the user's clipboard must be theirs again afterwards.
struct app_case {
    const char *name;
    const char *program;
    int delay_ms;
    const char *inject = nullptr; // the application's rule; the default when NULL
    // Typed on the keyboard, the words after the trigger while the snippet goes in: typed with a
    // keymap change first (a character the layout lacks), or pasted, both of which let the server
    // go, so that the keyboard's keys (XTest requests here) reach it meanwhile.
    bool keyboard = false;
    // Triggers typed back to back, all at once: the later ones come while the first is replaced.
    int triggers = 1;
    // Typed after the triggers at 100 keys a second: a snippet of characters the layout lacks
    // (a keymap change, which lets the server go while the keys keep coming), then a last word.
    bool outside_layout = false;
    // As keyboard, the words typed by a typing tool (xdotool, through XTest), which no device
    // grab holds.
    bool tool = false;
};

const app_case k_apps[] = {
    {"xterm_35ms", "xterm", 35},
    {"xterm_no_delay", "xterm", 0},
    {"mousepad_35ms", "mousepad", 35},
    {"mousepad_no_delay", "mousepad", 0},
    {"featherpad_35ms", "featherpad", 35},
    {"featherpad_no_delay", "featherpad", 0},
    {"featherpad_paste_35ms", "featherpad", 35, "paste"},
    {"featherpad_paste_no_delay", "featherpad", 0, "paste"},
    {"mousepad_paste_35ms", "mousepad", 35, "paste"},
    {"mousepad_paste_no_delay", "mousepad", 0, "paste"},
    // xterm as shipped pastes the primary selection on Shift+Insert, and no key pastes the
    // clipboard.
    {"xterm_paste_35ms", "xterm", 35, "paste"},
    {"xterm_paste_no_delay", "xterm", 0, "paste"},
    {"xterm_keyboard", "xterm", 0, nullptr, true},
    {"mousepad_keyboard", "mousepad", 0, nullptr, true},
    {"featherpad_keyboard", "featherpad", 0, nullptr, true},
    {"mousepad_paste_keyboard", "mousepad", 0, "paste", true},
    {"xterm_burst", "xterm", 0, nullptr, false, 3},
    {"mousepad_burst", "mousepad", 0, nullptr, false, 3},
    {"featherpad_burst", "featherpad", 0, nullptr, false, 3},
    {"mousepad_paste_burst", "mousepad", 0, "paste", false, 3},
    {"featherpad_paste_burst", "featherpad", 0, "paste", false, 3},
    {"xterm_outside_layout", "xterm", 10, nullptr, false, 2, true},
    {"mousepad_outside_layout", "mousepad", 10, nullptr, false, 2, true},
    {"featherpad_outside_layout", "featherpad", 10, nullptr, false, 2, true},
    {"xterm_tool", "xterm", 0, nullptr, false, 1, false, true},
    {"mousepad_tool", "mousepad", 0, nullptr, false, 1, false, true},
    {"featherpad_tool", "featherpad", 0, nullptr, false, 1, false, true},
    {"mousepad_paste_tool_burst", "mousepad", 0, "paste", false, 3, false, true},
    {"featherpad_paste_tool_burst", "featherpad", 0, "paste", false, 3, false, true},
};

// A real application on a document of its own, with the focus.
class X11InApp : public X11KeyInput {
protected:
    void TearDown() override {
        child_stop(&app_);
        xclip_stop(&user_);
        X11KeyInput::TearDown();
    }
    // Starts the program on a document of its own and gives its window the focus. xterm runs
    // command (cat writing the document by default) with the document's path as $0.
    void start_app(const std::string &program, const char *command = "exec cat > \"$0\"") {
        doc_ = dir_ + "/doc.txt";
        write_text(doc_, "");
        std::string title = "qv-app-" + std::to_string(getpid());
        std::string home = dir_;
        mkdir((home + "/run").c_str(), 0700);
        // featherpad would add a line feed to the document itself at each save.
        mkdir((home + "/config").c_str(), 0700);
        mkdir((home + "/config/featherpad").c_str(), 0700);
        write_text(home + "/config/featherpad/fp.conf", "[text]\nappendEmptyLine=false\n");
        child_options o;
        o.out = o.err = child_io::null;
        // Qt: the X11 platform whatever the session says, no accessibility bridge, and its
        // runtime directory inside the case's own.
        o.env = {"HOME=" + home,
                 "XDG_CONFIG_HOME=" + home + "/config",
                 "NO_AT_BRIDGE=1",
                 "GSETTINGS_BACKEND=memory",
                 "DBUS_SESSION_BUS_ADDRESS=disabled:",
                 "QT_QPA_PLATFORM=xcb",
                 "QT_ACCESSIBILITY=0",
                 "XDG_RUNTIME_DIR=" + home + "/run"};
        std::vector<std::string> argv{program, doc_};
        if (program == "xterm") argv = {"xterm", "-T", title, "-e", "sh", "-c", command, doc_};
        ASSERT_TRUE(child_start(&app_, argv, o)) << program << " could not be started";
        // Mapped: a window found before it is viewable cannot take the focus.
        std::string name = program == "xterm" ? title : "doc.txt";
        std::string window =
            output({"xdotool", "search", "--sync", "--onlyvisible", "--name", name});
        ASSERT_FALSE(window.empty()) << program << " showed no window";
        window = window.substr(0, window.find('\n'));
        window_ = window;
        ASSERT_EQ(run({"xdotool", "windowfocus", "--sync", window}), 0);
        usleep(300000); // the toolkit settles its input handling after the focus
    }
    // The document as the application holds it: an editor saves it first.
    std::string doc_wait(const std::string &program, const std::string &expected) {
        std::string got;
        for (int i = 0; i < 40; i++) {
            if (program != "xterm") run({"xdotool", "key", "ctrl+s"});
            got = read_text(doc_);
            if (got == expected) break;
            usleep(250000);
        }
        return got;
    }
    static std::string output(const std::vector<std::string> &argv) {
        child_options o;
        o.err = child_io::null;
        std::string out;
        child_run(argv, o, &out);
        return out;
    }
    static void write_text(const std::string &path, const std::string &text) {
        FILE *f = fopen(path.c_str(), "w");
        if (f) {
            fwrite(text.data(), 1, text.size(), f);
            fclose(f);
        }
    }
    static std::string read_text(const std::string &path) {
        FILE *f = fopen(path.c_str(), "r");
        if (!f) return "";
        std::string out;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            out.append(buf, n);
        fclose(f);
        return out;
    }
    // For a failure: whether the keys could reach the application at all.
    std::string where_keys_go() {
        std::string focus = output({"xdotool", "getwindowfocus"});
        int r = XGrabKeyboard(test_display(), DefaultRootWindow(test_display()), False,
                              GrabModeAsync, GrabModeAsync, CurrentTime);
        if (r == GrabSuccess) XUngrabKeyboard(test_display(), CurrentTime);
        XSync(test_display(), False);
        return "the application's window " + window_ + ", the focus " + focus +
               (r == AlreadyGrabbed ? ", the keyboard grabbed by a client" : "");
    }
    child_process app_;
    std::string window_;
    std::string doc_;
    xclip_owner user_; // the user's clipboard in the paste cases
};

class X11KeyInputApps : public X11InApp, public ::testing::WithParamInterface<app_case> {};

TEST_P(X11KeyInputApps, TriggerBetweenWordsBecomesTheText) {
    const app_case &c = GetParam();
    if (!have_program(c.program))
        GTEST_SKIP() << c.program << " is not installed (scripts/setup installs it)";
    if (c.inject && !xclip_set(&user_, "the user's own words"))
        GTEST_SKIP() << "xclip is not installed (scripts/setup installs it)";
    start_app(c.program);
    start();
    if (c.inject) {
        std::string rule = std::string("{\"allow\":true,\"inject\":\"") + c.inject + "\"}";
        ASSERT_EQ(qv_rule_set(c.program, rule.c_str()), 1) << qv_last_error();
    }
    bool term = std::string(c.program) == "xterm";
    std::string text = k_address;
    if (c.keyboard || c.tool) {
        if (c.keyboard && !have_keyboard())
            GTEST_SKIP() << "the X server has no keyboard device of its own";
        auto words = [&c](const char *w) {
            if (!c.tool) return keyboard_type(w, 0);
            // As a typing tool sends them: through XTest, at once.
            for (const char *p = w; *p; p++) {
                KeySym ks = *p == ' ' ? XK_space : *p == '>' ? XK_greater : (KeySym)*p;
                bool shift = *p == '>';
                if (shift) hold_key(XK_Shift_L, true);
                hold_key(ks, true);
                hold_key(ks, false);
                if (shift) hold_key(XK_Shift_L, false);
            }
        };
        // Long enough that the keys come while it is typed, even on a busy machine: typed by the
        // application's rule, since it would be pasted otherwise.
        text = "\u2192 " + std::string(1500, 'x');
        std::string snippet = R"({"trigger":">>gate","text":")" + text + "\"}";
        ASSERT_EQ(qv_snippet_add(snippet.c_str()), 1) << qv_last_error();
        if (!c.inject) {
            ASSERT_EQ(qv_rule_set(c.program, R"({"allow":true,"inject":"type"})"), 1)
                << qv_last_error();
        }
        words("see you >>gate");
        wait_under_way();
        EXPECT_EQ(engine_expanded(), 0)
            << "the snippet was in before the keys: this proves nothing";
        // The later triggers come while the first is pasted: kept, then sent on.
        std::string later;
        for (int i = 1; i < c.triggers; i++)
            later += " >>gate";
        words((later + " ok").c_str());
    } else {
        std::string typed = "see you";
        for (int i = 0; i < c.triggers; i++)
            typed += " >>addr";
        if (c.outside_layout) {
            ASSERT_EQ(
                qv_snippet_add(
                    R"({"trigger":";uni","text":"\u03b1\u03b2\u03b3 \u4e2d\u6587 \ud83d\ude00"})"),
                1)
                << qv_last_error();
            typed += " btw ;uni x";
        }
        type(typed + " ok", c.delay_ms);
    }
    // Done before the editor is told to save: a Ctrl+S sent while the expansion still holds the
    // keyboard can reach the document as a plain "s". A terminal hands cat the
    // line once Return is typed; a line handed on is out of reach.
    int fires = c.triggers + (c.outside_layout ? 1 : 0);
    ASSERT_TRUE(wait_until_expanded(fires)) << engine_expanded() << " expanded";
    if (term) type("\n", c.delay_ms);
    std::string expected = "see you";
    for (int i = 0; i < c.triggers; i++)
        expected += " " + text;
    if (c.outside_layout) expected += " btw \u03b1\u03b2\u03b3 \u4e2d\u6587 \U0001f600 x";
    expected += std::string(" ok") + (term ? "\n" : "");
    EXPECT_EQ(doc_wait(c.program, expected), expected) << where_keys_go();
    if (c.inject) {
        // The worker serves the clipboard it gave back: ask before stopping it. The paste gives
        // it back (up to 100 ms after the application fetched the text) before the expansion
        // is counted.
        ASSERT_TRUE(wait_until_expanded(fires));
        std::string back;
        EXPECT_TRUE(xclip_get(&back));
        EXPECT_EQ(back, "the user's own words");
    }
    qv_stop();
    EXPECT_EQ(engine_expanded(), fires);
}

INSTANTIATE_TEST_SUITE_P(Applications, X11KeyInputApps, ::testing::ValuesIn(k_apps),
                         [](const auto &info) { return std::string(info.param.name); });

// The snippet options as a user sees them in real applications: the caret where {cursor} stood
// (the user's next words land there), the case a trigger was typed in carried over, a word trigger
// typed fast firing only on the end of the word, and BackSpace right after an expansion giving the
// trigger back. xterm runs cat (the terminal's line editing applies BackSpace) or, where the caret
// moves, a shell's line editor (readline), which writes the line once Return is typed.
struct option_step {
    const char *typed; // typed by xdotool, 20 ms apart (NULL: none)
    int expanded;      // then waited for: expansions counted so far (0: no wait)
    const char *key;   // then pressed (an xdotool key name; NULL: none)
};
struct option_case {
    const char *name, *program;
    const char *snippet; // the one snippet, as JSON
    std::vector<option_step> steps;
    const char *expected; // the document (xterm: the line typed, without its Return)
    const char *config = "";
    bool line_editor = false; // xterm: readline instead of cat
    bool pasted = false;      // the application's rule pastes expansions
    int delay_ms = 20;        // between the keys typed
};

const char *const k_sig_cursor = R"({"trigger":":sig","text":"Best,\n{cursor}\nAda"})";
const char *const k_bold = R"({"trigger":";b","text":"<b>{cursor}</b>"})";
const char *const k_sig_case = R"({"trigger":";sig","text":"best regards","case":"propagate"})";
const char *const k_sig = R"({"trigger":";sig","text":"best regards"})";
const char *const k_btw = R"({"trigger":"btw","text":"by the way","word":true})";

const option_case k_options[] = {
    {"mousepad_cursor_across_lines",
     "mousepad",
     k_sig_cursor,
     {{"Hi :sig", 1, nullptr}, {"Grace", 0, nullptr}},
     "Hi Best,\nGrace\nAda"},
    {"featherpad_cursor_across_lines",
     "featherpad",
     k_sig_cursor,
     {{"Hi :sig", 1, nullptr}, {"Grace", 0, nullptr}},
     "Hi Best,\nGrace\nAda"},
    {"xterm_cursor",
     "xterm",
     k_bold,
     {{"x ;b", 1, nullptr}, {"bold", 0, nullptr}},
     "x <b>bold</b>",
     "",
     true},
    {"mousepad_case_capital",
     "mousepad",
     k_sig_case,
     {{"Hi ;Sig!", 1, nullptr}},
     "Hi Best regards!"},
    {"mousepad_case_capitals",
     "mousepad",
     k_sig_case,
     {{"Hi ;SIG!", 1, nullptr}},
     "Hi BEST REGARDS!"},
    {"xterm_case_capital", "xterm", k_sig_case, {{"Hi ;Sig!", 1, nullptr}}, "Hi Best regards!"},
    {"mousepad_word_typed_fast",
     "mousepad",
     k_btw,
     {{"so btw, btwn ok", 1, nullptr}},
     "so by the way, btwn ok"},
    {"xterm_word_typed_fast",
     "xterm",
     k_btw,
     {{"so btw now btwn ok", 1, nullptr}},
     "so by the way now btwn ok"},
    {"mousepad_undo",
     "mousepad",
     k_sig,
     {{"Hi ;sig", 1, "BackSpace"}, {" ok", 0, nullptr}},
     "Hi ;sig ok"},
    {"mousepad_undo_word",
     "mousepad",
     k_btw,
     {{"so btw ", 1, "BackSpace"}, {"x", 0, nullptr}},
     "so btw x"},
    {"mousepad_undo_with_the_caret_inside",
     "mousepad",
     k_bold,
     {{"x ;b", 1, "BackSpace"}, {"!", 0, nullptr}},
     "x ;b!"},
    {"xterm_undo_with_the_caret_inside",
     "xterm",
     k_bold,
     {{"x ;b", 1, "BackSpace"}},
     "x ;b",
     "",
     true},
    {"xterm_undo_case",
     "xterm",
     k_sig_case,
     {{"Hi ;SIG", 1, "BackSpace"}, {" ok", 0, nullptr}},
     "Hi ;SIG ok"},
    {"mousepad_undo_off",
     "mousepad",
     k_sig,
     {{"Hi ;sig", 1, "BackSpace"}, {"!", 0, nullptr}},
     "Hi best regard!",
     ",\"undo\":false"},
    {"mousepad_cursor_pasted",
     "mousepad",
     k_sig_cursor,
     {{"Hi :sig", 1, nullptr}, {"Grace", 0, nullptr}},
     "Hi Best,\nGrace\nAda",
     "",
     false,
     true},
    {"mousepad_undo_pasted",
     "mousepad",
     k_bold,
     {{"x ;b", 1, "BackSpace"}, {"!", 0, nullptr}},
     "x ;b!",
     "",
     false,
     true},
    // All at once: the words behind the trigger reach the editor before it is replaced.
    {"mousepad_word_no_delay",
     "mousepad",
     k_btw,
     {{"so btw, btwn ok", 1, nullptr}},
     "so by the way, btwn ok",
     "",
     false,
     false,
     0},
    {"xterm_word_no_delay",
     "xterm",
     k_btw,
     {{"so btw now btwn ok", 1, nullptr}},
     "so by the way now btwn ok",
     "",
     false,
     false,
     0},
    {"mousepad_undo_only_as_the_next_key",
     "mousepad",
     k_sig,
     {{"Hi ;sig", 1, nullptr}, {" x", 0, "BackSpace"}},
     "Hi best regards "},
};

class X11SnippetOptions : public X11InApp, public ::testing::WithParamInterface<option_case> {};

TEST_P(X11SnippetOptions, AsTheUserSeesThem) {
    const option_case &c = GetParam();
    if (!have_program(c.program))
        GTEST_SKIP() << c.program << " is not installed (scripts/setup installs it)";
    bool term = std::string(c.program) == "xterm";
    if (c.line_editor && !have_program("bash")) GTEST_SKIP() << "bash is not installed";
    if (c.line_editor)
        start_app(c.program, "exec bash --norc --noprofile -c "
                             "'IFS= read -e -r l && printf %s \"$l\" > \"$1\"' bash \"$0\"");
    else
        start_app(c.program);
    if (c.pasted && !xclip_set(&user_, "the user's own words"))
        GTEST_SKIP() << "xclip is not installed (scripts/setup installs it)";
    start(c.config);
    ASSERT_EQ(qv_snippet_add(c.snippet), 1) << qv_last_error();
    if (c.pasted) {
        ASSERT_EQ(qv_rule_set(c.program, R"({"allow":true,"inject":"paste"})"), 1)
            << qv_last_error();
    }
    int fires = 0;
    for (const option_step &st : c.steps) {
        if (st.typed) type(st.typed, c.delay_ms);
        if (st.expanded) {
            fires = st.expanded;
            ASSERT_TRUE(wait_until_expanded(fires)) << engine_expanded() << " expanded";
        }
        if (st.key) keys({st.key});
    }
    // cat gets the line with its Return; the line editor writes it without.
    std::string expected = c.expected;
    if (term) {
        type("\n", 20);
        if (!c.line_editor) expected += "\n";
    }
    EXPECT_EQ(doc_wait(c.program, expected), expected) << where_keys_go();
    qv_stop();
    EXPECT_EQ(engine_expanded(), fires);
}

INSTANTIATE_TEST_SUITE_P(Cases, X11SnippetOptions, ::testing::ValuesIn(k_options),
                         [](const auto &info) { return std::string(info.param.name); });

// A key held long enough to repeat (the server repeats XTest keys as it does a keyboard's): the
// buffer follows every repeat the application got, so the trigger fires exactly when the document
// ends in it at a word boundary.
struct held_case {
    const char *name;
    const char *before; // typed first
    const char *key;    // then held
    const char *got;    // what one press of it gives the document
    int hold_ms;
    const char *after; // typed after the release
    bool fires;
};

const held_case k_held[] = {
    // Erases everything typed (13 characters): what follows starts a fresh document.
    {"backspace_over_the_text", "x >>qqqqqqqqq", "BackSpace", "\b", 2000, ">>addr", true},
    // Some of the repeated > stand before >>addr, which is no word character.
    {"greater_then_the_rest", "x ", "greater", ">", 1000, "addr", true},
    // x >>adddd...r holds no trigger, though one press of d would have made one.
    {"letter_inside_the_trigger", "x >>ad", "d", "d", 1000, "r", false},
};

class X11KeyInputHeld : public X11KeyInput, public ::testing::WithParamInterface<held_case> {};

TEST_P(X11KeyInputHeld, BufferFollowsTheRepeats) {
    const held_case &c = GetParam();
    start_client();
    start();
    type(c.before, 35);
    keys_down_up("keydown", c.key);
    usleep((useconds_t)c.hold_ms * 1000u);
    keys_down_up("keyup", c.key);
    std::string held = quiet_doc();
    ASSERT_NE(held, as_edited(std::string(c.before) + c.got)) << "the key did not repeat";
    if (std::string(c.key) == "BackSpace") {
        ASSERT_EQ(held, "") << "too few repeats to erase it";
    }
    type(c.after, 35);
    std::string typed = held + c.after;
    std::string expected =
        c.fires ? typed.substr(0, typed.size() - strlen(">>addr")) + k_address : typed;
    EXPECT_EQ(doc_wait(expected), expected) << "held: " << held;
    if (c.fires)
        wait_until_expanded();
    else
        settle();
    EXPECT_EQ(engine_expanded(), c.fires ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Repeats, X11KeyInputHeld, ::testing::ValuesIn(k_held),
                         [](const auto &info) { return std::string(info.param.name); });

// Compose on the Multi_key (Right Alt here): Multi_key ' e gives é, in the buffer as in the
// document, whatever locale the worker runs in (a C, POSIX or missing locale still composes as
// a UTF-8 one would). The :café trigger fires only if the buffer holds é as one character.
struct compose_case {
    const char *name;
    const char *lang; // LANG for the worker, LC_ALL and LC_CTYPE unset; NULL: none of them
    const char *before, *after;
    const char *expected;
};

const compose_case k_compose[] = {
    {"inside_the_trigger_utf8", "en_US.UTF-8", "a :caf", "", "a coffee"},
    {"inside_the_trigger_lang_c", "C", "a :caf", "", "a coffee"},
    {"inside_the_trigger_posix", "POSIX", "a :caf", "", "a coffee"},
    {"inside_the_trigger_no_locale", nullptr, "a :caf", "", "a coffee"},
    // A legacy character set's Compose file has no Multi_key ' e.
    {"inside_the_trigger_koi8_locale", "ru_RU.KOI8-R", "a :caf", "", "a coffee"},
    {"inside_a_word_before_the_trigger", "C.UTF-8", "caf", " >>addr", nullptr},
};

class X11KeyInputCompose : public X11KeyInput, public ::testing::WithParamInterface<compose_case> {
protected:
    void SetUp() override {
        for (const char *var : k_vars) {
            const char *v = getenv(var);
            saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
        }
        X11KeyInput::SetUp();
    }
    void TearDown() override {
        X11KeyInput::TearDown();
        for (size_t i = 0; i < saved_.size(); i++) {
            if (saved_[i])
                setenv(k_vars[i], saved_[i]->c_str(), 1);
            else
                unsetenv(k_vars[i]);
        }
    }
    static constexpr const char *k_vars[] = {"LC_ALL", "LC_CTYPE", "LANG"};
    std::vector<std::optional<std::string>> saved_;
};

TEST_P(X11KeyInputCompose, MultiKeySequenceIsOneCharacter) {
    const compose_case &c = GetParam();
    layout("us", "", "compose:ralt");
    for (const char *var : {"LC_ALL", "LC_CTYPE", "LANG"})
        unsetenv(var);
    if (c.lang) setenv("LANG", c.lang, 1);
    start_client();
    start();
    ASSERT_EQ(qv_snippet_add(R"({"trigger":":caf\u00e9","text":"coffee"})"), 1) << qv_last_error();
    type(c.before, 35);
    keys({"Multi_key", "apostrophe", "e"});
    if (*c.after) type(c.after, 35);
    std::string expected =
        c.expected ? c.expected : std::string(c.before) + "\xc3\xa9 " + k_address;
    EXPECT_EQ(doc_wait(expected), expected);
    settle();
    EXPECT_EQ(engine_expanded(), 1);
}

INSTANTIATE_TEST_SUITE_P(Locales, X11KeyInputCompose, ::testing::ValuesIn(k_compose),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(X11KeyInput, DeadKeyCharacterBeforeTheTrigger) {
    layout("de");
    start_client();
    start();
    keys({"dead_acute", "e", "space"});
    type(">>addr", 35);
    std::string expected = std::string("\xc3\xa9 ") + k_address;
    EXPECT_EQ(doc_wait(expected), expected);
}

TEST_F(X11KeyInput, ClickBetweenTheHalvesDoesNotFire) {
    start_client();
    start();
    type("x >>ad", 35);
    ASSERT_EQ(run({"xdotool", "click", "1"}), 0);
    type("dr", 35);
    settle();
    EXPECT_EQ(doc_wait("x >>addr"), "x >>addr");
    EXPECT_EQ(engine_expanded(), 0);
}

TEST_F(X11KeyInput, FocusMovedToAnotherWindowResets) {
    start_client();
    x11_client other;
    ASSERT_TRUE(client_start(&other, dir_ + "/other.txt"));
    start();
    // The second client took the focus; give it back to the first for the first half.
    ASSERT_EQ(run({"xdotool", "windowfocus", "--sync", std::to_string(client_.window)}), 0);
    type("x >>ad", 35);
    ASSERT_EQ(run({"xdotool", "windowfocus", "--sync", std::to_string(other.window)}), 0);
    type("dr", 35);
    settle();
    EXPECT_EQ(as_edited(client_text(&other)), "dr");
    EXPECT_EQ(doc_wait("x >>ad"), "x >>ad");
    EXPECT_EQ(engine_expanded(), 0);
    client_stop(&other);
}

// A window that ends takes what was typed into it along, even when the next window gets its id
// (the server hands a new client the id range of one that left): the trigger typed at the start
// of the new window fires.
TEST_F(X11KeyInput, WindowEndingResetsEvenWhenItsIdComesBack) {
    start_client();
    start();
    type("hello", 35);
    ASSERT_EQ(client_wait(&client_, 5), "hello");
    Window old = client_.window;
    client_stop(&client_);
    for (int i = 0; i < 10; i++) {
        start_client();
        if (client_.window == old) break;
    }
    if (client_.window != old)
        GTEST_SKIP() << "the server gave the new window another id: this proves nothing";
    type(">>addr", 35);
    EXPECT_EQ(doc_wait(k_address), k_address);
    EXPECT_TRUE(wait_until_expanded());
}

// Every focus change resets, whatever window has the focus afterwards: typing goes on where the
// caret was put back, not where it was.
enum class focus_step { away_and_back, active_window_set };
struct focus_case {
    const char *name;
    focus_step step;
};
const focus_case k_focus[] = {
    {"focus_away_and_back", focus_step::away_and_back},
    {"window_manager_activates", focus_step::active_window_set},
};

class X11KeyInputFocus : public X11KeyInput, public ::testing::WithParamInterface<focus_case> {};

TEST_P(X11KeyInputFocus, FocusChangeBetweenTheHalvesResets) {
    start_client();
    x11_client other;
    ASSERT_TRUE(client_start(&other, dir_ + "/other.txt"));
    auto focus = [](Window w) {
        ASSERT_EQ(run({"xdotool", "windowfocus", "--sync", std::to_string(w)}), 0);
    };
    focus(client_.window);
    start();
    type("x >>ad", 35);
    ASSERT_EQ(doc_wait("x >>ad"), "x >>ad");
    if (GetParam().step == focus_step::away_and_back) {
        focus(other.window);
        focus(client_.window);
    } else {
        // As a window manager does when the user picks the window that has the focus already.
        Display *d = test_display();
        unsigned long w = client_.window;
        XChangeProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_ACTIVE_WINDOW", False),
                        XA_WINDOW, 32, PropModeReplace, (unsigned char *)&w, 1);
        XSync(d, False);
    }
    type("dr", 35);
    EXPECT_EQ(doc_wait("x >>addr"), "x >>addr");
    settle();
    EXPECT_EQ(engine_expanded(), 0);
    Display *d = test_display();
    XDeleteProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_ACTIVE_WINDOW", False));
    XSync(d, False);
    client_stop(&other);
}

INSTANTIATE_TEST_SUITE_P(Changes, X11KeyInputFocus, ::testing::ValuesIn(k_focus),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(X11KeyInput, ExpansionEndingInATriggerDoesNotCascade) {
    start_client();
    start();
    ASSERT_EQ(qv_snippet_add(R"({"trigger":">>c","text":"then >>addr"})"), 1) << qv_last_error();
    type("a >>c", 35);
    EXPECT_EQ(doc_wait("a then >>addr"), "a then >>addr");
    settle();
    EXPECT_EQ(as_edited(client_text(&client_)), "a then >>addr");
    EXPECT_EQ(engine_expanded(), 1);
}

TEST_F(X11KeyInput, BackSpaceInsideTheTriggerAndNavigationReset) {
    start_client();
    start();
    type("x >>adx", 35);
    keys({"BackSpace"});
    type("dr", 35);
    std::string expected = std::string("x ") + k_address;
    EXPECT_EQ(doc_wait(expected), expected);
    // An arrow key between the halves: no expansion.
    type(" >>ad", 35);
    keys({"Left", "Right"});
    type("dr", 35);
    settle();
    EXPECT_EQ(engine_expanded(), 1);
}

TEST_F(X11KeyInput, DryRunLeavesTheTriggerAsTyped) {
    start_client();
    start(",\"dry_run\":true");
    type("x >>addr", 35);
    ASSERT_TRUE(wait_until_expanded());
    settle();
    EXPECT_EQ(as_edited(client_text(&client_)), "x >>addr");
    EXPECT_NE(strstr(E.dry_log, "would type for trigger '>>addr'"), nullptr) << E.dry_log;
}

// Hotkey mode on the keys: the trigger typed stays as typed until the hotkey is pressed; then it
// is erased and replaced (blanks behind it are passed over). The hotkey is grabbed, so the client
// never receives it (Ctrl+Alt+E would arrive as 0x05), and the press is no chord that forgets what
// was typed.
TEST_F(X11KeyInput, HotkeyExpandsTheTriggerTypedBeforeIt) {
    start_client();
    start(",\"mode\":\"hotkey\",\"hotkey\":\"ctrl+alt+e\"");
    type("see you >>addr", 35);
    settle();
    EXPECT_EQ(doc_wait("see you >>addr"), "see you >>addr") << "fired without the hotkey";
    EXPECT_EQ(engine_expanded(), 0);
    keys({"ctrl+alt+e"});
    std::string expected = std::string("see you ") + k_address;
    EXPECT_EQ(doc_wait(expected), expected);
    // Typed on after the expansion, and pressed with nothing typed before it: nothing more.
    type(" ok", 35);
    keys({"ctrl+alt+e"});
    settle();
    EXPECT_EQ(doc_wait(expected + " ok"), expected + " ok");
    // A blank typed behind a trigger is passed over, as in a copied text, and stays behind it.
    type(" >>addr ", 35);
    keys({"ctrl+alt+e"});
    expected += std::string(" ok ") + k_address + " ";
    EXPECT_EQ(doc_wait(expected), expected);
    qv_stop();
    EXPECT_EQ(engine_expanded(), 2);
    EXPECT_EQ(client_text(&client_).find('\x05'), std::string::npos) << "the client got the hotkey";
}

// A modifier the user's typing tool releases while quavel types is not pressed again behind it.
TEST_F(X11KeyInput, NoKeyLeftPressedWhenTheUserLetsGoMeanwhile) {
    start_client();
    keys_down_up("keydown", "ctrl");
    std::string text(3000, 'a');
    std::thread typist([&text] { EXPECT_EQ(type_text_utf8(text.c_str(), 0), 0); });
    usleep(20000);
    keys_down_up("keyup", "ctrl");
    typist.join();
    XSync(test_display(), False);
    char keys[32];
    XQueryKeymap(test_display(), keys);
    KeyCode ctrl = XKeysymToKeycode(test_display(), XK_Control_L);
    EXPECT_FALSE((keys[ctrl / 8] >> (ctrl % 8)) & 1) << "Ctrl left down";
}

// With the worker watching the keys, a modifier released for the typing is pressed again only if
// the user still holds it at the end, even when the text needs a keymap change (which lets the
// server go while it types, so the server's own key state cannot tell), and never stays down.
TEST_F(X11KeyInput, HeldModifierIsPressedAgainOnlyWhileStillHeld) {
    KeyCode ctrl = XKeysymToKeycode(test_display(), XK_Control_L);
    auto ctrl_down = [ctrl] {
        XSync(test_display(), False);
        char keys[32];
        XQueryKeymap(test_display(), keys);
        return ((keys[ctrl / 8] >> (ctrl % 8)) & 1) != 0;
    };
    // An arrow the layout lacks first, so the keymap changes before the long run of letters.
    std::string text = "\u2192" + std::string(20000, 'a');
    for (bool let_go : {true, false}) {
        SCOPED_TRACE(let_go ? "let go while it types" : "held throughout");
        start_client();
        start();
        keys_down_up("keydown", "ctrl");
        std::thread typist([&text] { EXPECT_EQ(type_text_utf8(text.c_str(), 0), 0); });
        if (let_go) {
            // Let go while it types: the release waits behind the hold, or in its keyboard grab
            // while the keymap changes, and goes on behind the text.
            for (int i = 0; i < 4000 && !x11_input_held(); i++)
                usleep(500);
            EXPECT_TRUE(x11_input_held()) << "the typing ended before the release: it proves "
                                             "nothing";
            keys_down_up("keyup", "ctrl");
        }
        typist.join();
        EXPECT_EQ(ctrl_down(), !let_go);
        if (!let_go) keys_down_up("keyup", "ctrl");
        EXPECT_FALSE(ctrl_down());
        type("ok", 0);
        std::string got = client_wait_suffix(&client_, "ok");
        EXPECT_EQ(got.size(), text.size() + 2);
        EXPECT_EQ(got.substr(got.size() - std::min<size_t>(got.size(), 2)), "ok")
            << "the keys typed next are plain";
        qv_stop();
    }
}

// Keys typed on a keyboard while quavel erases and types wait and follow the snippet. The tests'
// keyboard is driven through XTest requests, which a server grab holds as well, so the cases are
// those where the server is let go before the snippet is in: a keymap change for characters the
// layout lacks, and a paste.
struct behind_case {
    const char *name;
    std::string text;
    const char *client_flag;
};

const behind_case k_behind[] = {
    {"typed_across_a_keymap_change", "\u2192" + std::string(1500, 'x'), nullptr},
    {"pasted", std::string(3000, 'x'), "--paste"},
};

class X11KeyInputBehind : public X11KeyInput, public ::testing::WithParamInterface<behind_case> {};

TEST_P(X11KeyInputBehind, KeyboardKeysTypedMeanwhileFollowTheSnippet) {
    const behind_case &c = GetParam();
    if (!have_keyboard()) GTEST_SKIP() << "the X server has no keyboard device of its own";
    start_client(c.client_flag);
    start();
    std::string snippet = R"({"trigger":">>long","text":")" + c.text + "\"}";
    ASSERT_EQ(qv_snippet_add(snippet.c_str()), 1) << qv_last_error();
    // Long enough that the keys come while it is typed, even on a busy machine; typed by the
    // client's rule, since it would be pasted otherwise.
    if (!c.client_flag) {
        ASSERT_EQ(qv_rule_set("qv_x11_client", R"({"allow":true,"inject":"type"})"), 1)
            << qv_last_error();
    }
    keyboard_type("see you >>long", 5);
    // Not the client's first BackSpace, which a loaded machine may show only once the whole
    // snippet is through.
    wait_under_way();
    // The expansion is counted when it is in: these keys come while it is being typed.
    bool meanwhile = engine_expanded() == 0;
    keyboard_type(" ok then", 0);
    std::string expected = "see you " + c.text + " ok then";
    std::string doc = doc_wait(expected);
    EXPECT_EQ(doc, expected);
    EXPECT_TRUE(meanwhile) << "the snippet was in before the keys: this proves nothing";
    // The keys sent on from the keyboard make the core keyboard take its keymap: the borrowed
    // keycode must be in it too, or a client still reading the snippet loses the arrow.
    if (c.text.find("\u2192") != std::string::npos) {
        EXPECT_TRUE(arrow_mapped()) << "the borrowed keycode went with the keyboard's keymap";
    }
    qv_stop();
    EXPECT_EQ(engine_expanded(), 1);
}

INSTANTIATE_TEST_SUITE_P(Ways, X11KeyInputBehind, ::testing::ValuesIn(k_behind),
                         [](const auto &info) { return std::string(info.param.name); });

// A trigger ending in a shifted character, Shift let go on the keyboard only after it fired: the
// replacement waits until Shift is up, and Shift is not left down (the keys after are plain).
TEST_F(X11KeyInput, ShiftLetGoAfterTheTriggerOnAKeyboard) {
    if (!have_keyboard()) GTEST_SKIP() << "the X server has no keyboard device of its own";
    start_client();
    start();
    ASSERT_EQ(qv_snippet_add(R"({"trigger":"sig:","text":"Kind regards"})"), 1) << qv_last_error();
    keyboard_type("see you sig", 5);
    KeyCode shift = XKeysymToKeycode(test_display(), XK_Shift_L);
    KeyCode colon = XKeysymToKeycode(test_display(), XK_semicolon);
    keyboard_key(shift, true);
    keyboard_key(colon, true);
    keyboard_key(colon, false);
    usleep(150000);
    EXPECT_EQ(client_text(&client_).find('\b'), std::string::npos) << "erased while Shift was down";
    keyboard_key(shift, false);
    keyboard_type(" ok", 5);
    std::string expected = "see you Kind regards ok";
    EXPECT_EQ(doc_wait(expected), expected);
    qv_stop();
    EXPECT_EQ(engine_expanded(), 1);
}

// 5,000 characters, one in five outside the layout and most of those different: the keymap
// changes again and again, each change waiting for the clients to take it, so the typing lasts
// seconds however fast the machine is.
std::string long_mixed_text() {
    std::string text;
    for (int i = 0; i < 5000; i++) {
        if (i % 5 == 4) {
            uint32_t cp = 0x4e00 + (uint32_t)(i / 5) % 400;
            text += (char)(0xe0 | (cp >> 12));
            text += (char)(0x80 | ((cp >> 6) & 0x3f));
            text += (char)(0x80 | (cp & 0x3f));
        } else {
            text += (char)('a' + i % 26);
        }
    }
    return text;
}

// Stopping the worker stops a long expansion being typed instead of letting it run to its end.
TEST_F(X11KeyInput, StopInterruptsALongTyping) {
    start_client();
    start();
    // The worker is stopped a tenth of a second into the typing.
    const std::string text = long_mixed_text();
    std::string snippet = "{\"trigger\":\">>long\",\"text\":\"" + text + "\"}";
    ASSERT_EQ(qv_snippet_add(snippet.c_str()), 1) << qv_last_error();
    // Typed, not pasted as so long a text would be in auto.
    ASSERT_EQ(qv_rule_set("qv_x11_client", "{\"allow\":true,\"inject\":\"type\"}"), 1);
    type("x >>long", 0);
    usleep(100000);
    auto t0 = std::chrono::steady_clock::now();
    qv_stop();
    double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(ms, 1000.0);
    settle();
    EXPECT_LT(as_edited(client_text(&client_)).size(), text.size());
    EXPECT_EQ(engine_expanded(), 0) << "an interrupted expansion is not counted";
}

// Typing goes where the user is: a long expansion whose window closes, or loses the focus to
// another window, stops there; nothing of the rest reaches the window that has the focus now, and
// the expansion does not count as made.
TEST_F(X11KeyInput, LongExpansionStopsWhenItsWindowGoesAway) {
    const std::string text = long_mixed_text();
    for (bool closed : {true, false}) {
        SCOPED_TRACE(closed ? "the window closed" : "the focus moved");
        engine_reset_for_tests();
        unlink((dir_ + "/s.json").c_str());
        x11_client other;
        ASSERT_TRUE(client_start(&other, dir_ + "/other.txt"));
        start_client();
        start();
        std::string snippet = "{\"trigger\":\">>long\",\"text\":\"" + text + "\"}";
        ASSERT_EQ(qv_snippet_add(snippet.c_str()), 1) << qv_last_error();
        ASSERT_EQ(qv_rule_set("qv_x11_client", "{\"allow\":true,\"inject\":\"type\"}"), 1);
        type("x >>long", 0);
        usleep(300000);
        Display *d = test_display();
        if (closed) XDestroyWindow(d, client_.window);
        // As a window manager gives the focus to the next window.
        XSetInputFocus(d, other.window, RevertToParent, CurrentTime);
        XSync(d, False);
        std::string got = as_edited(client_text(&client_));
        EXPECT_LT(got.size(), text.size()) << "the typing ended before the window went: it proves "
                                              "nothing";
        usleep(500000);
        qv_stop();
        EXPECT_EQ(client_text(&other), "") << "the rest went into the other window";
        EXPECT_EQ(engine_expanded(), 0) << "a typing that stopped short is not an expansion made";
        EXPECT_NE(strstr(qv_stats_json(), "\"expanded\":0"), nullptr) << qv_stats_json();
        client_stop(&other);
    }
}

// A worker that stops gives the keycodes it borrowed back at once, not after the idle period.
TEST_F(X11KeyInput, StoppedWorkerGivesTheKeymapBack) {
    start_client();
    start();
    ASSERT_EQ(qv_snippet_add("{\"trigger\":\">>arrow\",\"text\":\"\u2192\u2605\"}"), 1);
    type("x >>arrow", 35);
    ASSERT_TRUE(wait_until_expanded());
    EXPECT_EQ(doc_wait("x \u2192\u2605"), "x \u2192\u2605");
    // A borrowed keycode carries the arrow's Unicode keysym.
    EXPECT_TRUE(core_keymap_has(0x1002192)) << "the arrow was typed on a borrowed keycode";
    qv_stop();
    EXPECT_FALSE(core_keymap_has(0x1002192));
}

// Another client changing the keymap again and again (a storm of notifications) for a few
// seconds: the keymap is read again once the changes stop, not once per notification, so a
// trigger typed right after the storm fires at once, and the memory the reloads took goes back.
TEST_F(X11KeyInput, KeymapChangeStormIsReadOnce) {
    start_client();
    start();
    Display *d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    int min = 0, max = 0;
    XDisplayKeycodes(d, &min, &max);
    // A keycode the layout leaves empty, so that the storm changes nothing typed.
    int spare = 0, per = 0;
    KeySym *syms = XGetKeyboardMapping(d, (KeyCode)min, max - min + 1, &per);
    for (int kc = max; kc >= min && !spare; kc--) {
        bool empty = true;
        for (int i = 0; i < per; i++)
            empty = empty && syms[(kc - min) * per + i] == NoSymbol;
        if (empty) spare = kc;
    }
    XFree(syms);
    ASSERT_NE(spare, 0) << "no empty keycode";
    auto rss_kb = [] {
        long pages = 0, resident = 0;
        FILE *f = fopen("/proc/self/statm", "r");
        if (f && fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        if (f) fclose(f);
        return resident * (sysconf(_SC_PAGESIZE) / 1024);
    };
    long before = rss_kb();
    // A few thousand changes a second, which the applications themselves keep up with.
    auto storm_end = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    int changes = 0;
    while (std::chrono::steady_clock::now() < storm_end) {
        KeySym ks = changes % 2 ? XK_F20 : XK_F21;
        XChangeKeyboardMapping(d, spare, 1, &ks, 1);
        changes++;
        XSync(d, True); // its own notifications thrown away
        usleep(250);
    }
    KeySym none = NoSymbol;
    XChangeKeyboardMapping(d, spare, 1, &none, 1);
    XSync(d, False);
    XCloseDisplay(d);
    auto typed_at = std::chrono::steady_clock::now();
    type("x >>addr", 0);
    std::string expected = std::string("x ") + k_address;
    bool fired = wait_until_expanded();
    double after_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - typed_at).count();
    fprintf(stderr, "storm: %d changes; expanded %.2f s after the storm; rss %ld -> %ld kB\n",
            changes, after_s, before, rss_kb());
    EXPECT_TRUE(fired) << "no expansion within 10 s of the storm's end";
    EXPECT_EQ(doc_wait(expected), expected);
    // One reload per notification piled up events and keymaps: hundreds of megabytes.
    EXPECT_LT(rss_kb() - before, 64 * 1024) << "the storm's memory was kept";
}
