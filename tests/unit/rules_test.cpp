// Setting and listing application rules: the order of the checks, the reading of "allow" and
// "prefix", upper-cased process names, replacement before capacity, the listing's bytes, and
// removal.
#include <stdio.h>

#include <string>
#include <vector>

#include "unit/api_helpers.h"

namespace {

// Drives the rule calls of the API and compares their effect in three places: the table in
// E.rules, the JSON listing and the store file snippets.json. RulesTest starts with one rule,
// FIRST, at index 0, so rules added by a test follow from index 1. Tests of failing calls take a
// copy with rules() and the file's text first, then require both to be equal after each call.
// Settings for insertion live in a second array, EI.rule_ins, whose indices must stay in step with
// E.rules.
struct RuleRow {
    std::string process;
    int allow;
    std::string prefix;
    bool operator==(const RuleRow &) const = default;
};

// Lets GoogleTest print a row when a comparison fails. An empty prefix shows as a blank before the
// brace, as in "{FIRST 0 }".
std::ostream &operator<<(std::ostream &os, const RuleRow &r) {
    return os << "{" << r.process << " " << r.allow << " " << r.prefix << "}";
}

// Copies the live rows into strings of their own, so a result taken before a call can be compared
// with one taken after it. The copy of each char field ends at its first NUL; what lies behind is
// left to rule_slot_clean.
std::vector<RuleRow> rules() {
    std::vector<RuleRow> out;
    for (int i = 0; i < E.rule_count; i++)
        out.push_back({E.rules[i].process, E.rules[i].allow, E.rules[i].prefix});
    return out;
}

// Passes the full width of both fields, since a string comparison would miss the tail of a longer
// former value. The allow flag is not looked at.
bool rule_slot_clean(const app_rule &r) {
    return zero_behind_nul(r.process, sizeof r.process) &&
           zero_behind_nul(r.prefix, sizeof r.prefix);
}

class RulesTest : public EngineTest {
protected:
    // The base set-up must run before the first API call. The rule's values, 0 and ";", both
    // differ from the defaults 1 and "", so a rule that was reset by mistake shows up. A failed
    // ASSERT here keeps the test body from running.
    void SetUp() override {
        EngineTest::SetUp();
        ASSERT_EQ(qv_rule_set("first", R"({"allow":0,"prefix":";"})"), 1);
    }
};

} // namespace

TEST_F(RulesTest, SetFailuresComeInOrderAndChangeNothing) {
    struct Case {
        const char *process, *json, *message;
    } cases[] = {
        {nullptr, "{}", "rule: null process"},
        {nullptr, "", "rule: null process"},
        {"", nullptr, "rule: null process"},
        {"", "[]", "rule: null process"},
        {"app", "", "rule json parse failed"},
        {"app", "{", "rule json parse failed"},
        {"app", R"({"allow":0,})", "rule json parse failed"},
        {"app", R"({} // c)", "rule json parse failed"},
        {"first", "[]", "rule must be a JSON object"},
        {"app", "0", "rule must be a JSON object"},
        {"app", R"("x")", "rule must be a JSON object"},
        {"app", "null", "rule must be a JSON object"},
        {"app", R"({"inject":"typed"})", "rule: inject must be \"type\", \"paste\" or \"auto\""},
        {"app", R"({"inject":1})", "rule: inject must be \"type\", \"paste\" or \"auto\""},
        {"app", R"({"paste_keys":"ctrl+c"})",
         "rule: paste_keys must be \"ctrl+v\", \"ctrl+shift+v\", \"shift+insert\" or \"auto\""},
        // What is not a flag is refused: read as allowing, a mistyped block would let everything
        // through.
        {"first", R"({"allow":"no"})", "rule: allow must be true, false, 0 or 1"},
        {"app", R"({"allow":"off"})", "rule: allow must be true, false, 0 or 1"},
        {"app", R"({"allow":"0 "})", "rule: allow must be true, false, 0 or 1"},
        {"app", R"({"allow":""})", "rule: allow must be true, false, 0 or 1"},
        {"app", R"({"allow":null})", "rule: allow must be true, false, 0 or 1"},
        {"app", R"({"allow":[]})", "rule: allow must be true, false, 0 or 1"},
        {"app", R"({"allow":{}})", "rule: allow must be true, false, 0 or 1"},
        {"app", R"({"allow":1.0})", "rule: allow must be true, false, 0 or 1"},
    };
    const auto before = rules();
    const std::string file = read_file("snippets.json");
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.process ? c.process : "NULL") + " / " +
                     (c.json ? c.json : "NULL"));
        EXPECT_EQ(qv_rule_set(c.process, c.json), 0);
        EXPECT_STREQ(qv_last_error(), c.message);
        EXPECT_EQ(rules(), before);
        EXPECT_EQ(read_file("snippets.json"), file);
    }
}

