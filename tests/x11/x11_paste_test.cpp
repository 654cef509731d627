// Inserting by paste on a private Xvfb: an editor-like client that pastes on Ctrl+V, xterm as
// shipped, and an application that never asks; in each case the user's clipboard (xclip's
// text, or an image) is there again afterwards, byte for byte.
// gtest before Xlib: Xlib's macros (None, Bool) clash with gtest's names.
#include <gtest/gtest.h>

#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#include "core/engine.h"
#include "platform/platform_ops.h"
#include "quavel.h"
#include "x11_fixture.h"

namespace {

// 5,000 characters from several scripts, emoji and line feeds: most of them are on no key of the
// test keymap, and the text is far above the paste threshold.
std::string mixed_text() {
    const char *pieces[] = {
        "Grüße aus Köln, ", "Ελληνικά κείμενα ", "Русский текст ", "日本語のテキスト ",
        "中文文本 ",        "العربية ",          "עברית ",         "emoji 🎉🚀 ",
        "naïve café\n"};
    std::string s;
    size_t chars = 0;
    for (size_t i = 0; chars < 5000; i++) {
        const char *p = pieces[i % (sizeof pieces / sizeof *pieces)];
        for (; *p && chars < 5000; p++) {
            s.push_back(*p);
            if (((unsigned char)p[1] & 0xc0) != 0x80) chars++;
        }
    }
    return s;
}

class X11Paste : public X11Test {
protected:
    void SetUp() override {
        X11Test::SetUp();
        if (IsSkipped()) return;
        engine_reset_for_tests();
        if (!have_program("xclip"))
            GTEST_SKIP() << "xclip is not installed (scripts/setup installs it)";
        engine_with_snippet(dir_, ">>long", long_);
        if (HasFatalFailure()) return;
        // The worker answers for the clipboard given back between pastes. It has read its
        // baseline once the owner was asked: what a case copies next is a change.
        owner_start(&baseline_, "the baseline");
        ASSERT_TRUE(baseline_.ready);
        ASSERT_EQ(qv_start(nullptr), 1) << qv_last_error();
        for (int i = 0; i < 500 && baseline_.requests == 0; i++)
            usleep(10000);
    }
    void TearDown() override {
        engine_reset_for_tests();
        xclip_stop(&user_);
        xterm_stop(&term_);
        owner_stop(&baseline_);
        X11Test::TearDown();
    }
    std::string clipboard(const char *target = nullptr) {
        std::string out;
        EXPECT_TRUE(xclip_get(&out, target))
            << "the clipboard gave nothing for " << (target ? target : "UTF8_STRING");
        return out;
    }
    const std::string long_ = mixed_text();
    selection_owner baseline_;
    xclip_owner user_;
    xterm_proc term_;
};

} // namespace

TEST_F(X11Paste, EditorReceivesTheLongTextWholeAndTheUsersTextComesBack) {
    start_client("--paste");
    ASSERT_TRUE(xclip_set(&user_, "the user's own words"));
    ASSERT_EQ(qv_watch_pass_text("see >>long", nullptr), 1) << qv_last_error();
    EXPECT_EQ(client_wait(&client_, long_.size()), long_);
    EXPECT_EQ(clipboard(), "the user's own words");
    EXPECT_EQ(engine_expanded(), 1);
}

TEST_F(X11Paste, ImageOnTheClipboardComesBackByteForByte) {
    // A PNG signature and 200 KiB of bytes of every value: larger than one property, so both
    // the fetch and the giving back go in chunks.
    std::string png = "\x89PNG\r\n\x1a\n";
    for (unsigned i = 0; png.size() < 200 * 1024; i++)
        png.push_back((char)((i * 2654435761u) >> 24));
    start_client("--paste");
    ASSERT_TRUE(xclip_set(&user_, png, "image/png"));
    ASSERT_EQ(qv_watch_pass_text("see >>long", nullptr), 1) << qv_last_error();
    EXPECT_EQ(client_wait(&client_, long_.size()), long_);
    EXPECT_NE(xclip_targets().find("image/png"), std::string::npos) << xclip_targets();
    std::string back = clipboard("image/png");
    EXPECT_EQ(back.size(), png.size());
    EXPECT_TRUE(back == png) << "the image changed";
}

