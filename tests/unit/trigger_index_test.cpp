// The trigger index against the plain scan: exact lookups and the matcher's choice must be what a
// walk over every record gives, after every kind of change to the table.
#include <string.h>

#include <string>
#include <vector>

#include "api_helpers.h"
#include "core/trigger_index.h"

using TriggerIndexTest = EngineTest;

namespace {

// The first record whose trigger is exactly t, by walking the table.
int scan_find(const std::string &t) {
    if (t.size() >= sizeof E.snippets[0].trigger) return -1;
    for (int i = 0; i < E.snippet_count; i++)
        if (memcmp(E.snippets[i].trigger, t.c_str(), t.size() + 1) == 0) return i;
    return -1;
}

// The snippet a pass would choose, by walking the table in order.
int scan_choose(const char *text, const char *app) {
    watch_filter f;
    if (!text || !text[0] || !watch_filter_init(&f, app)) return -1;
    for (int i = 0; i < E.snippet_count; i++)
        if (qv_match_trailing_trigger(text, E.snippets[i].trigger) &&
            watch_filter_admits(&f, &E.snippets[i]))
            return i;
    return -1;
}

// Every trigger in the table, each with one byte more and one less, and some never stored.
void expect_find_as_scan(const char *when) {
    std::vector<std::string> probes = {"", "absent", std::string(255, 'x'), std::string(256, 'x')};
    for (int i = 0; i < E.snippet_count; i++) {
        std::string t = E.snippets[i].trigger;
        probes.insert(probes.end(), {t, t + "x", t.substr(1)});
    }
    QV_LOCKED;
    for (const std::string &p : probes)
        ASSERT_EQ(trigger_find(p.data(), p.size()), scan_find(p)) << when << ": '" << p << "'";
}

std::string snippet_json(const std::string &trigger, const char *apps = "*") {
    return "{\"trigger\":\"" + trigger + "\",\"text\":\"t\",\"apps\":\"" + apps + "\"}";
}

void tables_for_match() {
    qv_snippet_count();
    fill_to(0);
    const Row rows[] = {
        {"xab", "", "", "*"},     {"ab", "", "", "mail"},    {"b", "", "", "*"},
        {"ab", "", "", "editor"}, {"ab", "", "", "*"},       {"ab ", "", "", "*"},
        {"ab  ", "", "", "*"},    {" ", "", "", "*"},        {"\t", "", "", "*"},
        {"tab\t", "", "", "*"},   {"pre:x", "", "", "*"},    {"c", "", "", "term"},
        {"ab c", "", "", "*"},    {"\xc3\xa9", "", "", "*"}, {"end:\xc3\xa9", "", "", "*"},
        {"\n\n", "", "", "*"},    {"b", "", "", "editor"},
    };
    for (const Row &r : rows)
        put(r);
    E.rule_count = 0;
    struct {
        const char *process;
        int allow;
        const char *prefix;
    } rules[] = {{"EDITOR", 1, "pre"}, {"TERM", 1, "ab"}, {"BLOCKED", 0, ""}};
    for (auto &r : rules) {
        app_rule *d = &E.rules[E.rule_count++];
        memset(d, 0, sizeof *d);
        FIELD_SET(d->process, r.process);
        d->allow = r.allow;
        FIELD_SET(d->prefix, r.prefix);
    }
}

} // namespace

TEST_F(TriggerIndexTest, FindAnswersAsTheScanDoes) {
    // Repeated triggers, a prefix and an extension of another, case variants, blanks at the end
    // and the longest length.
    qv_snippet_count();
    fill_to(0);
    for (const char *t : {"a", "ab", "a", "AB", "ab ", "b", "ab", "\xef\xac\x81", "\xc3\xa9", "e"})
        put({t, "", "", ""});
    put({std::string(255, 'x'), "", "", ""});
    expect_find_as_scan("written directly");
}

TEST_F(TriggerIndexTest, FindOverAFullTableWithRepeats) {
    qv_snippet_count();
    fill_to(0);
    for (int i = 0; i < MAX_SNIPPETS; i++) { // the last 1096 repeat earlier ones
        std::string t = "t";
        t += std::to_string(i % 3000);
        FIELD_SET(E.snippets[E.snippet_count++].trigger, t.c_str());
    }
    QV_LOCKED;
    for (int i = 0; i < 3100; i++) {
        std::string t = "t";
        t += std::to_string(i);
        EXPECT_EQ(trigger_find(t.data(), t.size()), i < 3000 ? i : -1) << t;
    }
}