TEST_F(RulesTest, AllowIsReadAsAFlag) {
    struct Case {
        const char *json;
        int allow;
    } cases[] = {
        {nullptr, 1},
        {"{}", 1},
        {R"({"allow":false})", 0},
        {R"({"allow":true})", 1},
        {R"({"allow":0})", 0},
        {R"({"allow":1})", 1},
        {R"({"allow":7})", 1},
        {R"({"allow":-1})", 1},
        {R"({"allow":18446744073709551615})", 1},
        {R"({"allow":"0"})", 0},
        {R"({"allow":"1"})", 1},
        {R"({"allow":"false"})", 0},
        {R"({"allow":"FaLsE"})", 0},
        {R"({"allow":" \tfalse"})", 0},
        {R"({"allow":"TRUE"})", 1},
        {R"({"Allow":0})", 1},
        {R"({"allow":0,"allow":1})", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.json ? c.json : "NULL");
        // Start from the other value, so that the case must replace it.
        ASSERT_EQ(qv_rule_set("first", c.allow ? R"({"allow":0})" : R"({"allow":1})"), 1);
        ASSERT_EQ(qv_rule_set("first", c.json), 1);
        EXPECT_EQ(rules(), (std::vector<RuleRow>{{"FIRST", c.allow, ""}}));
    }
}

TEST_F(RulesTest, ProcessIsUpperCasedAndMatchedIgnoringCase) {
    // The name comes from the argument alone; the "process" member in the JSON has no effect.
    ASSERT_EQ(qv_rule_set("notepad.exe", R"({"process":"other.exe","prefix":"n"})"), 1);
    EXPECT_EQ(rules()[1], (RuleRow{"NOTEPAD.EXE", 1, "n"}));
    ASSERT_EQ(qv_rule_set("Notepad.EXE", R"({"allow":0})"), 1);
    EXPECT_EQ(rules(), (std::vector<RuleRow>{{"FIRST", 0, ";"}, {"NOTEPAD.EXE", 0, ""}}))
        << "replaced whole, in its place";

    // Only ASCII letters change case, so names in other scripts stay valid UTF-8 and distinct.
    ASSERT_EQ(qv_rule_set("\xc3\xa9"
                          "diteur",
                          nullptr),
              1);
    // The literals are split because a hex escape takes in each hex digit that follows, and the D
    // would otherwise become part of it.
    ASSERT_EQ(qv_rule_set("\xc3\x89"
                          "DITEUR",
                          nullptr),
              1);
    // The two lead bytes pairs, C3 A9 and C3 89, are kept as given while the ASCII rest becomes
    // upper case, so the second set added a rule instead of replacing the first.
    EXPECT_EQ(rules()[2].process, "\xc3\xa9"
                                  "DITEUR");
    EXPECT_EQ(rules()[3].process, "\xc3\x89"
                                  "DITEUR");

    // Long names are cut to the field, before a character that would not fit whole.
    ASSERT_EQ(qv_rule_set(std::string(200, 'p').c_str(), nullptr), 1);
    // Of 200 letters 127 remain, which leaves room for the closing NUL.
    EXPECT_EQ(rules()[4].process, std::string(127, 'P'));
    // 126 letters and a two-byte character make 128 bytes. A plain cut at 127 would keep half of
    // the character, so it is dropped whole and 126 bytes remain.
    ASSERT_EQ(qv_rule_set((std::string(126, 'q') + "\xc3\xa9").c_str(), nullptr), 1);
    EXPECT_EQ(rules()[5].process, std::string(126, 'Q'));
    // Runs over the whole table, not just the used rows, so stray bytes in unused slots are found
    // too.
    for (int i = 0; i < MAX_RULES; i++)
        EXPECT_TRUE(rule_slot_clean(E.rules[i])) << i;
}

