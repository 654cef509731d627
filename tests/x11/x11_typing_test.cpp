// Typing through the X11 backend into a real client on a private Xvfb: what arrives must be
// byte-identical to what was typed.
// gtest before Xlib: Xlib's macros (None, Bool) clash with gtest's names.
#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <set>
#include <thread>
#include <vector>

#include "platform/x11/x11_hooks.h"
#include "platform/x11/x11_keymap.h"
#include "quavel.h"
#include "x11_fixture.h"

namespace {

struct typing_case {
    const char *name;
    const char *text;
    const char *expected; // NULL: same as text
};

const typing_case k_texts[] = {
    {"ascii", "Hello, World! 0123456789 ~`!@#$%^&*()_+-=[]{}\\|;:'\",.<>/?", nullptr},
    {"accented_latin", "café naïve Ærøskøbing façade Šťastný Łódź", nullptr},
    {"greek_cyrillic", "Αλφάβητο ελληνικά — Съешь же ещё этих мягких булок", nullptr},
    {"cjk", "漢字かなカナ한국어", nullptr},
    {"emoji", "ok 😀🎉👍🏽 done", nullptr},
    {"tabs_and_lines", "a\tb\nc\td\n\nend", nullptr},
    {"crlf_is_one_return", "one\r\ntwo\rthree", "one\ntwo\nthree"},
    {"mixed", "Tēnā koe\tΚαλημέρα\nПривет 你好 🌏\n123 Example Street", nullptr},
};

class X11Typing : public X11Test, public ::testing::WithParamInterface<typing_case> {};

} // namespace

TEST_P(X11Typing, ArrivesByteIdentical) {
    start_client();
    const typing_case &tc = GetParam();
    std::string expected = tc.expected ? tc.expected : tc.text;
    EXPECT_EQ(type_text_utf8(tc.text, 0), 0);
    EXPECT_EQ(client_wait(&client_, expected.size()), expected);
}

INSTANTIATE_TEST_SUITE_P(Texts, X11Typing, ::testing::ValuesIn(k_texts),
                         [](const auto &info) { return std::string(info.param.name); });

class X11TypingTest : public X11Test {};

// More distinct missing characters than spare positions: typed in batches, nothing lost, even
// when the client lags behind the keys (a keycode must not change meaning under a queued key).
TEST_F(X11TypingTest, MoreMissingCharactersThanSparesAreTypedInBatches) {
    start_client("--slow");
    x11_set_spare_limit_for_tests(3);
    std::string text;
    for (uint32_t cp = 0x4e00; cp < 0x4e00 + 40; cp++) {
        text += (char)(0xe0 | (cp >> 12));
        text += (char)(0x80 | ((cp >> 6) & 0x3f));
        text += (char)(0x80 | (cp & 0x3f));
        if (cp % 7 == 0) text += " x";
    }
    text += "漢字漢字";
    int r = type_text_utf8(text.c_str(), 0);
    x11_set_spare_limit_for_tests(0);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(client_wait(&client_, text.size()), text);
}

TEST_F(X11TypingTest, DryRunIsSkippedAndTypesNothing) {
    start_client();
    EXPECT_EQ(type_text_utf8("should not appear", 1), TYPE_SKIPPED);
    // A marker typed afterwards arrives alone: the dry run sent no key.
    EXPECT_EQ(type_text_utf8("|", 0), 0);
    EXPECT_EQ(client_wait(&client_, 1), "|");
}

// The mapping used for missing characters is given back when idle, leaving the keymap as it was.
TEST_F(X11TypingTest, KeymapIsRestoredAfterwards) {
    start_client();
    x11_restore_keymap_for_tests(); // what earlier cases left mapped
    Display *d = test_display();
    int min_kc, max_kc, per0 = 0, per1 = 0;
    XDisplayKeycodes(d, &min_kc, &max_kc);
    int n = max_kc - min_kc + 1;
    KeySym *before = XGetKeyboardMapping(d, (KeyCode)min_kc, n, &per0);
    ASSERT_EQ(type_text_utf8("αβγ😀", 0), 0);
    EXPECT_EQ(client_wait(&client_, 10), "αβγ😀");
    x11_restore_keymap_for_tests();
    KeySym *after = XGetKeyboardMapping(d, (KeyCode)min_kc, n, &per1);
    int per = std::min(per0, per1);
    for (int kc = 0; kc < n; kc++)
        for (int col = 0; col < per; col++)
            EXPECT_EQ(before[kc * per0 + col], after[kc * per1 + col])
                << "keycode " << kc + min_kc << " column " << col;
    XFree(before);
    XFree(after);
}

