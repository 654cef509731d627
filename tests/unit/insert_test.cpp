// The insertion step: typed or pasted as the application's rule says, and in auto by the text's
// length and by what the keymap can carry; the paste keys by rule, process or window class.
#include <string>
#include <vector>

#include "unit/api_helpers.h"

namespace {

struct insert_case {
    const char *name;
    const char *rule;         // rule for "app" (JSON), or NULL
    const char *process;      // the application the pass runs in
    const char *window_class; // the foreground window's class, or NULL
    size_t chars;             // length of the expansion
    int needs_remap;          // what the backend says of typing it
    int paste_result;         // what the paste hook returns
    std::vector<int> expect;  // what reached the hooks, in order: 0 typed, else the paste keys
    int pass_result;
};

const int T = 0, CV = PASTE_KEYS_CTRL_V, CSV = PASTE_KEYS_CTRL_SHIFT_V,
          SI = PASTE_KEYS_SHIFT_INSERT;

const insert_case k_cases[] = {
    {"short_text_is_typed", nullptr, "app", nullptr, 20, 0, 0, {T}, 1},
    {"just_below_the_threshold_is_typed",
     nullptr,
     "app",
     nullptr,
     PASTE_MIN_CHARS - 1,
     0,
     0,
     {T},
     1},
    {"at_the_threshold_is_pasted", nullptr, "app", nullptr, PASTE_MIN_CHARS, 0, 0, {CV}, 1},
    {"beyond_the_keymap_is_pasted", nullptr, "app", nullptr, 5, 1, 0, {CV}, 1},
    // xterm and urxvt bind no key to the clipboard as shipped: Shift+Insert, the primary selection.
    {"terminal_by_process", nullptr, "gnome-terminal-server", nullptr, 500, 0, 0, {CSV}, 1},
    {"terminal_by_process_exe", nullptr, "Konsole.exe", nullptr, 500, 0, 0, {CSV}, 1},
    {"terminal_by_window_class", nullptr, "app", "kitty", 500, 0, 0, {CSV}, 1},
    {"primary_terminal_by_process", nullptr, "xterm", nullptr, 500, 0, 0, {SI}, 1},
    {"primary_terminal_by_window_class", nullptr, "app", "URxvt", 500, 0, 0, {SI}, 1},
    {"other_window_class", nullptr, "app", "Firefox", 500, 0, 0, {CV}, 1},
    {"rule_types_a_long_text", R"({"allow":1,"inject":"type"})", "app", nullptr, 500, 1, 0, {T}, 1},
    {"rule_pastes_a_short_text",
     R"({"allow":1,"inject":"paste"})",
     "app",
     nullptr,
     3,
     0,
     0,
     {CV},
     1},
    {"rule_keys_win_over_the_terminal",
     R"({"allow":1,"paste_keys":"shift+insert"})",
     "konsole",
     nullptr,
     500,
     0,
     0,
     {SI},
     1},
    {"rule_keys_with_forced_paste",
     R"({"allow":1,"inject":"paste","paste_keys":"ctrl+v"})",
     "app",
     "XTerm",
     3,
     0,
     0,
     {CV},
     1},
    {"auto_types_when_the_paste_fails", nullptr, "app", nullptr, 500, 0, TYPE_FAILED, {CV, T}, 1},
    {"forced_paste_failing_fails",
     R"({"allow":1,"inject":"paste"})",
     "app",
     nullptr,
     500,
     0,
     TYPE_FAILED,
     {CV},
     -1},
    {"skipped_paste_is_not_typed", nullptr, "app", nullptr, 500, 0, TYPE_SKIPPED, {CV}, 1},
};

class InsertTest : public EngineTest, public ::testing::WithParamInterface<insert_case> {};

} // namespace

