// On-demand expansion, the expansion record, the dry-run log and the statistics.
#include <string.h>

#include <string>

#include "support/fixture.h"

namespace {

using ExpandTest = EngineTest;

const char *k_addr = "123 Example Street\nAuckland 1010\nNew Zealand";

TEST_F(ExpandTest, FreshProcessExpandsASeedSnippet) {
    EXPECT_EQ(qv_expand(">>addr"), 1);
    EXPECT_EQ(E.expanded, 1);
    EXPECT_EQ(E.today, 1);
    EXPECT_STREQ(E.last_trigger, ">>addr");
    EXPECT_STREQ(E.last_expanded, k_addr);
    EXPECT_STREQ(E.last_app, "");
    EXPECT_STREQ(E.dry_log, "");
    auto typed = td_typed_texts();
    ASSERT_EQ(typed.size(), 1u);
    EXPECT_EQ(typed[0].text, k_addr);
    EXPECT_EQ(typed[0].dry_run, 0);
    EXPECT_STREQ(qv_last_expanded(), k_addr);
}

TEST_F(ExpandTest, TypingResultDecidesCountAndLog) {
    const std::string line = std::string("[dry_run] expand '>>addr': ") + k_addr + "\n";
    struct Case {
        int type_result, dry_run;
        int ret;
        bool logged;
    } cases[] = {
        {0, 0, 1, false},           {0, 1, 1, true},
        {7, 0, 1, false},           {TYPE_SKIPPED, 0, 1, true},
        {TYPE_SKIPPED, 1, 1, true}, {TYPE_FAILED, 0, 0, false},
        {TYPE_FAILED, 1, 0, false},
    };
    qv_snippet_count();
    for (const Case &c : cases) {
        SCOPED_TRACE("type result " + std::to_string(c.type_result) + ", dry_run " +
                     std::to_string(c.dry_run));
        td_clear_log();
        td_set_type_result(c.type_result);
        E.dry_run = c.dry_run;
        E.dry_log[0] = '\0';
        E.last_trigger[0] = '\0';
        tl_err[0] = '\0';
        int64_t before = E.expanded;

        EXPECT_EQ(qv_expand(">>addr"), c.ret);
        auto typed = td_typed_texts();
        ASSERT_EQ(typed.size(), 1u) << "the hook is called in dry-run mode too";
        EXPECT_EQ(typed[0].dry_run, c.dry_run);
        EXPECT_EQ(E.dry_log, c.logged ? line : std::string());
        if (c.ret) {
            EXPECT_EQ(E.expanded, before + 1);
            EXPECT_STREQ(E.last_trigger, ">>addr");
            EXPECT_STREQ(qv_last_error(), "");
        } else {
            EXPECT_EQ(E.expanded, before);
            EXPECT_STREQ(E.last_trigger, "");
            EXPECT_STREQ(qv_last_error(), "SendInput failed");
        }
        EXPECT_EQ(E.today, E.expanded);
    }
}

// Keys borrowed for characters outside the layout are given back by the worker once typing is
// idle; an on-demand expansion without a worker (a one-shot command) has to give them back itself,
// whatever the typing's result, or they outlive the process in the server's keymap.
TEST_F(ExpandTest, WithoutAWorkerTheTypingGivesBackWhatItBorrowed) {
    for (int result : {0, TYPE_FAILED}) {
        td_set_type_result(result);
        int before = td_get_counts().typing_done;
        qv_expand(">>addr");
        EXPECT_EQ(td_get_counts().typing_done, before + 1) << "type result " << result;
    }
    td_set_type_result(0);
    ASSERT_EQ(qv_start(R"({"poll_ms":20})"), 1) << qv_last_error();
    int before = td_get_counts().typing_done;
    EXPECT_EQ(qv_expand(">>addr"), 1);
    EXPECT_EQ(td_get_counts().typing_done, before) << "the running worker gives them back";
    qv_stop();
}

TEST_F(ExpandTest, UnknownOrMissingTrigger) {
    struct Case {
        const char *trigger;
        const char *message;
    } cases[] = {
        {nullptr, "expand: null trigger"},
        {"", "expand: null trigger"},
        {">>ADDR", "no such trigger: >>ADDR"},
        {">>add", "no such trigger: >>add"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(qv_expand(c.trigger), 0);
        EXPECT_STREQ(qv_last_error(), c.message);
    }
    EXPECT_EQ(E.snippet_count, 3) << "the defaults came first";
    EXPECT_EQ(E.expanded, 0);
    EXPECT_TRUE(td_typed_texts().empty());
}

TEST_F(ExpandTest, RendersTheTemplateAndKeepsTheWatchedApplication) {
    ASSERT_EQ(qv_snippet_add(R"({"trigger":";c","text":"<{clipboard}>"})"), 1);
    record_expansion(">>w", "watched", "code");
    td_set_clipboard("pasted");
    EXPECT_EQ(qv_expand(";c"), 1);
    EXPECT_STREQ(E.last_expanded, "<pasted>");
    EXPECT_STREQ(E.last_app, "code") << "an on-demand expansion names no application";
    EXPECT_EQ(E.expanded, 2);
}

// On demand the caret goes back to {cursor} once the text is in; a dry run or a typing the hook
// skipped moves nothing.
TEST_F(ExpandTest, CaretGoesBackToTheCursor) {
    ASSERT_EQ(qv_snippet_add(R"({"trigger":";b","text":"<b>{cursor}</b>"})"), 1);
    struct Case {
        int dry, type_result;
        size_t calls;
    } cases[] = {{0, 0, 2}, {1, 0, 1}, {0, TYPE_SKIPPED, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.dry) + "/" + std::to_string(c.type_result));
        E.dry_run = c.dry;
        td_set_type_result(c.type_result);
        td_clear_log();
        EXPECT_EQ(qv_expand(";b"), 1);
        auto typed = td_typed_texts();
        ASSERT_EQ(typed.size(), c.calls);
        EXPECT_EQ(typed[0].text, "<b></b>");
        if (c.calls == 2) {
            EXPECT_EQ(typed[1].edit_key, EDIT_KEY_LEFT);
            EXPECT_EQ(typed[1].presses, 4);
        }
    }
}

TEST_F(ExpandTest, TriggerAsPassedSurvivesRendering) {
    // A trigger that lies in the caller's result buffer is overwritten by the rendering.
    qv_snippet_count();
    E.dry_run = 1;
    const char *t = qv_tb_internal(">>email");
    EXPECT_EQ(qv_expand(t), 1);
    EXPECT_STREQ(E.last_trigger, ">>email");
    EXPECT_STREQ(E.dry_log, "[dry_run] expand '>>email': someone@example.com\n");
}

TEST_F(ExpandTest, RecordKeepsFieldsForNullArguments) {
    record_expansion("t1", "x1", "a1");
    record_expansion(nullptr, nullptr, nullptr);
    EXPECT_EQ(E.expanded, 2);
    EXPECT_STREQ(E.last_trigger, "t1");
    EXPECT_STREQ(E.last_expanded, "x1");
    EXPECT_STREQ(E.last_app, "a1");
}

TEST_F(ExpandTest, RecordCutsAtWholeCharactersSoStatisticsStayWritable) {
    // Each text puts a two-byte character across its field's last byte.
    std::string trigger = std::string(254, 't') + "\xc3\xa9";
    std::string app = std::string(254, 'p') + "\xc3\xa9" + "more";
    std::string text = std::string(65534, 'x') + "\xc3\xa9";
    record_expansion(trigger.c_str(), text.c_str(), app.c_str());
    EXPECT_EQ(strlen(E.last_trigger), 254u);
    EXPECT_EQ(strlen(E.last_app), 254u);
    EXPECT_EQ(strlen(E.last_expanded), 65534u);
    const char *stats = qv_stats_json();
    ASSERT_NE(stats, nullptr);
    EXPECT_NE(strstr(stats, ("\"last_app\":\"" + std::string(254, 'p') + "\"").c_str()), nullptr);
}

TEST_F(ExpandTest, ExpandedTextCutAtAWholeCharacter) {
    std::string clip = std::string(65534, 'c') + "\xc3\xa9" + "tail";
    td_set_clipboard(clip.c_str());
    ASSERT_EQ(qv_snippet_add(R"({"trigger":";c","text":"{clipboard}"})"), 1);
    EXPECT_EQ(qv_expand(";c"), 1);
    EXPECT_TRUE(td_typed_texts().back().text == clip) << "typing gets the whole rendering";
    std::string last = qv_last_expanded();
    EXPECT_EQ(last.size(), 65534u);
    EXPECT_TRUE(last == clip.substr(0, 65534));
}

TEST_F(ExpandTest, StatisticsDocument) {
    EXPECT_STREQ(qv_stats_json(), R"({"expanded":0,"today":0,"last_trigger":"","last_app":"",)"
                                  R"("running":false,"snippets":0,"failed":0,"failures":[]})");
    EXPECT_EQ(E.defaults_loaded, 0) << "statistics apply no defaults";
    EXPECT_STREQ(qv_last_expanded(), "");
    EXPECT_EQ(qv_snippet_count(), 3);
    EXPECT_STREQ(qv_stats_json(), R"({"expanded":0,"today":0,"last_trigger":"","last_app":"",)"
                                  R"("running":false,"snippets":3,"failed":0,"failures":[]})");

    record_expansion("say \"hi\"\\", "x", "app\n");
    EXPECT_STREQ(qv_stats_json(),
                 R"({"expanded":1,"today":1,"last_trigger":"say \"hi\"\\","last_app":"app\n",)"
                 R"("running":false,"snippets":3,"failed":0,"failures":[]})");

