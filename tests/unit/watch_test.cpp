// Trailing-trigger matching and the watch pass under application rules and apps filters.
#include <string.h>

#include <initializer_list>
#include <string>

#include "support/fixture.h"

namespace {

// Checks the trailing-trigger matcher on its own, then whole watch passes over engine tables
// written by hand. WatchTest's tables() fills the snippet and rule tables in E, pass() runs one
// pass on a text and an application name, and the td_ log tells what was typed. That state is
// global, so each scenario sets its own tables first, and a test that loops over cases compares
// counters with values taken beforehand. One test near the end takes the text and the application
// from the clipboard and the foreground process instead of passing them in.
TEST(MatchTrailingTrigger, EdgeCases) {
    struct Case {
        const char *text, *trigger;
        long at; // offset of the match, -1: none
    } cases[] = {
        {"hi >>addr", ">>addr", 3},
        {"(>>addr", ">>addr", 1},
        {"\xc3\xa9>>addr", ">>addr", 2},
        {"\x80>>addr", ">>addr", 1},
        {"-\x7f>>addr", ">>addr", 2},
        {"x>>addr", ">>addr", -1},
        {"Z>>addr", ">>addr", -1},
        {"9>>addr", ">>addr", -1},
        {"_>>addr", ">>addr", -1},
        {">>addr", ">>addr", 0},
        {">>addr \t\r\n", ">>addr", 0},
        {"a >>addr\n\n \r\t", ">>addr", 2},
        {">>addr\v", ">>addr", -1},
        {">>addr\f", ">>addr", -1},
        {">>addr \f ", ">>addr", -1},
        {">>add", ">>addr", -1},
        {"", ">>addr", -1},
        {"x >>addr", ">>ADDR", -1},
        {"x >>ADDR", ">>addr", -1},
        {"x >>addrx", ">>addr", -1},
        {"x >>addr", "", -1},
        {nullptr, ">>addr", -1},
        {"x >>addr", nullptr, -1},
        // Stripping stops at the trigger's length, so a trigger of blanks can still match.
        {" \n\n", " \n", 0},
    };
    for (const Case &c : cases) {
        // A match points into c.text, so the difference is a byte offset, not a character count:
        // after the two bytes of é it is 2. A null result is turned into -1 before any
        // subtraction, which also covers the null texts.
        const char *m = qv_match_trailing_trigger(c.text, c.trigger);
        long at = m ? (long)(m - c.text) : -1;
        EXPECT_EQ(at, c.at) << "text '" << (c.text ? c.text : "(null)") << "' trigger '"
                            << (c.trigger ? c.trigger : "(null)") << "'";
    }
}

// Borrows its strings: they must live until tables() returns. Some callers pass temporaries that
// die right after that call.
struct Snip {
    const char *trigger, *text, *apps;
};
// An allow of 0 blocks the application. With 1, a non-empty prefix leaves only the triggers that
// start with it.
struct Rule {
    const char *process;
    int allow;
    const char *prefix;
};

class WatchTest : public EngineTest {
protected:
    // Replaces the tables after the defaults and the first store read have run.
    static void tables(std::initializer_list<Snip> snips, std::initializer_list<Rule> rules = {}) {
        // Called for its side effect: the defaults are loaded now, so they cannot land on the
        // tables written below.
        qv_snippet_count();
        // Runs while the count still tells how many records there are; zeroing it first would
        // leave the old ones uncleared.
        for (int i = 0; i < E.snippet_count; i++)
            snippet_clear(&E.snippets[i]);
        E.snippet_count = 0;
        for (const Snip &s : snips) {
            snippet_rec *r = &E.snippets[E.snippet_count++];
            FIELD_SET(r->trigger, s.trigger);
            FIELD_SET(r->text, s.text);
            FIELD_SET(r->apps, s.apps);
        }
        // Has to follow every edit of the table or of the options beside it; a test that changes
        // EI.snip_opts afterwards calls it again.
        qv_snippets_changed();
        E.rule_count = 0;
        for (const Rule &r : rules) {
            app_rule *d = &E.rules[E.rule_count++];
            // Rules are dropped by resetting the count alone, so a reused slot still holds the
            // previous rule until it is wiped here.
            memset(d, 0, sizeof *d);
            FIELD_SET(d->process, r.process);
            d->allow = r.allow;
            FIELD_SET(d->prefix, r.prefix);
        }
    }
    // What one pass typed: the chosen snippet's text, or "-" when nothing was expanded.
    static std::string pass(const char *text, const char *app) {
        td_clear_log();
        int r = qv_watch_pass_text(text, app);
        auto typed = td_typed_texts();
        // Both 0 and -1 end up here. A failed attempt is still logged as typed, so it trips the
        // expectation instead of passing for "nothing expanded".
        if (r != 1) {
            EXPECT_TRUE(typed.empty());
            return "-";
        }
        // More than one typed text gives a string such as "<typed 2>", which no case expects, so
        // the comparison fails and shows the count.
        return typed.size() == 1 ? typed[0].text : "<typed " + std::to_string(typed.size()) + ">";
    }
};

// A rule's name is compared in any letter case with the whole application name and with that name
// less one ".exe". So "notepad.exe" meets both NOTEPAD and NOTEPAD.EXE, while "notepad" does not
// meet NOTEPAD.EXE, because nothing is ever added to it.
TEST_F(WatchTest, BlockingRules) {
    struct Case {
        Rule rule;
        const char *app;
        bool blocked;
    } cases[] = {
        {{"NOTEPAD", 0, ""}, "notepad.exe", true},
        {{"NOTEPAD", 0, ""}, "Notepad.EXE", true},
        {{"NOTEPAD", 0, ""}, "notepad", true},
        {{"NOTEPAD", 0, ""}, "notepad.exe.exe", false}, // only one ".exe" comes off
        {{"NOTEPAD", 0, ""}, "notepad.txt", false},
        {{"NOTEPAD", 0, ""}, "notepad2", false},
        {{"NOTEPAD.EXE", 0, ""}, "notepad.exe", true},
        {{"NOTEPAD.EXE", 0, ""}, "notepad", false},
        {{"NOTEPAD", 1, ""}, "notepad", false},
        {{"NOTEPAD", 0, ""}, "", false}, // no application: no rule applies
        {{"NOTEPAD", 0, ""}, nullptr, false},
    };
    for (const Case &c : cases) {
        tables({{">>a", "A", ""}}, {c.rule});
        EXPECT_EQ(pass("x >>a", c.app), c.blocked ? "-" : "A")
            << c.rule.process << " allow " << c.rule.allow << " app " << (c.app ? c.app : "(null)");
    }
}

TEST_F(WatchTest, AllowingRuleNeverLiftsABlock) {
    // Both rules match notepad.exe, one by the bare name and one by the whole name. Trying both
    // orders shows that a block does not depend on its place in the table, unlike a prefix, where
    // the first matching rule that has one decides.
    for (bool block_first : {true, false}) {
        Rule block{"NOTEPAD", 0, ""}, allow{"NOTEPAD.EXE", 1, ""};
        if (block_first)
            tables({{">>a", "A", ""}}, {block, allow});
        else
            tables({{">>a", "A", ""}}, {allow, block});
        EXPECT_EQ(pass("x >>a", "notepad.exe"), "-") << block_first;
    }
}

// An empty filter or exactly "*" admits every application; anything else is a list split at
// commas. ",,," is not empty but holds no names, so it admits none. "a ,b" holds "a " and "b", so
// application "a" stays out.
TEST_F(WatchTest, AppsFilter) {
    struct Case {
        const char *apps, *app;
        bool admitted;
    } cases[] = {
        {"", "code", true},          {"*", "code", true},
        {"code", "CODE", true},      {"code", "code.exe", true},
        {"code.exe", "code", false}, {"a, b", "b", true}, // leading blanks are skipped
        {"a,\tb", "b", true},        {"a, b", "a", true},
        {"a ,b", "a", false}, // trailing blanks stay part of the entry
        {"a ,b", "b", true},         {",,,", "a", false},
        {",, ,", "a", false},        {",,a,,", "a", true},
        {"x,*", "code", false}, // "*" among others is just a name
        {"*,x", "code", false},      {"* ", "code", false},
        {"x,y", "code", false},
    };
    for (const Case &c : cases) {
        tables({{">>a", "A", c.apps}});
        EXPECT_EQ(pass("x >>a", c.app), c.admitted ? "A" : "-")
            << "apps '" << c.apps << "' app '" << c.app << "'";
    }
}

// Both triggers match: "addr" does so at offset 4, since the '>' before it is not a letter, digit
// or underscore. Table order alone decides.
TEST_F(WatchTest, FirstQualifyingSnippetInTableOrder) {
    tables({{"addr", "short", ""}, {">>addr", "long", ""}});
    EXPECT_EQ(pass("x >>addr", "code"), "short") << "a longer trigger further down loses";
}

// In "term" the first snippet's filter rules it out and the second is taken before the third is
// reached. Without an application the filter is not applied, so the first wins again.
TEST_F(WatchTest, EarlierSnippetWinsUnlessItsFilterExcludesIt) {
    tables({{">>a", "first", "code"}, {">>a", "second", ""}, {">>a", "third", ""}});
    EXPECT_EQ(pass("x >>a", "code"), "first");
    EXPECT_EQ(pass("x >>a", "term"), "second");
    EXPECT_EQ(pass("x >>a", nullptr), "first");
    EXPECT_STREQ(E.last_trigger, ">>a");
}

// The text "hi ;>>sig" ends in both triggers, and the plain one stands first in the table. It wins
// unless a rule's prefix ";" removes it; with "hi >>sig" the same rule leaves nothing to match.
TEST_F(WatchTest, PrefixRules) {
    Snip plain{">>sig", "plain", ""}, prefixed{";>>sig", "prefixed", ""};
    struct Case {
        // Each list is initialised from braces in the declaration of cases, so its backing array
        // lives as long as cases. A list assigned later from braces would be left pointing at a
        // dead array.
        std::initializer_list<Rule> rules;
        const char *text, *app;
        const char *expect;
    } cases[] = {
        {{{"NOTEPAD", 1, ";"}}, "hi ;>>sig", "notepad.exe", "prefixed"},
        {{{"NOTEPAD", 1, ";"}}, "hi ;>>sig", "code", "plain"},
        {{{"NOTEPAD", 1, ";"}}, "hi >>sig", "notepad", "-"},
        // The first matching rule with a prefix decides; matching rules without one are passed
        // over, and a rule for another application is not looked at.
        {{{"NOTEPAD", 1, ""}, {"CODE", 1, ">"}, {"NOTEPAD.EXE", 1, ";"}, {"NOTEPAD", 1, "#"}},
         "hi ;>>sig",
         "notepad.exe",
         "prefixed"},
        {{{"NOTEPAD", 1, ""}}, "hi ;>>sig", "notepad", "plain"},
        {{{"NOTEPAD", 1, ";>>"}}, "hi ;>>sig", "notepad", "prefixed"},
        {{{"NOTEPAD", 1, ";>>sig!"}}, "hi ;>>sig", "notepad", "-"},
        {{{"NOTEPAD", 1, ";"}}, "hi ;>>sig", nullptr, "plain"},
    };
    for (const Case &c : cases) {
        tables({plain, prefixed}, c.rules);
        EXPECT_EQ(pass(c.text, c.app), c.expect) << c.text << " in " << (c.app ? c.app : "(null)");
    }
}

TEST_F(WatchTest, NoApplicationIgnoresRulesAndFilters) {
    for (const char *app : {(const char *)nullptr, ""}) {
        // Each entry would stop the expansion if an empty name were compared like any other: the
        // filter names another application, and the first rule blocks the empty name itself.
        tables({{">>a", "A", "elsewhere"}}, {{"", 0, ""}, {"NOTEPAD", 0, ";"}});
        EXPECT_EQ(pass("x >>a", app), "A");
    }
}

TEST_F(WatchTest, RecordsTheSnippetTriggerAndTheApplicationAsPassed) {
    tables({{">>a", "A {year}", ""}});
    td_script s;
    s.fixed_clock = true;
    // tm_year counts from 1900, so 99 renders as 1999. The check on last_expanded thereby shows
    // that the rendered text is recorded, not the template.
    s.local.tm_year = 99;
    td_set(s);
    EXPECT_EQ(qv_watch_pass_text("x >>a\n", "code.exe"), 1);
    EXPECT_STREQ(E.last_trigger, ">>a");
    EXPECT_STREQ(E.last_expanded, "A 1999");
    EXPECT_STREQ(E.last_app, "code.exe");
    EXPECT_EQ(qv_watch_pass_text("x >>a", ""), 1);
    EXPECT_STREQ(E.last_app, "") << "an empty name is recorded";
    EXPECT_EQ(qv_watch_pass_text("x >>a", qv_tb_internal("term")), 1);
    EXPECT_STREQ(E.last_app, "term") << "a name in the result buffer outlives the rendering";
    // Puts a known name in place, so that the next pass, which has none, can be seen to leave it
    // alone.
    record_expansion(nullptr, nullptr, "kept");
    EXPECT_EQ(qv_watch_pass_text("x >>a", nullptr), 1);
    EXPECT_STREQ(E.last_app, "kept") << "no name leaves the field";
    // Four passes and the direct record_expansion call make five.
    EXPECT_EQ(E.expanded, 5);
}

// A skipped typing still counts as an expansion and is logged like a dry run, even with dry_run at
// 0. A failure returns -1, counts in EI.failed and writes no log line, whatever dry_run says.
TEST_F(WatchTest, TypingResults) {
    const std::string line = "[dry_run] would type for trigger '>>a': A\n";
    struct Case {
        int type_result, dry_run;
        int ret;
        bool logged;
    } cases[] = {
        {0, 0, 1, false},
        {0, 1, 1, true},
        {TYPE_SKIPPED, 0, 1, true},
        {TYPE_FAILED, 0, -1, false},
        {TYPE_FAILED, 1, -1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.type_result) + "/" + std::to_string(c.dry_run));
        tables({{">>a", "A", ""}});
        td_clear_log();
        td_set_type_result(c.type_result);
        E.dry_run = c.dry_run;
        // The log and the error text outlive a case, so both are emptied for the exact comparisons
        // below.
        E.dry_log[0] = '\0';
        tl_err[0] = '\0';
        int64_t before = E.expanded, failed_before = EI.failed;
        EXPECT_EQ(qv_watch_pass_text("x >>a", "code"), c.ret);
        // Kept for the host: the worker's passes have nobody else to tell.
        EXPECT_EQ(EI.failed, failed_before + (c.ret == -1 ? 1 : 0));
        auto typed = td_typed_texts();
        ASSERT_EQ(typed.size(), 1u);
        // A dry run still goes through the typing call, with the flag handed on, which is why one
        // entry is expected in every case.
        EXPECT_EQ(typed[0].dry_run, c.dry_run);
        EXPECT_EQ(E.dry_log, c.logged ? line : std::string());
        EXPECT_EQ(E.expanded, before + (c.ret == 1 ? 1 : 0));
        EXPECT_STREQ(qv_last_error(), c.ret == -1 ? "SendInput failed" : "");
    }
}

