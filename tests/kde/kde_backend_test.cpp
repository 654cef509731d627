// The KDE backend end to end under a headless KWin: what it types and pastes reaches GTK windows
// exactly, the clipboard it borrowed comes back byte for byte, it names the focused window's
// application, and KWin's global shortcut reaches it.
#include <string.h>
#include <unistd.h>

#include <string>

#include "core/engine.h"
#include "kde_fixture.h"
#include "platform/platform_ops.h"
#include "platform/process_name.h"
#include "quavel.h"

namespace {

struct typing_case {
    const char *name, *gtk;
    std::string text;
};

// A paragraph of 2,000 characters without a line break: a GTK 3 view lays out the whole of it at
// every key, and fell behind keys sent unpaced until KWin disconnected it.
std::string long_paragraph(void) {
    std::string s;
    while (s.size() < 2000)
        s += "The Quick brown fox, 42 (jumps) over [the] lazy dog; ~ok? ";
    return s.substr(0, 2000);
}

const typing_case k_typing[] = {
    {"MixedCaseSymbolsNewlinesGtk4", "4.0",
     "Hello, World! AaBb Zz 09 !@#$%^&*()_+{}|:\"<>?~`-=[]\\;',./\nsecond\n\nthird line\n"},
    {"LongParagraphGtk3", "3.0", long_paragraph()},
};

class KdeTyping : public KdeTest, public ::testing::WithParamInterface<typing_case> {};

TEST_P(KdeTyping, ArrivesExactly) {
    const typing_case &c = GetParam();
    std::string out, why;
    ASSERT_TRUE(gtk_open(&session_, c.gtk, &out, nullptr, &why)) << why;
    ASSERT_EQ(type_text_utf8(c.text.c_str(), 0), 0);
    EXPECT_EQ(wait_for_text(out, c.text, 30000), c.text);
}

INSTANTIATE_TEST_SUITE_P(Texts, KdeTyping, ::testing::ValuesIn(k_typing),
                         [](const auto &info) { return std::string(info.param.name); });

// An expansion's caret: Left presses through KWin bring it back to where {cursor} stood, across a
// line break too, so the next words land there.
TEST_F(KdeTest, NextWordsLandWhereTheCursorStood) {
    std::string out, why;
    ASSERT_TRUE(gtk_open(&session_, "4.0", &out, nullptr, &why)) << why;
    engine_reset_for_tests();
    ASSERT_EQ(qv_configure(
                  ("{\"backend\":\"kde\",\"store\":\"" + session_.dir + "/caret.json\"}").c_str()),
              1)
        << qv_last_error();
    ASSERT_EQ(qv_snippet_add(R"({"trigger":":sig","text":"Best,\n{cursor}\nAda"})"), 1)
        << qv_last_error();
    ASSERT_EQ(type_text_utf8("Hi ", 0), 0);
    ASSERT_EQ(qv_expand(":sig"), 1) << qv_last_error();
    ASSERT_EQ(type_text_utf8("Grace", 0), 0);
    const std::string expected = "Hi Best,\nGrace\nAda";
    EXPECT_EQ(wait_for_text(out, expected, 30000), expected);
    engine_reset_for_tests();
}

class KdeBackend : public KdeTest {
protected:
    std::string run(const std::vector<std::string> &argv) { return kwin_run(&session_, argv); }
    void copy(const std::string &bytes, const std::string &type) {
        ASSERT_TRUE(kwin_copy(&session_, bytes, type));
    }
    bool wait_for_owner(const char *name) {
        for (int i = 0; i < 1000; i++, usleep(20000))
            if (run({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                     "--object-path", "/org/freedesktop/DBus", "--method",
                     "org.freedesktop.DBus.NameHasOwner", name}) == "(true,)\n")
                return true;
        return false;
    }
};

// Outside the keymap: pasted, and the clipboard the user had comes back byte for byte.
TEST_F(KdeBackend, MixedScriptTextIsPastedAndTheClipboardComesBack) {
    std::string out, why;
    ASSERT_TRUE(gtk_open(&session_, "4.0", &out, nullptr, &why)) << why;
    const char raw[] = "\x89PNG\r\n\x1a\n\0\x01\xff binary";
    const std::string png(raw, sizeof raw - 1);
    copy(png, "image/png");
    const std::string text = "Grüße, Ωμέγα, Привет, 日本語 ✓ €5\nzweite Zeile";
    ASSERT_EQ(type_text_utf8(text.c_str(), 0), 0);
    EXPECT_EQ(wait_for_text(out, text, 15000), text);
    EXPECT_EQ(run({"wl-paste", "--list-types"}), "image/png\n");
    EXPECT_EQ(run({"wl-paste", "--no-newline", "-t", "image/png"}), png);
}

// Three types at once, one of them binary, as a GTK application copies them: a paste takes the
// clipboard whole and gives every type back byte for byte.
TEST_F(KdeBackend, PasteGivesBackEveryTypeOfAClipboardOfThree) {
    const char raw[] = "\x89PNG\r\n\x1a\n\0\x01\xff binary";
    const std::vector<std::pair<std::string, std::string>> types = {
        {"text/plain;charset=utf-8", "before ✓"},
        {"text/html", "<b>before</b> ✓"},
        {"image/png", std::string(raw, sizeof raw - 1)},
    };
    ASSERT_TRUE(kwin_copy_types(&session_, types));
    std::string out, why;
    ASSERT_TRUE(gtk_open(&session_, "4.0", &out, nullptr, &why)) << why;
    const std::string text = "Ωμέγα, 日本語 pasted";
    ASSERT_EQ(platform_active()->paste_text_utf8(text.c_str(), PASTE_KEYS_CTRL_V, 0), 0);
    EXPECT_EQ(wait_for_text(out, text, 15000), text);
    for (const auto &[mime, bytes] : types)
        EXPECT_EQ(run({"wl-paste", "--no-newline", "-t", mime}), bytes) << mime;
}

TEST_F(KdeBackend, ReadsTheClipboard) {
    copy("copied: äöü ✓", "text/plain;charset=utf-8");
    // The new selection reaches quavel's connection soon after wl-paste's, and wl-copy answers
    // each read late on a loaded machine (a read it leaves unanswered gives NULL): read until the
    // text shows.
    char buf[256] = "";
    for (int i = 0; i < 1000 && strcmp(buf, "copied: äöü ✓") != 0; i++, usleep(20000))
        if (!get_clipboard_text_utf8(buf, sizeof buf)) buf[0] = '\0';
    EXPECT_STREQ(buf, "copied: äöü ✓");
}

// The focused window's app id, and its process's executable by the pid KWin gives.
TEST_F(KdeBackend, NamesTheFocusedApplication) {
    std::string out, why;
    pid_t pid = 0;
    ASSERT_TRUE(gtk_open(&session_, "4.0", &out, &pid, &why)) << why;
    char cls[256] = "", proc[256] = "";
    ASSERT_NE(platform_active()->foreground_window_class(cls, sizeof cls), nullptr);
    EXPECT_STREQ(cls, "qv-gtk4");
    ASSERT_NE(foreground_process_name(proc, sizeof proc), nullptr);
    EXPECT_EQ(std::string(proc), process_file_name(pid));
    char typing[128], focus[256];
    platform_describe(typing, sizeof typing, focus, sizeof focus);
    EXPECT_STREQ(focus, "KWin window management");
}

// Registered as KWin's global shortcut: its activation is a press; after unwatch none is.
TEST_F(KdeBackend, HotkeyIsKwinGlobalShortcut) {
    const platform_ops *ops = platform_active();
    char err[256] = "";
    ASSERT_EQ(ops->hotkey_watch("ctrl+alt+e", err, sizeof err), 1) << err;
    std::string shortcut =
        run({"gdbus", "call", "--session", "--dest", "org.kde.kglobalaccel", "--object-path",
             "/kglobalaccel", "--method", "org.kde.KGlobalAccel.shortcut",
             "['quavel', 'expand', 'quavel', '']"});
    // Qt's Ctrl+Alt+E.
    EXPECT_NE(shortcut.find(std::to_string(0x04000000 | 0x08000000 | 'E')), std::string::npos)
        << shortcut;
    auto invoke = [&] {
        run({"gdbus", "call", "--session", "--dest", "org.kde.kglobalaccel", "--object-path",
             "/component/quavel", "--method", "org.kde.kglobalaccel.Component.invokeShortcut",
             "expand"});
    };
    invoke();
    int presses = 0;
    for (int i = 0; i < 100 && presses == 0; i++, usleep(20000))
        presses += ops->hotkey_presses();
    EXPECT_EQ(presses, 1);
    ops->hotkey_unwatch();
    invoke();
    usleep(300000);
    EXPECT_EQ(ops->hotkey_presses(), 0);
    EXPECT_EQ(ops->hotkey_watch("ctrl+alt+nosuchkey", err, sizeof err), 0);
    EXPECT_NE(std::string(err).find("nosuchkey"), std::string::npos) << err;
}

// The clipboard the worker gave back after a paste ends with it unless Klipper runs: the stop
// says so; a stop that serves nothing, or that Klipper follows, is quiet.
TEST_F(KdeBackend, StopWarnsThatTheClipboardGivenBackEndsWithTheWorkerUnlessKlipperRuns) {
    std::string out, why;
    ASSERT_TRUE(gtk_open(&session_, "4.0", &out, nullptr, &why)) << why;
    std::string cfg =
        "{\"backend\":\"kde\",\"store\":\"" + session_.dir + "/store.json\",\"poll_ms\":20}";
    engine_reset_for_tests();
    ASSERT_EQ(qv_start(cfg.c_str()), 1) << qv_last_error();
    qv_stop();
    EXPECT_STREQ(qv_stop_notice(), "");
    for (bool klipper : {false, true}) {
        SCOPED_TRACE(klipper ? "Klipper runs" : "no clipboard manager");
        child_process owner;
        if (klipper) {
            child_options o;
            o.env = kwin_env(&session_);
            ASSERT_TRUE(child_start(
                &owner,
                {"/usr/bin/python3", "-c",
                 "from gi.repository import Gio, GLib\n"
                 "Gio.bus_own_name(Gio.BusType.SESSION, 'org.kde.klipper', 0, None, None, None)\n"
                 "GLib.MainLoop().run()"},
                o));
            session_.apps.push_back(owner);
            ASSERT_TRUE(wait_for_owner("org.kde.klipper"));
        }
        copy(klipper ? "the user's own, kept" : "the user's own", "text/plain;charset=utf-8");
        ASSERT_EQ(qv_start(cfg.c_str()), 1) << qv_last_error();
        ASSERT_EQ(platform_active()->paste_text_utf8("pasted", PASTE_KEYS_CTRL_V, 0), 0);
        qv_stop();
        EXPECT_EQ(strstr(qv_stop_notice(), "ends with the worker") != nullptr, !klipper)
            << qv_stop_notice();
    }
    engine_reset_for_tests();
}

// KWin 6.1 and later offer EIS: typing takes it there, fake input elsewhere.
TEST_F(KdeBackend, TypesThroughEisWhereKwinOffersIt) {
    const bool offered = run({"gdbus", "introspect", "--session", "--dest", "org.kde.KWin",
                              "--object-path", "/org/kde/KWin/EIS/RemoteDesktop"})
                             .find("connectToEIS") != std::string::npos;
#ifndef QV_KDE_HAS_LIBEI
    if (offered) GTEST_SKIP() << "KWin offers EIS, but this build has no libei";
#endif
    char typing[128], focus[256];
    platform_describe(typing, sizeof typing, focus, sizeof focus);
    EXPECT_STREQ(typing, offered ? "KWin EIS (libei)" : "KWin fake input");
    std::string out, why;
    ASSERT_TRUE(gtk_open(&session_, "4.0", &out, nullptr, &why)) << why;
    const std::string text = "Through the route: AbC, 1+1=2 ~`\n";
    ASSERT_EQ(type_text_utf8(text.c_str(), 0), 0);
    EXPECT_EQ(wait_for_text(out, text, 10000), text);
}

// foot, a terminal: the same mixed-case text with symbols and line breaks arrives as typed.
TEST_F(KdeBackend, TypesExactlyIntoFoot) {
    std::string out, why;
    bool crashed = false;
    if (!foot_open(&session_, &out, &crashed, &why)) {
        if (crashed) GTEST_SKIP() << "this foot crashes on KWin's virtual output: " << why;
        FAIL() << why;
    }
    const std::string text = "Hello, World! AaBb Zz 09 !@#$%^&*()_+{}|:\"<>?~`-=[]\\;',./\nend\n";
    ASSERT_EQ(type_text_utf8(text.c_str(), 0), 0);
    EXPECT_EQ(wait_for_text(out, text, 15000), text);
}

} // namespace