    // A message may cut a command inside a character: the document stays JSON.
    td_script s = td_get();
    s.fixed_clock = true;
    s.epoch = 1767350000;
    td_set(s);
    qv_set_err_internal("render: {shell:a%.1s}", "\xc3\xa9");
    record_failure("\xff;sig");
    EXPECT_STREQ(qv_stats_json(),
                 R"({"expanded":1,"today":1,"last_trigger":"say \"hi\"\\","last_app":"app\n",)"
                 R"("running":false,"snippets":3,"failed":1,"failures":[{"at":1767350000,)"
                 R"("trigger":"?;sig","error":"render: {shell:a?}"}]})");
}

TEST_F(ExpandTest, StatisticsCountersAreWrittenWhole) {
    E.expanded = (1ll << 31) + 5;
    E.today = (1ll << 40) + 1;
    EXPECT_STREQ(qv_stats_json(), R"({"expanded":2147483653,"today":1099511627777,)"
                                  R"("last_trigger":"","last_app":"","running":false,)"
                                  R"("snippets":0,"failed":0,"failures":[]})");
}

class DryLogTest : public EngineTest {
protected:
    // A log of len bytes whose content tells each position apart.
    static std::string pattern(size_t len) {
        std::string s(len, ' ');
        for (size_t i = 0; i < len; i++)
            s[i] = (char)('a' + (i * 7 + i / 26) % 26);
        return s;
    }
};