// xterm as shipped binds no key to the clipboard; Shift+Insert pastes the primary selection, which
// carries the text too, and the user's clipboard and selection both come back. Where a rule makes
// the keys Ctrl+Shift+V, xterm types a ^V and never asks: that paste put nothing in, so auto types
// the text instead.
TEST_F(X11Paste, StockXtermReceivesTheText) {
    std::string wide(320, 'w');
    for (size_t i = 7; i < wide.size(); i += 8)
        wide[i] = ' ';
    ASSERT_EQ(qv_snippet_add(("{\"trigger\":\">>wide\",\"text\":\"" + wide + "\"}").c_str()), 1);
    struct {
        const char *rule, *trigger;
        const std::string &text;
    } cases[] = {
        {nullptr, ">>long", long_},
        {"{\"allow\":true,\"paste_keys\":\"ctrl+shift+v\"}", ">>wide", wide},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rule ? c.rule : "no rule");
        if (c.rule) {
            ASSERT_EQ(qv_rule_set("xterm", c.rule), 1) << qv_last_error();
        }
        std::string why;
        if (!xterm_start(&term_, dir_ + "/term.txt", &why)) GTEST_SKIP() << why;
        ASSERT_TRUE(xclip_set(&user_, "copied in the terminal"));
        xclip_owner selected;
        ASSERT_TRUE(xclip_set(&selected, "selected in the terminal", nullptr, "primary"));
        long long before = engine_expanded();
        ASSERT_EQ(qv_watch_pass_text((std::string("see ") + c.trigger).c_str(), "xterm"), 1)
            << qv_last_error();
        x11_client file;
        file.out_path = term_.out_path;
        std::string got = client_wait_suffix(&file, c.text);
        EXPECT_TRUE(got.size() >= c.text.size() &&
                    got.compare(got.size() - c.text.size(), c.text.size(), c.text) == 0)
            << got.size() << " bytes arrived";
        EXPECT_EQ(engine_expanded(), before + 1);
        EXPECT_EQ(clipboard(), "copied in the terminal");
        std::string primary;
        EXPECT_TRUE(xclip_get(&primary, nullptr, "primary"));
        EXPECT_EQ(primary, "selected in the terminal");
        xclip_stop(&selected);
        xclip_stop(&user_);
        xterm_stop(&term_);
    }
}

// The application ignores Ctrl+V (it types 0x16): after the bounded wait the clipboard is the
// user's again, giving it back is no new copy for the clipboard mode to expand, and the paste
// that put nothing in is not counted as an expansion, though another client (xclip here, as a
// clipboard manager would) fetched the text meanwhile.
TEST_F(X11Paste, ForcedPasteIntoAnApplicationThatNeverAsks) {
    start_client("--net-wm-pid");
    ASSERT_EQ(qv_rule_set("qv_x11_client", "{\"allow\":true,\"inject\":\"paste\"}"), 1);
    ASSERT_TRUE(xclip_set(&user_, "note >>addr"));
    EXPECT_EQ(client_wait(&client_, 1), "\x16") << "Ctrl+V, unanswered";
    // The snippet's text is served until the wait is over: xclip fetches it meanwhile.
    std::string now;
    for (int i = 0; i < 200 && (!xclip_get(&now) || now != "note >>addr"); i++)
        usleep(50000);
    EXPECT_EQ(now, "note >>addr");
    usleep(500000);
    // The error text is read once the worker that writes it has ended.
    qv_stop();
    EXPECT_NE(strstr(qv_last_error(), "did not fetch"), nullptr) << qv_last_error();
    EXPECT_EQ(engine_expanded(), 0);
    EXPECT_EQ(client_text(&client_), "\x16");
}