TEST_F(TriggerIndexTest, KeptExactThroughEveryChange) {
    struct Step {
        const char *what;
        bool (*run)();
    } steps[] = {
        {"seeding", [] { return qv_snippet_count() == 3; }},
        {"add", [] { return qv_snippet_add(snippet_json("new").c_str()) == 1; }},
        {"rename by update",
         [] { return qv_snippet_update(">>addr", snippet_json(">>home").c_str()) == 1; }},
        {"update keeping the trigger",
         [] { return qv_snippet_update("new", snippet_json("new").c_str()) == 1; }},
        {"delete of the first", [] { return qv_snippet_delete(">>home") == 1; }},
        {"import replacing and appending",
         [] {
             std::string json = "[";
             json += snippet_json("new") + "," + snippet_json("imp1") + "," + snippet_json("imp2");
             json += "]";
             return qv_snippet_import(json.c_str()) == 2;
         }},
        {"delete in the middle", [] { return qv_snippet_delete("imp1") == 1; }},
        {"store reload",
         [] {
             write_file("snippets.json", "{\"snippets\":[" + snippet_json("s1") + "," +
                                             snippet_json("s2") + "," + snippet_json("s1") + "]}");
             return qv_store_reload() == 1;
         }},
        {"a record appended directly",
         [] {
             FIELD_SET(E.snippets[E.snippet_count++].trigger, "direct");
             return true;
         }},
        {"a trigger rewritten directly, then told",
         [] {
             FIELD_SET(E.snippets[0].trigger, "rewritten");
             qv_snippets_changed();
             return true;
         }},
    };
    for (const Step &s : steps) {
        ASSERT_TRUE(s.run()) << s.what << ": " << qv_last_error();
        expect_find_as_scan(s.what);
        for (int i = 0; i < E.snippet_count; i++) {
            std::string text = std::string("x ") + E.snippets[i].trigger;
            EXPECT_EQ(qv_watch_find(text.c_str(), nullptr), scan_choose(text.c_str(), nullptr))
                << s.what << ": " << text;
        }
    }
}

TEST_F(TriggerIndexTest, MatchChoosesAsTheScanDoes) {
    // Records in an order where a later, longer or shorter trigger also matches, repeats differ
    // only by their apps, and triggers end in blanks (those match only the whole text's start).
    tables_for_match();
    const char *texts[] = {
        "see ab",       "see xab",  "ab",      "ab ",     "ab  \n",  " ab",    "cab",
        "x.ab",         "b",        "x b\t",   "ab \t",   "\t",      " ",      "  ",
        "tab\t",        "q tab",    "pre:x",   "a pre:x", "hi ab c", "ab c",   "c",
        "end:\xc3\xa9", "\xc3\xa9", "see bab", "\n\n",    "ab\r\n",  "x ab c", "zz",
    };
    const char *apps[] = {nullptr, "", "editor", "EDITOR.exe", "term", "mail", "blocked"};
    for (const char *t : texts)
        for (const char *a : apps)
            EXPECT_EQ(qv_watch_find(t, a), scan_choose(t, a))
                << "text '" << t << "' app " << (a ? a : "(null)");
}

// Triggers that match in any letter case are kept by their folded bytes: the exact lookup still
// finds each by its own bytes (capitals included), and a text's end in any case reaches them.
TEST_F(TriggerIndexTest, AnyCaseTriggersAreFoundBothWays) {
    qv_snippet_count();
    fill_to(0);
    const char *triggers[] = {";Sig", ";sig", "MiXed", "tab\t", "x"};
    for (const char *t : triggers) {
        EI.snip_opts[E.snippet_count] = {CASE_PROPAGATE, 0};
        put({t, t, "", "*"});
    }
    EI.snip_opts[E.snippet_count] = {CASE_EXACT, 0};
    put({";SIG", "exact", "", "*"});
    expect_find_as_scan("any-case triggers");
    QV_LOCKED;
    struct Case {
        const char *text;
        int index;
    } cases[] = {{"a ;sig", 0}, {"a ;SIG", 0}, {"a mixed", 2}, {"MIXED", 2},
                 {"TAB\t", 3},  {"y X", 4},    {"yx", -1},     {"a ;si", -1}};
    for (const Case &c : cases)
        EXPECT_EQ(watch_choose(c.text, nullptr), c.index) << c.text;
}