// The field keeps 31 bytes. 29 letters and a two-byte character fill it exactly; 30 letters and
// the same character would need 32, so the character goes. A value that is not a string gives an
// empty prefix, even if a later duplicate is a string, and an embedded NUL ends the text.
TEST_F(RulesTest, PrefixIsCutToItsFieldAndMustBeAString) {
    struct Case {
        std::string json, prefix;
    } cases[] = {
        {R"({"prefix":";;"})", ";;"},
        {"{\"prefix\":\"" + std::string(31, 'x') + "\"}", std::string(31, 'x')},
        {"{\"prefix\":\"" + std::string(40, 'y') + "\"}", std::string(31, 'y')},
        {"{\"prefix\":\"" + std::string(30, 'z') + "\xc3\xa9\"}", std::string(30, 'z')},
        {"{\"prefix\":\"" + std::string(29, 'z') + "\xc3\xa9\"}",
         std::string(29, 'z') + "\xc3\xa9"},
        {R"({"prefix":5})", ""},
        {R"({"prefix":null})", ""},
        {R"({"prefix":5,"prefix":"late"})", ""},
        {R"({"prefix":"a\u0000b"})", "a"},
        {"{}", ""}, // setting again without a prefix drops the former one
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.json);
        // The 25-byte prefix gives the next set something to leave behind: after "a" replaces it,
        // the old tail would still be in the field unless it was zeroed.
        ASSERT_EQ(qv_rule_set("first", R"({"prefix":"former prefix, quite long"})"), 1);
        ASSERT_EQ(qv_rule_set("first", c.json.c_str()), 1);
        EXPECT_EQ(rules(), (std::vector<RuleRow>{{"FIRST", 1, c.prefix}}));
        EXPECT_TRUE(rule_slot_clean(E.rules[0]));
    }
}

TEST_F(RulesTest, ExistingRulesAreReplacedOnAFullTable) {
    // Written the way a host may write E: in lower case, which a set still matches.
    for (int i = E.rule_count; i < MAX_RULES; i++) {
        char name[16];
        snprintf(name, sizeof name, "p%d", i);
        FIELD_SET(E.rules[i].process, name);
        E.rules[i].allow = 1;
    }
    // The loop began at index 1, behind FIRST, so each name's number equals its index and P1000 is
    // found at 1000.
    E.rule_count = MAX_RULES;
    ASSERT_EQ(qv_rule_set("P1000", R"({"allow":0})"), 1);
    EXPECT_EQ(E.rule_count, MAX_RULES);
    EXPECT_EQ(rules()[1000], (RuleRow{"P1000", 0, ""}));

    const auto before = rules();
    const std::string file = read_file("snippets.json");
    // An unknown name needs a free slot, so only here does the limit apply; the replacement above
    // passed on the same full table.
    EXPECT_EQ(qv_rule_set("new.exe", nullptr), 0);
    EXPECT_STREQ(qv_last_error(), "rule limit reached");
    EXPECT_EQ(rules(), before);
    EXPECT_EQ(read_file("snippets.json"), file);
}