// Stopping the worker while a paste waits for an application that never asks ends the wait: the
// clipboard is the user's again before the stop returns (any later call of the backend serves it).
TEST_F(X11Paste, StopDuringAPasteGivesTheClipboardBackFirst) {
    start_client("--net-wm-pid");
    ASSERT_EQ(qv_rule_set("qv_x11_client", "{\"allow\":true,\"inject\":\"paste\"}"), 1);
    ASSERT_TRUE(xclip_set(&user_, "note >>addr"));
    ASSERT_EQ(client_wait(&client_, 1), "\x16") << "Ctrl+V, unanswered";
    uint64_t t0 = now_millis();
    qv_stop();
    EXPECT_LT(now_millis() - t0, 1000u) << "the stop waited out the paste's time-out";
    std::atomic<bool> done{false};
    std::thread serving([&] {
        while (!done) {
            platform_clipboard_generation();
            usleep(5000);
        }
    });
    EXPECT_EQ(clipboard(), "note >>addr");
    done = true;
    serving.join();
}

namespace {

// One property of win as bytes (format 8) or atoms (format 32, one per 4 bytes).
std::string window_property(Display *d, Window win, Atom prop, Atom *type_out = nullptr) {
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char *data = nullptr;
    std::string out;
    if (XGetWindowProperty(d, win, prop, 0, 1 << 20, False, AnyPropertyType, &type, &format, &items,
                           &after, &data) == Success &&
        data) {
        size_t unit = format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1;
        out.assign((const char *)data, items * unit);
    }
    if (data) XFree(data);
    if (type_out) *type_out = type;
    return out;
}

// Converts CLIPBOARD to target onto prop of win and waits for the answer: the notify's property.
Atom convert_and_wait(Display *d, Window win, Atom target, Atom prop) {
    Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
    XConvertSelection(d, clipboard, target, prop, win, CurrentTime);
    XFlush(d);
    XEvent ev;
    for (int i = 0; i < 500; i++) {
        if (XCheckTypedWindowEvent(d, win, SelectionNotify, &ev)) return ev.xselection.property;
        usleep(10000);
    }
    ADD_FAILURE() << "no answer to the conversion";
    return None;
}

} // namespace

// The clipboard given back answers MULTIPLE (ICCCM): each pair converted, one it cannot convert
// marked None in the list; a MULTIPLE without its list is refused.
TEST_F(X11Paste, ClipboardGivenBackAnswersMultiple) {
    start_client("--paste");
    ASSERT_TRUE(xclip_set(&user_, "the user's own words"));
    ASSERT_EQ(qv_watch_pass_text("see >>long", nullptr), 1) << qv_last_error();
    ASSERT_EQ(client_wait(&client_, long_.size()), long_);
    xclip_stop(&user_);
    qv_stop();
    std::atomic<bool> done{false};
    std::thread serving([&] {
        while (!done) {
            platform_clipboard_generation();
            usleep(5000);
        }
    });
    Display *d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    Window win = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    auto atom = [&](const char *name) { return XInternAtom(d, name, False); };
    Atom list = atom("QV_MULTIPLE_LIST"), p1 = atom("QV_P1"), p2 = atom("QV_P2"),
         p3 = atom("QV_P3"), multiple = atom("MULTIPLE");
    long pairs[] = {(long)atom("UTF8_STRING"), (long)p1, (long)atom("image/none"), (long)p2,
                    (long)atom("TARGETS"),     (long)p3};
    XChangeProperty(d, win, list, atom("ATOM_PAIR"), 32, PropModeReplace,
                    (const unsigned char *)pairs, 6);
    EXPECT_EQ(convert_and_wait(d, win, multiple, list), list);
    std::string back = window_property(d, win, list);
    ASSERT_EQ(back.size(), sizeof pairs);
    const long *answered = (const long *)back.data();
    EXPECT_EQ(answered[1], (long)p1);
    EXPECT_EQ(answered[3], (long)None) << "a target we do not have";
    EXPECT_EQ(answered[5], (long)p3);
    EXPECT_EQ(window_property(d, win, p1), "the user's own words");
    std::string targets = window_property(d, win, p3);
    const long *t = (const long *)targets.data();
    EXPECT_NE(std::find(t, t + targets.size() / sizeof(long), (long)multiple),
              t + targets.size() / sizeof(long))
        << "TARGETS lists MULTIPLE";
    EXPECT_EQ(convert_and_wait(d, win, multiple, None), (Atom)None) << "no list: refused";
    XCloseDisplay(d);
    done = true;
    serving.join();
}

