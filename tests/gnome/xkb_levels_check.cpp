// The layout lookup that typing with the user's own layout relies on: which key's first-level
// keysym is sent for a character, and which modifiers go around it.
#include <gtest/gtest.h>

#include "platform/key_event.h"
#include "platform/xkb_levels.h"

namespace {

struct level_case {
    const char *layout, *variant;
    uint32_t cp;
    bool found;
    uint32_t base, mods;
};

const level_case k_cases[] = {
    {"us", "", 'a', true, 'a', 0},
    {"us", "", 'A', true, 'a', XKB_LEVEL_SHIFT},
    {"us", "", '@', true, '2', XKB_LEVEL_SHIFT},
    {"us", "", '\n', true, 0xff0d, 0},
    {"us", "", '\t', true, 0xff09, 0},
    {"us", "", 0x08, true, XKB_LEVEL_KEYSYM_BACKSPACE, 0},
    {"us", "", 0xe9, false, 0, 0},   // é: no key on the US layout
    {"us", "", 0x4e2d, false, 0, 0}, // 中
    {"de", "", '@', true, 'q', XKB_LEVEL_THREE},
    {"de", "", 'Z', true, 'z', XKB_LEVEL_SHIFT},
    {"de", "", 0xfc, true, 0xfc, 0}, // ü has a key of its own
    {"fr", "", '1', true, '&', XKB_LEVEL_SHIFT},
    {"us", "intl", 0xe9, true, 'e', XKB_LEVEL_THREE},
};

// The paste chord's key is looked up in the layout: its keycode moves with the layout, and a
// layout without a Latin v has no Ctrl+V to press.
struct chord_case {
    const char *layout, *variant;
    int keys;
    bool found;
    uint32_t base, keycode, held;
};

const chord_case k_chords[] = {
    {"us", "", PASTE_KEYS_DEFAULT, true, 'v', 55, XKB_LEVEL_CONTROL},
    {"us", "", PASTE_KEYS_CTRL_V, true, 'v', 55, XKB_LEVEL_CONTROL},
    {"us", "", PASTE_KEYS_CTRL_SHIFT_V, true, 'v', 55, XKB_LEVEL_CONTROL | XKB_LEVEL_SHIFT},
    {"us", "", PASTE_KEYS_SHIFT_INSERT, true, XKB_LEVEL_KEYSYM_INSERT, 118, XKB_LEVEL_SHIFT},
    {"us", "dvorak", PASTE_KEYS_CTRL_V, true, 'v', 60, XKB_LEVEL_CONTROL}, // where US has '.'
    {"ru", "", PASTE_KEYS_CTRL_V, false, 0, 0, 0},
    {"ru", "", PASTE_KEYS_SHIFT_INSERT, true, XKB_LEVEL_KEYSYM_INSERT, 118, XKB_LEVEL_SHIFT},
};

} // namespace

TEST(XkbLevels, FindsThePasteChordInTheLayout) {
    for (const chord_case &c : k_chords) {
        xkb_levels layout;
        std::string why;
        ASSERT_TRUE(layout.load(c.layout, c.variant, "", &why)) << why;
        SCOPED_TRACE(std::string(c.layout) + "(" + c.variant + ") keys " + std::to_string(c.keys));
        xkb_level_key k{};
        uint32_t held = 0;
        ASSERT_EQ(layout.find_paste_chord(c.keys, &k, &held), c.found);
        if (!c.found) continue;
        EXPECT_EQ(k.base_keysym, c.base);
        EXPECT_EQ(k.keycode, c.keycode);
        EXPECT_EQ(k.mods, 0u);
        EXPECT_EQ(held, c.held);
    }
}

// The keys that move the caret into an expansion and take one back, in layouts of other scripts
// too: their own keys, without modifiers.
TEST(XkbLevels, FindsTheEditKeys) {
    for (const char *name : {"us", "ru", "de"}) {
        xkb_levels layout;
        std::string why;
        ASSERT_TRUE(layout.load(name, "", "", &why)) << why;
        SCOPED_TRACE(name);
        xkb_level_key k{};
        ASSERT_TRUE(layout.find_keysym(XKB_LEVEL_KEYSYM_LEFT, &k));
        EXPECT_EQ(k.keycode, 113u);
        EXPECT_EQ(k.mods, 0u);
        ASSERT_TRUE(layout.find_keysym(XKB_LEVEL_KEYSYM_DELETE, &k));
        EXPECT_EQ(k.keycode, 119u);
        EXPECT_EQ(k.mods, 0u);
    }
}

TEST(XkbLevels, FindsTheKeyAndTheModifiersOfEachCharacter) {
    for (const level_case &c : k_cases) {
        xkb_levels layout;
        std::string why;
        ASSERT_TRUE(layout.load(c.layout, c.variant, "", &why)) << why;
        xkb_level_key k{};
        SCOPED_TRACE(std::string(c.layout) + "(" + c.variant + ") U+" + std::to_string(c.cp));
        ASSERT_EQ(layout.find(c.cp, &k), c.found);
        if (!c.found) continue;
        EXPECT_EQ(k.base_keysym, c.base);
        EXPECT_EQ(k.mods, c.mods);
    }
}

TEST(XkbLevels, AnUnknownLayoutIsRefusedWithItsName) {
    xkb_levels layout;
    std::string why;
    EXPECT_FALSE(layout.load("no-such-layout", "", "", &why));
    EXPECT_NE(why.find("no-such-layout"), std::string::npos) << why;
}
