// The layout lookup that typing with the user's own layout relies on: which key's first-level
// keysym is sent for a character, and which modifiers go around it.
#include <gtest/gtest.h>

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

} // namespace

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