namespace {

// Pastes as the user types: the worker on the keys, the trigger typed with xdotool into the
// recording client (which pastes on Ctrl+V and is pasted into by its rule), the user's keys held
// while the trigger is replaced.
class X11TypedPaste : public X11Test {
protected:
    void SetUp() override {
        X11Test::SetUp();
        if (IsSkipped()) return;
        engine_reset_for_tests();
        if (!have_program("xclip") || !have_program("xdotool"))
            GTEST_SKIP() << "xclip or xdotool is not installed (scripts/setup installs them)";
        std::string cfg =
            "{\"backend\":\"x11\",\"key_input\":true,\"store\":\"" + dir_ + "/s.json\"}";
        ASSERT_EQ(qv_configure(cfg.c_str()), 1) << qv_last_error();
        add(R"({"trigger":"qqx","text":"PASTED TEXT"})");
        add(R"({"trigger":"qqc","text":"<{clipboard}>"})");
        add((R"({"trigger":"qql","text":")" + long_ + "\"}").c_str());
        start_client("--paste", "--net-wm-pid");
        ASSERT_EQ(qv_start(cfg.c_str()), 1) << qv_last_error();
    }
    void TearDown() override {
        engine_reset_for_tests();
        xclip_stop(&user_);
        owner_stop(&owner_);
        X11Test::TearDown();
    }
    static void add(const char *json) { ASSERT_EQ(qv_snippet_add(json), 1) << qv_last_error(); }
    static void type(const std::string &keys) {
        child_options o;
        o.out = o.err = child_io::null;
        ASSERT_EQ(child_run({"xdotool", "type", "--delay", "10", keys}, o), 0);
    }
    // Waits until the client's document ends with suffix (or 20 s have passed); the document.
    std::string doc_ending(const std::string &suffix) {
        std::string doc;
        for (uint64_t until = now_millis() + 20000; now_millis() < until; usleep(5000)) {
            doc = as_edited(client_text(&client_));
            if (doc.size() >= suffix.size() &&
                doc.compare(doc.size() - suffix.size(), suffix.size(), suffix) == 0)
                break;
        }
        return doc;
    }
    // What the client received once nothing more has come for 1.5 s (at most 20 s).
    std::string quiet_text() {
        std::string last = client_text(&client_);
        for (uint64_t quiet = now_millis(), until = quiet + 20000;
             now_millis() - quiet < 1500 && now_millis() < until; usleep(20000)) {
            std::string now = client_text(&client_);
            if (now != last) quiet = now_millis();
            last = now;
        }
        return last;
    }
    const std::string long_ = std::string(320, 'L');
    xclip_owner user_;
    selection_owner owner_;
};

} // namespace

