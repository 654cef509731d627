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

#include "platform/platform_ops.h"
#include "platform/x11/x11_hooks.h"
#include "platform/x11/x11_spare_keys.h"
#include "platform/x11/x11_test_hooks.h"
#include "platform/x11/x11_typing.h"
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

// Spare keycodes with as many groups as the server allows, or with one (as without XKB).
class X11TypingBatches : public X11Test, public ::testing::WithParamInterface<bool> {};

// More distinct missing characters than spare positions: typed in batches, nothing lost, even
// when the client lags behind the keys (a keycode must not change meaning under a queued key).
TEST_P(X11TypingBatches, MoreMissingCharactersThanSparesAreTypedInBatches) {
    start_client("--slow");
    x11_set_spare_limit_for_tests(3);
    x11_set_one_group_for_tests(GetParam());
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
    x11_set_one_group_for_tests(false);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(client_wait(&client_, text.size()), text);
}

INSTANTIATE_TEST_SUITE_P(Spares, X11TypingBatches, ::testing::Values(false, true),
                         [](const auto &info) {
                             return std::string(info.param ? "one_group" : "all_groups");
                         });

TEST_F(X11TypingTest, DryRunIsSkippedAndTypesNothing) {
    start_client();
    EXPECT_EQ(type_text_utf8("should not appear", 1), TYPE_SKIPPED);
    // A marker typed afterwards arrives alone: the dry run sent no key.
    EXPECT_EQ(type_text_utf8("|", 0), 0);
    EXPECT_EQ(client_wait(&client_, 1), "|");
}