// The user still holds the hotkey's modifiers: they are released for the typing (no shortcuts
// instead of text) and held again afterwards.
TEST_F(X11TypingTest, HeldModifiersAreReleasedAndRestored) {
    start_client();
    hold_key(XK_Control_L, true);
    hold_key(XK_Alt_L, true);
    EXPECT_EQ(type_text_utf8("abc Q", 0), 0);
    EXPECT_EQ(client_wait(&client_, 5), "abc Q");
    char keys[32];
    XQueryKeymap(test_display(), keys);
    int ctrl = XKeysymToKeycode(test_display(), XK_Control_L);
    int alt = XKeysymToKeycode(test_display(), XK_Alt_L);
    EXPECT_TRUE((keys[ctrl / 8] >> (ctrl % 8)) & 1) << "Control is held again";
    EXPECT_TRUE((keys[alt / 8] >> (alt % 8)) & 1) << "Alt is held again";
    hold_key(XK_Alt_L, false);
    hold_key(XK_Control_L, false);
}

// Caps Lock does not change the case of typed text, and stays locked.
TEST_F(X11TypingTest, CapsLockDoesNotChangeTheText) {
    start_client();
    Display *d = test_display();
    XkbLockModifiers(d, XkbUseCoreKbd, LockMask, LockMask);
    XSync(d, False);
    EXPECT_EQ(type_text_utf8("aBc é", 0), 0);
    EXPECT_EQ(client_wait(&client_, 6), "aBc é");
    XkbStateRec st{};
    XkbGetState(d, XkbUseCoreKbd, &st);
    EXPECT_TRUE(st.locked_mods & LockMask);
    XkbLockModifiers(d, XkbUseCoreKbd, LockMask, 0);
    XSync(d, False);
}

// While another client grabs the keyboard (a screen locker), nothing is typed.
TEST_F(X11TypingTest, ActiveKeyboardGrabSkipsTyping) {
    start_client();
    Display *d = test_display();
    ASSERT_EQ(
        XGrabKeyboard(d, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync, CurrentTime),
        GrabSuccess);
    XSync(d, False);
    EXPECT_EQ(type_text_utf8("secret", 0), TYPE_SKIPPED);
    XUngrabKeyboard(d, CurrentTime);
    XSync(d, False);
    EXPECT_EQ(type_text_utf8("|", 0), 0);
    EXPECT_EQ(client_wait(&client_, 1), "|");
}

// Typing from several threads at once: each text arrives whole, none interleaved.
TEST_F(X11TypingTest, ConcurrentTypingIsSerialised) {
    start_client();
    const std::vector<std::string> texts = {"[alpha-αλφα-one]", "[beta-βήτα-two]",
                                            "[gamma-γάμμα-three]", "[delta-δέλτα-four]"};
    std::vector<std::thread> threads;
    size_t total = 0;
    for (const std::string &t : texts) {
        total += t.size();
        threads.emplace_back([t] {
            for (int i = 0; i < 3; i++)
                EXPECT_EQ(type_text_utf8(t.c_str(), 0), 0);
        });
    }
    for (std::thread &t : threads)
        t.join();
    std::string got = client_wait(&client_, total * 3);
    ASSERT_EQ(got.size(), total * 3);
    std::multiset<std::string> pieces;
    for (size_t i = 0; i < got.size();) {
        size_t end = got.find(']', i);
        ASSERT_NE(end, std::string::npos) << got;
        pieces.insert(got.substr(i, end + 1 - i));
        i = end + 1;
    }
    for (const std::string &t : texts)
        EXPECT_EQ(pieces.count(t), 3u) << t << " in " << got;
}
