// What keys mean to the typed text, over real layouts compiled by libxkbcommon alone (no
// server): each case presses keys by their names and reads the events the key sources report.
#include "platform/key_meaning.h"

#include <gtest/gtest.h>
#include <locale.h>
#include <stdio.h>

#include <memory>
#include <sstream>
#include <string>

namespace {

const key_meaning_calls k_calls = KEY_MEANING_LINKED_CALLS;

struct layout_case {
    const char *name;
    const char *layout, *variant, *options;
    // Space-separated key names (xkb names such as AC01): "+NAME" holds a key down, "-NAME"
    // lets it go, a bare name taps it.
    const char *keys;
    // The events reported: characters as themselves, <BS> a BackSpace, <Rn> a reset of cause n.
    const char *events;
    bool needs_compose = false;
};

class keyboard {
public:
    explicit keyboard(const layout_case &c) {
        ctx_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
        xkb_rule_names names{"evdev", "pc105", c.layout, c.variant, c.options};
        keymap_ = xkb_keymap_new_from_names(ctx_, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
        if (keymap_) state_ = xkb_state_new(keymap_);
        table_ =
            xkb_compose_table_new_from_locale(ctx_, "en_US.UTF-8", XKB_COMPOSE_COMPILE_NO_FLAGS);
        if (table_) compose_ = xkb_compose_state_new(table_, XKB_COMPOSE_STATE_NO_FLAGS);
    }
    ~keyboard() {
        if (compose_) xkb_compose_state_unref(compose_);
        if (table_) xkb_compose_table_unref(table_);
        if (state_) xkb_state_unref(state_);
        if (keymap_) xkb_keymap_unref(keymap_);
        xkb_context_unref(ctx_);
    }
    bool ready() const { return state_ != nullptr; }
    bool composes() const { return compose_ != nullptr; }

    // Presses the keys as a key source sees them and returns what it reports.
    std::string type(const char *keys) {
        std::istringstream in(keys);
        std::string out, tok;
        while (in >> tok) {
            bool hold = tok[0] == '+', release = tok[0] == '-';
            std::string name = hold || release ? tok.substr(1) : tok;
            xkb_keycode_t kc = xkb_keymap_key_by_name(keymap_, name.c_str());
            EXPECT_NE(kc, XKB_KEYCODE_INVALID) << name;
            if (!release) press(kc, &out);
            if (!hold) xkb_state_update_key(state_, kc, XKB_KEY_UP);
        }
        return out;
    }

private:
    void press(xkb_keycode_t kc, std::string *out) {
        key_event e{};
        xkb_keysym_t ks = xkb_state_key_get_one_sym(state_, kc);
        if (key_meaning_of(&k_calls, compose_, ks, key_chord_held(&k_calls, state_), &e)) {
            if (e.kind == KEY_EVENT_CHAR) *out += e.text;
            if (e.kind == KEY_EVENT_BACKSPACE) *out += "<BS>";
            if (e.kind == KEY_EVENT_RESET) *out += "<R" + std::to_string(e.cause) + ">";
        }
        xkb_state_update_key(state_, kc, XKB_KEY_DOWN);
    }

    xkb_context *ctx_ = nullptr;
    xkb_keymap *keymap_ = nullptr;
    xkb_state *state_ = nullptr;
    xkb_compose_table *table_ = nullptr;
    xkb_compose_state *compose_ = nullptr;
};

const layout_case k_cases[] = {
    {"us_shift_space_return_tab", "us", "", "",
     "+LFSH AC06 -LFSH AD03 AC09 AC09 AD09 SPCE AB07 RTRN TAB", "Hello m\n\t"},
    {"us_backspace_and_delete", "us", "", "", "AC01 AB05 BKSP DELE AB03", "ab<BS>c"},
    {"us_ctrl_alt_super_are_chords", "us", "", "",
     "AC01 +LCTL AC01 -LCTL +LALT AC01 -LALT +LWIN AC01 -LWIN", "a<R4><R4><R4>"},
    {"us_escape_navigation_function_key", "us", "", "", "AC01 ESC LEFT HOME PGDN FK05",
     "a<R2><R1><R1><R1><R6>"},
    {"de_altgr_and_z", "de", "", "", "+RALT AD01 -RALT AB01 +LFSH AE07 -LFSH", "@y/"},
    {"de_dead_circumflex_composes", "de", "", "", "TLDE AD03 AE01", "ê1", true},
    {"de_backspace_cancels_dead_key_only", "de", "", "", "AC01 TLDE BKSP AD03", "ae", true},
    // The layer-4 key (ISO_Level5_Shift) changes levels like Shift: the trigger typed through
    // layers 3 and 4 arrives whole.
    {"neo_layers_3_and_4_type_a_trigger", "de", "neo", "",
     "+CAPS AD08 AD08 -CAPS +LSGT AB07 AB08 -LSGT +RALT AB09 -RALT", ">>123"},
    {"neo_layer_4_navigation_resets", "de", "neo", "", "AC01 +LSGT AC02 -LSGT", "u<R1>"},
    {"fr_azerty_digits_and_dead_key", "fr", "", "", "AD01 AE01 +LFSH AE01 -LFSH AD11 AD03", "a&1ê",
     true},
    {"two_groups_switch_on_caps", "us,ru", "", "grp:caps_toggle", "AC01 CAPS AC01 AC02 CAPS AC01",
     "aфыa"},
};

class key_meaning_layouts : public ::testing::TestWithParam<layout_case> {};

TEST_P(key_meaning_layouts, reports_what_the_layout_types) {
    const layout_case &c = GetParam();
    keyboard kb(c);
    ASSERT_TRUE(kb.ready()) << "xkeyboard-config has no layout " << c.layout << "(" << c.variant
                            << ")";
    if (c.needs_compose && !kb.composes()) GTEST_SKIP() << "no Compose table for en_US.UTF-8";
    EXPECT_EQ(kb.type(c.keys), c.events);
}

INSTANTIATE_TEST_SUITE_P(layouts, key_meaning_layouts, ::testing::ValuesIn(k_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(key_meaning, modifiers_and_level_keys_mean_nothing) {
    for (xkb_keysym_t ks :
         {XKB_KEY_Shift_L, XKB_KEY_Control_R, XKB_KEY_Super_L, XKB_KEY_ISO_Level3_Shift,
          XKB_KEY_ISO_Level5_Shift, XKB_KEY_ISO_Level5_Latch, XKB_KEY_ISO_Level5_Lock,
          XKB_KEY_ISO_Next_Group, XKB_KEY_Mode_switch, XKB_KEY_Num_Lock}) {
        key_event e{};
        EXPECT_TRUE(key_is_modifier(ks)) << std::hex << ks;
        EXPECT_FALSE(key_meaning_of(&k_calls, nullptr, ks, false, &e)) << std::hex << ks;
    }
}

TEST(key_meaning, a_full_queue_forgets_what_it_holds_as_a_reset_does) {
    key_queue<key_event> ready{2};
    key_event_queue(&ready, KEY_EVENT_CHAR, 0, "a");
    key_event_queue(&ready, KEY_EVENT_CHAR, 0, "b");
    key_event_queue(&ready, KEY_EVENT_CHAR, 0, "c"); // no room: a, b and c are forgotten
    key_event_queue(&ready, KEY_EVENT_CHAR, 0, "d");
    key_event e{};
    ASSERT_TRUE(ready.take(&e));
    EXPECT_EQ(e.kind, KEY_EVENT_RESET);
    EXPECT_EQ(e.cause, KEY_RESET_OTHER);
    ASSERT_TRUE(ready.take(&e));
    EXPECT_EQ(e.kind, KEY_EVENT_CHAR);
    EXPECT_STREQ(e.text, "d");
    EXPECT_FALSE(ready.take(&e));
}

} // namespace