// A stop asked for while the worker is still on its way to a typing (matching, waiting for the
// user's modifiers) stops that typing too: nothing is erased, typed or pasted until the stopped
// worker's hook runs; after it, typing works again.
TEST_F(X11TypingTest, StopAskedBeforeATypingBeginsStopsIt) {
    start_client();
    const platform_ops *ops = platform_active();
    ops->interrupt_typing();
    EXPECT_EQ(ops->erase_chars(3, 0), TYPE_FAILED);
    EXPECT_EQ(type_text_utf8("should not appear", 0), TYPE_FAILED);
    EXPECT_EQ(ops->paste_text_utf8("nor this", PASTE_KEYS_CTRL_V, 0), TYPE_FAILED);
    char warning[256];
    ops->worker_stopped(warning, sizeof warning);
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

// XKB's view of every key: symbols, key types and groups, for comparing whole keymaps.
struct xkb_keys {
    std::vector<std::vector<KeySym>> syms;
    std::vector<std::vector<int>> types; // per group; the group count is the vector's size
    int num_groups = 0;
};

xkb_keys read_xkb_keys(Display *d) {
    xkb_keys k;
    XkbDescPtr xkb = XkbGetMap(d, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
    if (!xkb) return k;
    if (XkbGetControls(d, XkbGroupsWrapMask, xkb) == Success && xkb->ctrls)
        k.num_groups = xkb->ctrls->num_groups;
    k.syms.resize(256);
    k.types.resize(256);
    for (int kc = xkb->min_key_code; kc <= xkb->max_key_code; kc++) {
        KeySym *syms = XkbKeySymsPtr(xkb, kc);
        k.syms[kc].assign(syms, syms + XkbKeyNumSyms(xkb, kc));
        for (int g = 0; g < XkbKeyNumGroups(xkb, kc); g++)
            k.types[kc].push_back(XkbKeyKeyTypeIndex(xkb, kc, g));
    }
    XkbFreeKeyboard(xkb, 0, True);
    return k;
}

// How many keymap changes the server announced (XkbMapNotify) for the core keyboard since the
// last call: what a client such as the window manager handles.
int map_notifies(Display *d, int xkb_event) {
    XkbDeviceInfoPtr info = XkbGetDeviceInfo(d, 0, XkbUseCoreKbd, 0, 0);
    int core = info ? (int)info->device_spec : -1;
    if (info) XkbFreeDeviceInfo(info, XkbXI_AllDeviceFeaturesMask, True);
    XSync(d, False);
    int n = 0;
    while (XPending(d)) {
        XEvent e;
        XNextEvent(d, &e);
        XkbEvent *x = (XkbEvent *)&e;
        if (e.type == xkb_event && x->any.xkb_type == XkbMapNotify && x->map.device == core) n++;
    }
    return n;
}

// Characters that need spare keycodes apart from each other are mapped with one keymap request
// and given back with one, where each keycode took a request of its own, and the keys between
// them keep their symbols, types and groups meanwhile. The server announces an XKB request twice
// on the core keyboard (for it, and again as its XTest keyboard's copy reaches it).
TEST_F(X11TypingTest, SpareKeycodesChangeTheKeymapOnceEachWay) {
    start_client();
    x11_restore_keymap_for_tests(); // what earlier cases left mapped
    Display *d = test_display();
    int op, xkb_event, err, major = XkbMajorVersion, minor = XkbMinorVersion;
    ASSERT_TRUE(XkbQueryExtension(d, &op, &xkb_event, &err, &major, &minor));
    XkbSelectEvents(d, XkbUseCoreKbd, XkbMapNotifyMask, XkbMapNotifyMask);
    map_notifies(d, xkb_event);
    xkb_keys before = read_xkb_keys(d);
    // 40 characters outside the layout: five spare keycodes of eight.
    const std::string text = "αβγδεζηθικλμνξοπρστυφχψωбвгджзийклмнпрсу";
    ASSERT_EQ(type_text_utf8(text.c_str(), 0), 0);
    EXPECT_EQ(client_wait(&client_, text.size()), text);
    EXPECT_LE(map_notifies(d, xkb_event), 2) << "keymap changes to map the characters";
    xkb_keys during = read_xkb_keys(d);
    int borrowed = 0;
    for (int kc = 0; kc < 256; kc++) {
        if (before.syms[kc].empty()) {
            borrowed += !during.syms[kc].empty();
            continue;
        }
        EXPECT_EQ(before.syms[kc], during.syms[kc]) << "keycode " << kc;
        EXPECT_EQ(before.types[kc], during.types[kc]) << "keycode " << kc;
    }
    EXPECT_GE(borrowed, 5);
    x11_restore_keymap_for_tests();
    EXPECT_LE(map_notifies(d, xkb_event), 2) << "keymap changes to give the keycodes back";
    xkb_keys after = read_xkb_keys(d);
    EXPECT_EQ(before.num_groups, after.num_groups);
    for (int kc = 0; kc < 256; kc++) {
        EXPECT_EQ(before.syms[kc], after.syms[kc]) << "keycode " << kc;
        EXPECT_EQ(before.types[kc], after.types[kc]) << "keycode " << kc;
    }
    XkbSelectEvents(d, XkbUseCoreKbd, XkbMapNotifyMask, 0);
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
    ASSERT_EQ(got.size(), total * 3) << got;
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

namespace {

// The whole core mapping, and the server's group count, for comparing before and after.
struct keymap_snapshot {
    int min_kc = 0, per = 0;
    std::vector<KeySym> syms;
    int num_groups = 0;
};

keymap_snapshot snapshot(Display *d) {
    keymap_snapshot s;
    int max_kc;
    XDisplayKeycodes(d, &s.min_kc, &max_kc);
    int n = max_kc - s.min_kc + 1;
    KeySym *syms = XGetKeyboardMapping(d, (KeyCode)s.min_kc, n, &s.per);
    s.syms.assign(syms, syms + n * s.per);
    XFree(syms);
    XkbDescPtr xkb = XkbGetMap(d, 0, XkbUseCoreKbd);
    XkbGetControls(d, XkbGroupsWrapMask, xkb);
    s.num_groups = xkb->ctrls->num_groups;
    XkbFreeKeyboard(xkb, 0, True);
    return s;
}

void expect_same_keymap(const keymap_snapshot &a, const keymap_snapshot &b) {
    ASSERT_EQ(a.syms.size() / a.per, b.syms.size() / b.per);
    int per = std::min(a.per, b.per);
    for (size_t kc = 0; kc < a.syms.size() / a.per; kc++)
        for (int col = 0; col < per; col++)
            EXPECT_EQ(a.syms[kc * a.per + col], b.syms[kc * b.per + col])
                << "keycode " << kc + a.min_kc << " column " << col;
    EXPECT_EQ(a.num_groups, b.num_groups) << "the server's group count";
}

int locked_group(Display *d) {
    XkbStateRec st{};
    XkbGetState(d, XkbUseCoreKbd, &st);
    return st.locked_group;
}

void append_utf8(std::string *s, uint32_t cp) {
    if (cp < 0x80) {
        *s += (char)cp;
    } else if (cp < 0x800) {
        *s += (char)(0xc0 | (cp >> 6));
        *s += (char)(0x80 | (cp & 0x3f));
    } else {
        *s += (char)(0xe0 | (cp >> 12));
        *s += (char)(0x80 | ((cp >> 6) & 0x3f));
        *s += (char)(0x80 | (cp & 0x3f));
    }
}

// A layout of two groups, as "us,ru" makes it, on two keys: q/й and w/ц.
const KeySym k_two_groups[2][4] = {{XK_q, XK_Q, XK_Cyrillic_shorti, XK_Cyrillic_SHORTI},
                                   {XK_w, XK_W, XK_Cyrillic_tse, XK_Cyrillic_TSE}};

// Gives the test's keys their second group (on) or takes it away again, with group 1 locked.
void two_group_layout(Display *d, bool on) {
    for (const auto &k : k_two_groups) {
        KeyCode kc = XKeysymToKeycode(d, k[0]);
        XChangeKeyboardMapping(d, kc, on ? 4 : 2, (KeySym *)k, 1);
    }
    XSync(d, False);
}

struct group_case {
    const char *name;
    const char *client_flag; // NULL or "--slow"
    int user_group;          // locked by the user, on a layout of that many groups plus one
    bool one_group;          // spare keycodes carry one group each, as without XKB
};

const group_case k_group_cases[] = {
    {"first_group", nullptr, 0, false},
    {"first_group_slow_client", "--slow", 0, false},
    // Not with the slow client: its 2 ms a key puts it further behind than a keycode's settle
    // time over the many keys of a batch.
    {"one_group_per_spare_keycode", nullptr, 0, true},
    {"second_group_of_two", nullptr, 1, false},
    {"second_group_of_two_slow_client", "--slow", 1, false},
};

class X11TypingGroups : public X11Test, public ::testing::WithParamInterface<group_case> {
protected:
    void TearDown() override {
        Display *d = test_display();
        XkbLockGroup(d, XkbUseCoreKbd, 0);
        two_group_layout(d, false);
        x11_set_one_group_for_tests(false);
        x11_restore_keymap_for_tests();
        X11Test::TearDown();
    }
};

} // namespace

// Far more distinct missing characters than two per spare keycode: everything arrives, the
// user's locked group is locked again, and once idle the keymap and the server's group count are
// what they were.
TEST_P(X11TypingGroups, ManyMissingCharactersArriveAndEverythingIsRestored) {
    const group_case &gc = GetParam();
    start_client(gc.client_flag);
    Display *d = test_display();
    x11_restore_keymap_for_tests(); // what earlier cases left mapped
    if (gc.user_group) two_group_layout(d, true);
    keymap_snapshot before = snapshot(d);
    XkbLockGroup(d, XkbUseCoreKbd, (unsigned)gc.user_group);
    XSync(d, False);
    x11_set_one_group_for_tests(gc.one_group);
    const uint32_t between[] = {'a', 0xe9, '\t', 0x3a9, '\n', 0x436}; // a é tab Ω lf ж
    std::string text = "qwQW йцЙЦ ";
    for (uint32_t i = 0; i < 120; i++) {
        append_utf8(&text, 0x4e00 + i);
        if (i % 5 == 0) append_utf8(&text, between[i % 6]);
        if (i % 9 == 0) text += " Straße αβγ ";
    }
    text += "qw йц 一丁";
    ASSERT_EQ(type_text_utf8(text.c_str(), 0), 0);
    EXPECT_EQ(client_wait(&client_, text.size()), text);
    EXPECT_EQ(locked_group(d), gc.user_group);
    x11_restore_keymap_for_tests();
    expect_same_keymap(before, snapshot(d));
}

INSTANTIATE_TEST_SUITE_P(Groups, X11TypingGroups, ::testing::ValuesIn(k_group_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// What the layout has, in whichever of its groups, is typed on the layout's own keys: no spare
// keycode is mapped, even before the idle give-back.
TEST_P(X11TypingGroups, LayoutCharactersNeedNoSpareKeycode) {
    const group_case &gc = GetParam();
    start_client(gc.client_flag);
    Display *d = test_display();
    x11_restore_keymap_for_tests();
    two_group_layout(d, true);
    keymap_snapshot before = snapshot(d);
    XkbLockGroup(d, XkbUseCoreKbd, (unsigned)gc.user_group);
    XSync(d, False);
    x11_set_one_group_for_tests(gc.one_group);
    const std::string text = "qwйцQWЙЦ asdf";
    ASSERT_EQ(type_text_utf8(text.c_str(), 0), 0);
    EXPECT_EQ(client_wait(&client_, text.size()), text);
    EXPECT_EQ(locked_group(d), gc.user_group);
    expect_same_keymap(before, snapshot(d));
}