// A copied text ends the word itself: a word trigger fires at its end as any trigger does, and a
// trigger whose case carries over matches in any letter case and puts its text in that case.
TEST_F(WatchTest, CaseAndWordOptionsInACopiedText) {
    tables({{";sig", "best regards", ""}, {"btw", "by the way", ""}, {";x", "exact", ""}});
    // Options sit beside the table by index: 0 is ";sig" and 1 is "btw". ";x" at 2 gets none and
    // so matches only in its own letter case.
    EI.snip_opts[0].case_mode = CASE_PROPAGATE;
    EI.snip_opts[1].word = 1;
    qv_snippets_changed();
    struct Case {
        const char *text, *typed;
    } cases[] = {
        {"see ;sig", "best regards"},
        {"see ;Sig", "Best regards"},
        {"see ;SIG\n", "BEST REGARDS"},
        {"x;Sig", "-"},
        {"so btw", "by the way"},
        {"so btw \n", "by the way"},
        {"so btwn", "-"},
        {"see ;X", "-"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(pass(c.text, "code"), c.typed) << c.text;
        // What a pass would type, told without typing it.
        const char *would = qv_watch_text(c.text, "code");
        // Null means nothing would be typed and is mapped to "-", so both ways of asking are held
        // to the same expectation.
        EXPECT_EQ(would ? would : "-", std::string(c.typed)) << c.text;
    }
    EXPECT_EQ(qv_snippet_find(";Sig"), -1) << "the exact lookup stays exact";
    EXPECT_EQ(qv_snippet_find(";sig"), 0);
}

TEST_F(WatchTest, NothingToDo) {
    EXPECT_EQ(qv_watch_pass_text("x >>addr", nullptr), 0) << "before the defaults: no snippets";
    EXPECT_EQ(E.snippet_count, 0);
    // Loads the defaults, so the zeros below come from the texts and not from an empty table.
    qv_snippet_count();
    EXPECT_EQ(qv_watch_pass_text(nullptr, nullptr), 0);
    EXPECT_EQ(qv_watch_pass_text("", "code"), 0);
    EXPECT_EQ(qv_watch_pass_text("no trigger here", "code"), 0);
    EXPECT_EQ(E.expanded, 0);
    EXPECT_TRUE(td_typed_texts().empty());
    EXPECT_STREQ(qv_last_error(), "");
}

TEST_F(WatchTest, PassOverTheClipboardAndTheForegroundProcess) {
    tables({{">>a", "A", "code"}, {">>a", "any", ""}}, {{"NOTEPAD", 0, ""}});
    struct Case {
        const char *clipboard, *process;
        int ret;
        // Expected per case, not summed. With no clipboard text the pass ends before it asks for
        // the process; with any text it asks once, even if no trigger matches.
        int process_reads;
        const char *typed;
    } cases[] = {
        {nullptr, "code", 0, 0, nullptr},
        {"", "code", 0, 0, nullptr},
        {"x >>a", "code", 1, 1, "A"},
        {"x >>a", "term", 1, 1, "any"},
        {"x >>a", "notepad.exe", 0, 1, nullptr},
        {"x >>a", nullptr, 1, 1, "A"}, // unnamed: rules and filters do not apply
        {"nothing", "code", 0, 1, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.clipboard ? c.clipboard : "(none)") + " in " +
                     (c.process ? c.process : "(none)"));
        td_set_clipboard(c.clipboard);
        td_set_process(c.process);
        td_clear_log();
        EXPECT_EQ(qv_watch_pass(), c.ret);
        EXPECT_EQ(td_get_counts().process_reads, c.process_reads);
        auto typed = td_typed_texts();
        if (c.typed) {
            ASSERT_EQ(typed.size(), 1u);
            EXPECT_EQ(typed[0].text, c.typed);
        } else {
            EXPECT_TRUE(typed.empty());
        }
    }
}

TEST_F(WatchTest, LongApplicationNames) {
    // The bare name comes from the first 127 bytes: here that cuts ".exe" to ".ex", which then
    // stays. The whole name is still compared uncut.
    std::string stem(124, 'n');
    std::string app = stem + ".exe";
    tables({{">>a", "A", ""}}, {{stem.c_str(), 0, ""}});
    EXPECT_EQ(pass("x >>a", app.c_str()), "A");
    // 123 bytes and ".exe" make exactly 127, so the suffix survives the cut, comes off, and the
    // rule for the bare name blocks.
    std::string shorter = std::string(123, 'n') + ".exe";
    tables({{">>a", "A", ""}}, {{shorter.substr(0, 123).c_str(), 0, ""}});
    EXPECT_EQ(pass("x >>a", shorter.c_str()), "-");

    // At 200 bytes the name is well past that cut, so the filter entry can only match through the
    // whole name.
    std::string very(200, 'v');
    std::string apps = "x, " + very;
    tables({{">>a", "A", apps.c_str()}});
    EXPECT_EQ(pass("x >>a", very.c_str()), "A");
}

} // namespace