// A backup's rules restored at once: read whole before any is set, as qv_rule_set reads each,
// saved once.
TEST_F(RulesTest, ImportSetsEveryRuleOrNone) {
    struct Case {
        const char *json, *message;
    } refused[] = {
        {"", "rules import: bad json array"},
        {"{}", "rules import: expected JSON array"},
        {R"([{"process":"a"},7])", "rules import: rule 2: no process name"},
        {R"([{"process":"a"},{"allow":0}])", "rules import: rule 2: no process name"},
        {R"([{"process":"a"},{"process":""}])", "rules import: rule 2: no process name"},
        {R"([{"process":"a","allow":"no"}])",
         "rules import: rule 1: rule: allow must be true, false, 0 or 1"},
        {R"([{"process":"a"},{"process":"b","inject":"typed"}])",
         "rules import: rule 2: rule: inject must be \"type\", \"paste\" or \"auto\""},
    };
    const auto before = rules();
    const std::string file = read_file("snippets.json");
    for (const Case &c : refused) {
        SCOPED_TRACE(c.json);
        int replaced = -1;
        EXPECT_EQ(qv_rules_import(c.json, &replaced), 0);
        EXPECT_EQ(replaced, 0);
        EXPECT_STREQ(qv_last_error(), c.message);
        EXPECT_EQ(rules(), before);
        EXPECT_EQ(read_file("snippets.json"), file);
    }

    int replaced = -1;
    EXPECT_EQ(qv_rules_import(R"([{"process":"First","allow":1,"inject":"paste"},)"
                              R"({"process":"code","prefix":">"},{"process":"CODE","allow":0}])",
                              &replaced),
              1);
    EXPECT_EQ(replaced, 2) << "FIRST, and code set again";
    EXPECT_EQ(rules(), (std::vector<RuleRow>{{"FIRST", 1, ""}, {"CODE", 0, ""}}));
    EXPECT_EQ(EI.rule_ins[0].inject, INJECT_PASTE);
    // Saved: a fresh engine reads the same rules back.
    const std::string listed = qv_rules_json();
    engine_reset_for_tests();
    ASSERT_EQ(qv_store_reload(), 1);
    EXPECT_EQ(std::string(qv_rules_json()), listed);
}

TEST_F(RulesTest, ImportOfMoreNewRulesThanFitChangesNothing) {
    std::string many = "[";
    for (int i = 0; i < MAX_RULES; i++)
        many += std::string(i ? "," : "") + R"({"process":"p)" + std::to_string(i) + R"("})";
    const auto before = rules();
    EXPECT_EQ(qv_rules_import((many + "]").c_str(), nullptr), 0) << "FIRST takes one place";
    EXPECT_STREQ(qv_last_error(), "rule limit reached");
    EXPECT_EQ(rules(), before);
    // Given twice, a process needs one place: the whole table fits.
    EXPECT_EQ(qv_rules_import((many + R"(,{"process":"P0"}])").c_str(), nullptr), 0);
    ASSERT_EQ(qv_rule_remove("first"), 1);
    EXPECT_EQ(qv_rules_import((many + R"(,{"process":"P0"}])").c_str(), nullptr), MAX_RULES);
    EXPECT_EQ(E.rule_count, MAX_RULES);
}

TEST_F(RulesTest, ListingIsExactInOrderAndSaved) {
    // The name holds a quote and a backslash, the prefix a slash, a tab and the control character
    // 1. The listing must escape these except the slash, which stays plain.
    ASSERT_EQ(qv_rule_set("b\"\\", R"({"prefix":"/\t\u0001"})"), 1);
    ASSERT_EQ(qv_rule_set("a.exe", R"({"allow":"false"})"), 1);
    const std::string want = R"([{"process":"FIRST","allow":0,"prefix":";"},)"
                             R"({"process":"B\"\\","allow":1,"prefix":"/\t\u0001"},)"
                             R"({"process":"A.EXE","allow":0,"prefix":""}])";
    const char *listed = qv_rules_json();
    // Compares addresses: a short listing is returned in tl_buf itself. The next line compares the
    // text, because want is a std::string.
    EXPECT_EQ(listed, tl_buf);
    EXPECT_EQ(listed, want);
    // The store keeps the same objects.
    const std::string file = read_file("snippets.json");
    // The 9 is the 8 characters of "rules": with its quotes and colon, plus the closing brace.
    // Taking the tail of the file also shows that the rules come last and no newline follows.
    EXPECT_EQ(file.substr(file.size() - want.size() - 9), "\"rules\":" + want + "}");
}