// Images larger than one property come from xclip by INCR (xclip sends its image for any target,
// a text too). Each is read whole, the text pasted and the image given back byte for byte; a
// transfer left half read kept xclip waiting for us, deaf to everyone, and the paste was lost.
TEST_F(X11TypedPaste, LargeImagesFromXclipArePastedAroundAndComeBack) {
    ASSERT_EQ(qv_rule_set("qv_x11_client", R"({"allow":true,"inject":"paste"})"), 1);
    std::string expected;
    for (size_t mb : {1, 5, 20}) {
        SCOPED_TRACE(std::to_string(mb) + " MB");
        std::string png = "\x89PNG\r\n\x1a\n";
        png.reserve(mb << 20);
        for (unsigned i = 0; png.size() < (mb << 20); i++)
            png.push_back((char)((i * 2654435761u) >> 24));
        ASSERT_TRUE(xclip_set(&user_, png, "image/png"));
        long long before = engine_expanded();
        type(" qqx");
        expected += " PASTED TEXT";
        EXPECT_EQ(doc_ending(expected), expected);
        // Counted once the paste has returned, the clipboard given back.
        for (int i = 0; i < 1000 && engine_expanded() == before; i++)
            usleep(10000);
        EXPECT_EQ(engine_expanded(), before + 1);
        std::string back;
        EXPECT_TRUE(xclip_get(&back, "image/png")) << "nobody answers for the clipboard";
        EXPECT_EQ(back.size(), png.size());
        EXPECT_TRUE(back == png) << "the image changed";
        xclip_stop(&user_);
    }
}

// The {clipboard} of a typed snippet is read while the user's keys are held: the owner can answer.
TEST_F(X11TypedPaste, ClipboardPlaceholderReadDuringTheReplacement) {
    ASSERT_TRUE(xclip_set(&user_, "from xclip"));
    type(" qqc");
    EXPECT_EQ(doc_ending(" <from xclip>"), " <from xclip>");
}

// Pastes that put nothing in, or not ours: an owner that never answers (the clipboard cannot be
// saved), one that drips its text by INCR (the read's time runs out; the keys typed behind the
// trigger then go on, no grab outlives it), one that takes the clipboard back at once (the
// application fetches its text, not ours). Auto types the snippet instead; a rule that says paste
// puts the trigger back. Neither counts a paste that did not happen.
TEST_F(X11TypedPaste, PastesThatCannotBeMadeFallBack) {
    struct Case {
        const char *what;
        owner_mode mode;
        const char *rule;
        const char *keys;
        std::string expect; // what the document ends with
        int expanded;
        const char *trigger;
        int triggers; // how often it reached the client: typed, and put back once
    } cases[] = {
        {"silent owner, paste", owner_mode::silent, R"({"allow":true,"inject":"paste"})", " qqx",
         " qqx", 0, "qqx", 2},
        {"silent owner, auto", owner_mode::silent, nullptr, " qql", " " + long_, 1, "qql", 1},
        {"dripping owner, paste", owner_mode::drip, R"({"allow":true,"inject":"paste"})",
         " qqx and on", " qqx and on", 0, "qqx", 2},
        {"owner taking it back, auto", owner_mode::retake, nullptr, " qql", long_, 1, "qql", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.rule) {
            ASSERT_EQ(qv_rule_set("qv_x11_client", c.rule), 1) << qv_last_error();
        } else {
            ASSERT_EQ(qv_rule_set("qv_x11_client", R"({"allow":true})"), 1) << qv_last_error();
        }
        owner_start(&owner_, std::string(200, 'd'), c.mode);
        ASSERT_TRUE(owner_.ready);
        start_client("--paste", "--net-wm-pid");
        long long before = engine_expanded();
        type(c.keys);
        std::string doc = doc_ending(c.expect);
        EXPECT_TRUE(doc.size() >= c.expect.size() &&
                    doc.compare(doc.size() - c.expect.size(), c.expect.size(), c.expect) == 0)
            << doc.size() << " bytes: " << doc.substr(0, 80);
        // Once nothing more comes: the trigger put back is not the user's, it does not fire again.
        std::string raw = quiet_text();
        int triggers = 0;
        for (size_t at = raw.find(c.trigger); at != std::string::npos;
             at = raw.find(c.trigger, at + 1))
            triggers++;
        EXPECT_EQ(triggers, c.triggers);
        EXPECT_EQ(engine_expanded() - before, c.expanded);
        owner_stop(&owner_);
    }
}