TEST_F(DryLogTest, AppendAndTrim) {
    struct Case {
        size_t log_len, line_len;
        size_t kept_from; // the log keeps its bytes from here on (log_len: keeps nothing)
        size_t line_take; // bytes of the line appended
    } cases[] = {
        {0, 10, 0, 10},
        {8000, 190, 0, 190},      // 8190 in all: the longest log an append leaves untrimmed
        {8000, 191, 4096, 191},   // an exact fit (8192 with the NUL) already trims
        {8000, 200, 4096, 200},   // keeps the last 3904 bytes: 4104 in all
        {5000, 3191, 4096, 3191}, // exact fit after a longer log
        {5000, 9000, 4096, 7287}, // after the trim the line fills the rest: 8191 in all
        {4096, 4096, 4096, 4096}, // nothing remains of a log of exactly 4096 bytes
        {100, 8091, 100, 8091},   // short log, exact fit: emptied, then the whole line
        {100, 9000, 100, 8191},   // short log, too long a line: emptied, line cut to 8191
        {0, 8191, 0, 8191},
        {0, 8192, 0, 8191},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.log_len) + " + " + std::to_string(c.line_len));
        std::string log = pattern(c.log_len);
        memset(E.dry_log, 0, sizeof E.dry_log);
        memcpy(E.dry_log, log.data(), log.size());
        std::string line(c.line_len, 'L');
        dry_log_append(line.c_str());
        std::string expect = log.substr(c.kept_from) + line.substr(0, c.line_take);
        std::string got = E.dry_log;
        EXPECT_EQ(got.size(), expect.size());
        EXPECT_TRUE(got == expect);
    }
}

} // namespace