using RulesListingTest = EngineTest;

// Uses the plain engine fixture, because RulesTest would already have put FIRST in the table.
TEST_F(RulesListingTest, EmptyTableIsAnEmptyArray) {
    EXPECT_STREQ(qv_rules_json(), "[]");
    EXPECT_EQ(E.defaults_loaded, 1);
}

TEST_F(RulesTest, ListingOfAFullTableIsReturnedWhole) {
    E.rule_count = 0;
    for (int i = 0; i < MAX_RULES; i++) {
        app_rule &r = E.rules[i];
        FIELD_SET(r.process, (std::string(120, 'N') + std::to_string(i)).c_str());
        // Each quote takes two bytes once escaped, so a 31-byte prefix becomes 62 in the listing,
        // which helps push the total past QV_RESULT_SIZE.
        FIELD_SET(r.prefix, std::string(31, '"').c_str());
    }
    E.rule_count = MAX_RULES;
    const char *res = qv_rules_json();
    ASSERT_NE(res, nullptr);
    // A listing too long for tl_buf has to come back in other storage instead of being cut.
    EXPECT_NE(res, tl_buf);
    const std::string listed = res;
    EXPECT_GT(listed.size(), (size_t)QV_RESULT_SIZE);
    yyjson_doc *doc = parse_strict(listed);
    ASSERT_NE(doc, nullptr) << "complete JSON";
    yyjson_val *root = yyjson_doc_get_root(doc);
    ASSERT_EQ(yyjson_arr_size(root), (size_t)MAX_RULES);
    // Reads a row from the far end, where a truncated listing would show first.
    EXPECT_STREQ(yyjson_get_str(yyjson_obj_get(yyjson_arr_get(root, 1023), "process")),
                 (std::string(120, 'N') + "1023").c_str());
    // The values read above belong to the document, so it is freed only after the last of them was
    // used.
    yyjson_doc_free(doc);
}

TEST_F(RulesTest, RemoveClosesTheGapAndSaves) {
    ASSERT_EQ(qv_rule_set("second", R"({"prefix":"s"})"), 1);
    ASSERT_EQ(qv_rule_set("third", nullptr), 1);
    ASSERT_EQ(qv_rule_remove("Second"), 1) << qv_last_error(); // matched as set matches it
    EXPECT_EQ(rules(), (std::vector<RuleRow>{{"FIRST", 0, ";"}, {"THIRD", 1, ""}}));
    // THIRD has moved into the slot of SECOND. The name is one letter shorter and the prefix "s"
    // is gone, so an incomplete copy would leave a D or an s behind.
    EXPECT_TRUE(rule_slot_clean(E.rules[1]));
    const app_rule zero{};
    EXPECT_EQ(memcmp(&E.rules[2], &zero, sizeof zero), 0) << "the freed slot is cleared";
    EXPECT_EQ(read_file("snippets.json").find("SECOND"), std::string::npos);
    ASSERT_EQ(qv_rule_remove("third"), 1); // the last one: nothing moves
    EXPECT_EQ(rules(), (std::vector<RuleRow>{{"FIRST", 0, ";"}}));
}