TEST_P(InsertTest, ChoosesTypingOrPasteAndTheKeys) {
    const insert_case &c = GetParam();
    std::string text;
    for (size_t i = 0; i < c.chars; i++)
        text += i % 2 ? "é" : "a"; // characters, not bytes, are counted
    std::string json = R"({"trigger":";x","text":")" + text + R"("})";
    ASSERT_EQ(qv_snippet_add(json.c_str()), 1) << qv_last_error();
    if (c.rule) {
        ASSERT_EQ(qv_rule_set(c.process, c.rule), 1) << qv_last_error();
    }
    td_script s = td_get();
    s.needs_remap = c.needs_remap;
    s.paste_result = c.paste_result;
    s.class_present = c.window_class != nullptr;
    s.window_class = c.window_class ? c.window_class : "";
    td_set(s);
    EXPECT_EQ(qv_watch_pass_text("see ;x", c.process), c.pass_result);
    std::vector<int> got;
    for (const td_typed &t : td_typed_texts()) {
        got.push_back(t.paste_keys);
        EXPECT_EQ(t.text, text);
    }
    EXPECT_EQ(got, c.expect);
}

// An on-demand expansion is typed in auto however long: a one-shot host would end, and the
// clipboard given back with it, right after a paste.
TEST_F(EngineTest, OnDemandExpansionIsNeverPastedInAuto) {
    std::string text(PASTE_MIN_CHARS * 2, 'a');
    std::string json = R"({"trigger":";x","text":")" + text + R"("})";
    ASSERT_EQ(qv_snippet_add(json.c_str()), 1) << qv_last_error();
    ASSERT_EQ(qv_expand(";x"), 1) << qv_last_error();
    auto typed = td_typed_texts();
    ASSERT_EQ(typed.size(), 1u);
    EXPECT_EQ(typed[0].paste_keys, 0);
}

// The configuration's inject and paste_keys stand for every application whose rule leaves them at
// auto; a rule's own value wins, and an on-demand expansion is still typed.
TEST_F(EngineTest, ConfiguredInsertionAppliesWhereNoRuleSaysIt) {
    const int T = 0, CV = PASTE_KEYS_CTRL_V, SI = PASTE_KEYS_SHIFT_INSERT;
    struct {
        const char *config, *rule, *process;
        int expect;
    } rows[] = {
        {R"({"inject":"paste"})", nullptr, "app", CV},
        {R"({"inject":"paste"})", nullptr, "xterm", SI},
        {R"({"inject":"paste","paste_keys":"shift+insert"})", nullptr, "app", SI},
        {R"({"inject":"paste"})", R"({"allow":1,"prefix":";"})", "app", CV},
        {R"({"inject":"paste"})", R"({"allow":1,"inject":"type"})", "app", T},
        {R"({"inject":"type"})", nullptr, "app", T},
        {R"({"inject":"paste","paste_keys":"ctrl+v"})",
         R"({"allow":1,"paste_keys":"shift+insert"})", "app", SI},
    };
    ASSERT_EQ(qv_snippet_add(R"({"trigger":";x","text":"short"})"), 1) << qv_last_error();
    for (const auto &row : rows) {
        ASSERT_EQ(qv_configure(R"({"inject":"auto","paste_keys":"auto"})"), 1);
        ASSERT_EQ(qv_configure(row.config), 1) << qv_last_error();
        if (row.rule) {
            ASSERT_EQ(qv_rule_set(row.process, row.rule), 1) << qv_last_error();
        }
        td_clear_log();
        EXPECT_EQ(qv_watch_pass_text("see ;x", row.process), 1) << row.config;
        auto typed = td_typed_texts();
        ASSERT_EQ(typed.size(), 1u) << row.config;
        EXPECT_EQ(typed[0].paste_keys, row.expect)
            << row.config << " " << (row.rule ? row.rule : "");
        if (row.rule) {
            ASSERT_EQ(qv_rule_remove(row.process), 1);
        }
    }
    td_clear_log();
    ASSERT_EQ(qv_expand(";x"), 1);
    EXPECT_EQ(td_typed_texts().at(0).paste_keys, T) << "on demand: typed";
    EXPECT_EQ(qv_configure(R"({"inject":"fax"})"), 0);
    EXPECT_STREQ(qv_last_error(), "config: inject must be \"type\", \"paste\" or \"auto\"");
    EXPECT_EQ(qv_configure(R"({"paste_keys":"ctrl+x","poll_ms":500})"), 0);
    EXPECT_EQ(E.poll_ms, 100) << "a bad value changes nothing";
}

INSTANTIATE_TEST_SUITE_P(Cases, InsertTest, ::testing::ValuesIn(k_cases),
                         [](const auto &info) { return std::string(info.param.name); });