// A name too long for the field is kept cut; the same name, given whole, removes that rule.
TEST_F(RulesTest, RemoveFindsALongNameAsSetKeptIt) {
    for (const std::string &name : {std::string(200, 'p'), std::string(126, 'q') + "\xc3\xa9"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(qv_rule_set(name.c_str(), nullptr), 1) << qv_last_error();
        ASSERT_EQ(E.rule_count, 2);
        EXPECT_EQ(qv_rule_remove(name.c_str()), 1) << qv_last_error();
        EXPECT_EQ(rules(), (std::vector<RuleRow>{{"FIRST", 0, ";"}}));
    }
}

// Names must match in full: neither a shorter nor a longer one finds FIRST. The message repeats
// the name as the caller wrote it, not in upper case.
TEST_F(RulesTest, RemoveFailuresChangeNothing) {
    struct Case {
        const char *process, *message;
    } cases[] = {
        {nullptr, "rule: null process"},
        {"", "rule: null process"},
        {"firs", "no such rule: firs"},
        {"first.exe", "no such rule: first.exe"},
    };
    const auto before = rules();
    const std::string file = read_file("snippets.json");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.process ? c.process : "NULL");
        EXPECT_EQ(qv_rule_remove(c.process), 0);
        EXPECT_STREQ(qv_last_error(), c.message);
        EXPECT_EQ(rules(), before);
        EXPECT_EQ(read_file("snippets.json"), file);
    }
}

// How an application receives expansions is kept beside the rule, listed when not auto, saved
// with the rule and read back; a rule set again without it is auto again.
TEST_F(RulesTest, InsertionSettingsAreListedSavedAndReadBack) {
    ASSERT_EQ(qv_rule_set("term", R"({"allow":1,"inject":"paste","paste_keys":"shift+insert"})"), 1)
        << qv_last_error();
    ASSERT_EQ(qv_rule_set("slow", R"({"allow":1,"inject":"type"})"), 1);
    const std::string listed = R"([{"process":"FIRST","allow":0,"prefix":";"},)"
                               R"({"process":"TERM","allow":1,"prefix":"","inject":"paste",)"
                               R"("paste_keys":"shift+insert"},)"
                               R"({"process":"SLOW","allow":1,"prefix":"","inject":"type"}])";
    EXPECT_EQ(std::string(qv_rules_json()), listed);
    // Wipes the settings in memory, so that the same listing after the reload can only come from
    // the file.
    memset(EI.rule_ins, 0, sizeof EI.rule_ins);
    ASSERT_EQ(qv_store_reload(), 1) << qv_last_error();
    EXPECT_EQ(std::string(qv_rules_json()), listed) << "read back from the store";
    // Removing index 0 must shift both arrays. TERM goes to 0 and SLOW to 1; if only E.rules
    // moved, TERM would be left with the settings of FIRST.
    ASSERT_EQ(qv_rule_remove("first"), 1);
    EXPECT_EQ(EI.rule_ins[0].inject, INJECT_PASTE) << "moves up with its rule";
    EXPECT_EQ(EI.rule_ins[1].inject, INJECT_TYPE);
    EXPECT_EQ(EI.rule_ins[2].inject, INJECT_AUTO) << "the freed slot is cleared";
    ASSERT_EQ(qv_rule_set("term", R"({"allow":1})"), 1);
    EXPECT_EQ(EI.rule_ins[0].inject, INJECT_AUTO);
    EXPECT_EQ(EI.rule_ins[0].paste_keys, PASTE_KEYS_DEFAULT);
}

// What a host following the keys asks before it keeps a key: blocked exactly where a rule names
// the application and does not allow it.
TEST_F(RulesTest, AppBlockedWhereARuleNamesItAndDoesNotAllowIt) {
    ASSERT_EQ(qv_rule_set("term", R"({"allow":1})"), 1);
    const struct {
        const char *app;
        int blocked;
    } cases[] = {{"first", 1},   {"First.exe", 1}, {"term", 0}, {"other", 0},
                 {"firstly", 0}, {"", 0},          {nullptr, 0}};
    for (const auto &c : cases)
        EXPECT_EQ(qv_app_blocked(c.app), c.blocked) << (c.app ? c.app : "(null)");
}
