// Loading the store: strict reading, what a document puts into the tables, the read before first
// use, and keeping an unusable store's bytes before a save replaces them.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yyjson.h>

#include <functional>
#include <string>
#include <vector>

#include "support/fixture.h"

using namespace std::string_literals;

namespace {

using StoreLoadTest = EngineTest;

// Puts the path straight into the engine state instead of going through qv_configure, so the test
// itself decides when the file is read.
void use_store(const std::string &p) {
    FIELD_SET(E.store_path, p.c_str());
}

// Loads content as the store file into the current tables.
int load(const std::string &content) {
    write_file("snippets.json", content);
    use_store("snippets.json");
    // Gives 1 when the root was a usable object, even if some entries were left out, and 0 for an
    // empty or unusable file. The tables are not reset here, so a caller that needs a known start
    // calls engine_reset_for_tests first.
    return store_read_into();
}

// Reads E directly, because a public call such as qv_snippet_count could itself set off the first
// read of the store. Comparing the whole list checks count, order and duplicates at once.
std::vector<std::string> triggers() {
    std::vector<std::string> out;
    for (int i = 0; i < E.snippet_count; i++)
        out.push_back(E.snippets[i].trigger);
    return out;
}

// One string per rule in the form process/allow/prefix, so a rule for VIM with allow 0 and an
// empty prefix becomes "VIM/0/".
std::vector<std::string> rules() {
    std::vector<std::string> out;
    for (int i = 0; i < E.rule_count; i++)
        out.push_back(std::string(E.rules[i].process) + "/" + std::to_string(E.rules[i].allow) +
                      "/" + E.rules[i].prefix);
    return out;
}

// One custom snippet and one rule, so that a load that changes nothing can be told apart.
void preset_tables() {
    FIELD_SET(E.snippets[0].trigger, "old");
    FIELD_SET(E.snippets[0].text, "old text");
    E.snippet_count = 1;
    // The cleared record leaves prefix empty, which is why the tests expect "OLDRULE/1/" for a
    // rule table that was not touched.
    memset(&E.rules[0], 0, sizeof E.rules[0]);
    FIELD_SET(E.rules[0].process, "OLDRULE");
    E.rules[0].allow = 1;
    E.rule_count = 1;
}

// In the order in which seeding puts them into the table, since the tests compare this list with
// triggers() as a whole.
const std::vector<std::string> kSeeds = {">>addr", ">>email", ">>signoff"};
// A store that loads without any loss: each entry has just the members a save writes, and the
// process name is already in the upper case that loading gives it.
const std::string kMine = R"({"snippets":[{"trigger":"mine","text":"t","folder":"","apps":"*"}],)"
                          R"("rules":[{"process":"MINE","allow":0,"prefix":""}]})";

bool contains(const std::string &hay, const std::string &needle) {
    return hay.find(needle) != std::string::npos;
}

// The size check has to come first: for an s shorter than tail, the unsigned subtraction would
// wrap around and compare() would throw.
bool ends_with(const std::string &s, const std::string &tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Gives the elements without the brackets, so that a caller can append more of them. The comma
// goes before each element but the first: snippets_of(2, 5) is {"trigger":"s5"},{"trigger":"s6"}.
std::string snippets_of(int n, int first = 0) {
    std::string s;
    for (int i = first; i < first + n; i++)
        s += std::string(s.empty() ? "" : ",") + R"({"trigger":"s)" + std::to_string(i) + "\"}";
    return s;
}

} // namespace

// The rows go from documents that fail to parse, through valid JSON with the wrong root, to input
// that is accepted or ignored without a message.
TEST_F(StoreLoadTest, OnlyStrictJsonObjectsAreRead) {
    struct Case {
        const char *name;
        std::string content;
        const char *reason; // in the error text; nullptr: no message
    } cases[] = {
        {"byte-order mark", "\xef\xbb\xbf{\"snippets\":[{\"trigger\":\"x\"}]}", "not valid JSON"},
        {"comment", "{\"snippets\":[{\"trigger\":\"x\"}]} // note", "not valid JSON"},
        {"block comment", "{/* c */\"snippets\":[{\"trigger\":\"x\"}]}", "not valid JSON"},
        {"trailing comma", "{\"snippets\":[{\"trigger\":\"x\"},]}", "not valid JSON"},
        {"text after the root", "{\"snippets\":[{\"trigger\":\"x\"}]}x", "not valid JSON"},
        {"second root", "{\"snippets\":[{\"trigger\":\"x\"}]}{}", "not valid JSON"},
        {"invalid UTF-8", "{\"snippets\":[{\"trigger\":\"\xff\"}]}", "not valid JSON"},
        {"NUL byte", std::string("{\"snippets\":[{\"trigger\":\"x\"}]}\0", 29), "not valid JSON"},
        {"single quotes", "{'snippets':[]}", "not valid JSON"},
        {"array root", "[{\"snippets\":[{\"trigger\":\"x\"}]}]", "root is not a JSON object"},
        {"string root", "\"snippets\"", "root is not a JSON object"},
        {"empty object", "{}", nullptr},
        {"empty file", "", nullptr},
    };
    for (const Case &c : cases) {
        engine_reset_for_tests();
        preset_tables();
        // A marker text: if it is still there after the load, the load reported nothing.
        qv_set_err_internal("earlier");
        // The condition groups as (reason or empty content) ? 0 : 1. So "{}" counts as read and
        // gives 1, while the empty file gives 0 although it sets no message.
        EXPECT_EQ(load(c.content), c.reason || c.content.empty() ? 0 : 1) << c.name;
        // The preset entries must survive in each row. A refused document may not clear a table
        // halfway, and "{}" has no member that would replace one.
        EXPECT_EQ(triggers(), std::vector<std::string>{"old"}) << c.name;
        EXPECT_EQ(rules(), std::vector<std::string>{"OLDRULE/1/"}) << c.name;
        if (c.reason)
            EXPECT_TRUE(contains(qv_last_error(), c.reason)) << c.name;
        else
            EXPECT_STREQ(qv_last_error(), "earlier") << c.name;
    }
    // Trailing whitespace after the root is allowed.
    engine_reset_for_tests();
    EXPECT_EQ(load("\n {\"snippets\":[{\"trigger\":\"x\"}]} \r\n\t"), 1);
    EXPECT_EQ(triggers(), std::vector<std::string>{"x"});
}

TEST_F(StoreLoadTest, OnlyAStoreThatWasNotReadSeedsTheExamples) {
    // The examples are for a first run: a store that was read decides the table, even when its
    // "snippets" array is empty or holds nothing valid (that one is kept aside before a save).
    struct Case {
        // "missing" is a marker, not content: for that row no file is written at all.
        const char *content;
        bool seeds;
    } cases[] = {
        {"missing", true},
        {"", true},
        {"[]", true}, // unusable: nothing of it is read
        {"{}", false},
        {R"({"snippets":[],"rules":[]})", false},
        {R"({"snippets":[{"text":"no trigger"}]})", false},
    };
    for (const Case &c : cases) {
        engine_reset_for_tests();
        use_store("snippets.json");
        // Takes away the file of the row before, so that a row sees its own content or no file.
        unlink("snippets.json");
        if (strcmp(c.content, "missing") != 0) write_file("snippets.json", c.content);
        // No tables are preset here. With a preset entry a failed read leaves just that entry, as
        // OnlyStrictJsonObjectsAreRead expects; without one it must end with the three examples.
        store_read_into();
        EXPECT_EQ(triggers(), c.seeds ? kSeeds : std::vector<std::string>{}) << c.content;
    }
}

TEST_F(StoreLoadTest, DeletedExamplesStayDeleted) {
    // Through the public calls, as a host sees it: the defaults seed the table before the read.
    ASSERT_EQ(qv_snippet_count(), 3);
    // The deletes also save. After the third one the file exists with two empty arrays, and that
    // is what tells a later read apart from a first run.
    for (const std::string &t : kSeeds)
        ASSERT_EQ(qv_snippet_delete(t.c_str()), 1) << qv_last_error();
    EXPECT_EQ(read_file("snippets.json"), R"({"snippets":[],"rules":[]})");
    // Drops the state in memory, so the next public call starts as a new process would and has to
    // take its table from the file.
    engine_reset_for_tests();
    EXPECT_EQ(qv_snippet_count(), 0) << "the examples came back";
    EXPECT_EQ(qv_snippet_find(">>addr"), -1);
    qv_seed_snippets(); // a host may still ask for them
    EXPECT_EQ(triggers(), kSeeds);
}

TEST_F(StoreLoadTest, WhatALoadCannotTakeIsKeptBeforeTheSave) {
    std::string many = "{\"snippets\":["s + snippets_of(MAX_SNIPPETS + 3) + "]}";
    std::string long_folder =
        R"({"snippets":[{"trigger":"f","folder":")"s + std::string(128, 'x') + "\"}]}";
    struct Case {
        const char *name;
        std::string doc;
        const char *lost; // what the message says was not loaded
    } cases[] = {
        {"more snippets than the table holds", many, "3 snippets beyond the 4096 the table holds"},
        {"every entry invalid",
         R"({"snippets":[{"trigger":")"s + std::string(300, 't') + R"("},{"text":"x"}]})",
         "snippet 1 'tttttttttttttttttttttttt': trigger too long (max 255), "
         "snippet 2: snippet missing 'trigger'"},
        {"a field that would be cut", long_folder, "snippet 1: 'folder' is too long"},
        {"a field of another type", R"({"snippets":[{"trigger":"n","text":123}]})",
         "snippet 1: 'text' is not a string"},
        {"a NUL inside a trigger", R"({"snippets":[{"trigger":"a\u0000b"}]})",
         "snippet 1: 'trigger' holds a NUL byte"},
        {"a member of an entry", R"({"snippets":[{"trigger":"w","colour":true}]})",
         "snippet 1: member 'colour'"},
        {"an option not known", R"({"snippets":[{"trigger":"c","case":"upper"}]})",
         "snippet 1 'c': snippet 'case' must be \"exact\" or \"propagate\""},
        {"an option of another type", R"({"snippets":[{"trigger":"w","word":"yes"}]})",
         "snippet 1 'w': snippet 'word' must be true or false"},
        {"a rule without a process", R"({"rules":[{"process":"a"},{"allow":0}]})",
         "rule 2: no process name"},
        {"a root member", R"({"version":2,"snippets":[]})", "member 'version'"},
        {"a rule setting not known", R"({"rules":[{"process":"code","inject":"typed"}]})",
         "rule 1: 'inject' is not a known setting"},
        {"a member given twice", R"({"snippets":[{"trigger":"a","text":"1","text":"2"}]})",
         "snippet 1: 'text' is given twice"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        engine_reset_for_tests();
        unlink("snippets.json.bad");
        qv_set_err_internal("earlier");
        ASSERT_EQ(load(c.doc), 1);
        EXPECT_EQ(std::string(qv_last_error()),
                  std::string("not loaded from the store: ") + c.lost +
                      "; the file will be kept as snippets.json.bad before the next save");
        ASSERT_EQ(qv_store_write(), 1) << qv_last_error();
        EXPECT_EQ(read_file("snippets.json.bad"), c.doc) << "the former file, byte for byte";
        EXPECT_TRUE(contains(qv_last_error(), "its former contents are kept as snippets.json.bad"))
            << qv_last_error();
        // Kept once: the store now holds what the table holds.
        unlink("snippets.json.bad");
        ASSERT_EQ(qv_store_write(), 1);
        EXPECT_FALSE(file_exists("snippets.json.bad"));
    }
    // A store read whole is saved without a copy.
    engine_reset_for_tests();
    qv_set_err_internal("earlier");
    ASSERT_EQ(load(kMine), 1);
    EXPECT_STREQ(qv_last_error(), "earlier");
    ASSERT_EQ(qv_store_write(), 1);
    EXPECT_FALSE(file_exists("snippets.json.bad"));
}

// A hand-edited "allow" that is not a flag must not turn a block rule into an allow: the rule
// blocks, the load says so, and the file is kept before the next save.
TEST_F(StoreLoadTest, AllowThatIsNotAFlagBlocksAndIsKept) {
    const char *values[] = {R"("no")", R"("off")", "null", "[]", "{}", R"("")", "1.0", R"("0 ")"};
    for (const char *v : values) {
        SCOPED_TRACE(v);
        engine_reset_for_tests();
        unlink("snippets.json.bad");
        const std::string doc =
            R"({"snippets":[],"rules":[{"process":"KEEPASSXC","allow":)"s + v + "}]}";
        ASSERT_EQ(load(doc), 1);
        ASSERT_EQ(E.rule_count, 1);
        EXPECT_EQ(E.rules[0].allow, 0);
        EXPECT_TRUE(contains(qv_last_error(), "not loaded from the store: rule 1: 'allow' is not "
                                              "true, false, 0 or 1;"))
            << qv_last_error();
        ASSERT_EQ(qv_store_write(), 1) << qv_last_error();
        EXPECT_EQ(read_file("snippets.json.bad"), doc);
        EXPECT_EQ(read_file("snippets.json"),
                  R"({"snippets":[],"rules":[{"process":"KEEPASSXC","allow":0,"prefix":""}]})");
    }
}

TEST_F(StoreLoadTest, DocumentMembersFillTheTables) {
    // Longer than the 127 bytes a process name can have; the last row expects it cut to that
    // length and in upper case.
    std::string long_proc(200, 'p');
    // A member that is absent or not an array leaves its table as preset, which shows as "old" or
    // "OLDRULE/1/". An array replaces the table, even when it is empty or holds nothing valid. Of
    // two members with the same name the first one counts, and the second is only reported.
    struct Case {
        const char *name;
        std::string doc;
        std::vector<std::string> snippets, rules;
        const char *lost; // what the message says was not loaded; nullptr: no message
    } cases[] = {
        {"snippets as object, rules still read",
         R"({"snippets":{"trigger":"x"},"rules":[{"process":"a"}]})",
         {"old"},
         {"A/1/"},
         "'snippets' that is not an array"},
        {"first snippets member decides",
         R"({"snippets":1,"snippets":[{"trigger":"x"}]})",
         {"old"},
         {"OLDRULE/1/"},
         "'snippets' that is not an array, a second 'snippets'"},
        {"rules looked up from the start",
         R"({"rules":[{"process":"r1"}],"snippets":[{"trigger":"s"}],"rules":[]})",
         {"s"},
         {"R1/1/"},
         "a second 'rules'"},
        {"duplicates kept in file order, invalid skipped",
         R"({"snippets":[{"trigger":"a"},7,{"trigger":"a","text":"2"},{"nope":1}]})",
         {"a", "a"},
         {"OLDRULE/1/"},
         "snippet 2: snippet must be a JSON object, snippet 4: snippet missing 'trigger'"},
        {"all snippets invalid: the table is empty",
         R"({"snippets":[{"trigger":""},5],"rules":[]})",
         {},
         {},
         "snippet 1: snippet missing 'trigger', snippet 2: snippet must be a JSON object"},
        {"other members noted, an empty array empties the table",
         R"({"version":3,"snippets":[],"x":{"rules":[]}})",
         {},
         {"OLDRULE/1/"},
         "member 'version', member 'x'"},
        {"rule coercions",
         R"({"rules":[{"process":"code"},{"process":"Vim","allow":0},)"
         R"({"process":"x","allow":"false","prefix":";","other":1},{"allow":0},{"process":""},)"
         R"({"process":5},"str",[1],null,{"process":"p","prefix":7},{"process":"a","allow":1.0},)"
         R"({"process":"stra\u00dfe-\u00e9"},{"process":"dup"},{"process":"DUP","allow":false},)"
         R"({"process":"q","prefix":"0123456789012345678901234567890123"},)"
         R"({"process":")" +
             long_proc + R"("}]})",
         {"old"},
         {"CODE/1/", "VIM/0/", "X/0/;", "P/1/", "A/0/",
          "STRA\xc3\x9f"
          "E-\xc3\xa9/1/",
          "DUP/1/", "DUP/0/", "Q/1/0123456789012345678901234567890", std::string(127, 'P') + "/1/"},
         "rule 3: member 'other', rule 4: no process name"},
    };
    for (const Case &c : cases) {
        engine_reset_for_tests();
        preset_tables();
        qv_set_err_internal("earlier");
        // Each row has an object as root, so each load counts as read whatever its members hold.
        EXPECT_EQ(load(c.doc), 1) << c.name;
        EXPECT_EQ(triggers(), c.snippets) << c.name;
        EXPECT_EQ(rules(), c.rules) << c.name;
        // A substring check, so a row may list just the first losses. The rule row stops at rule
        // 4, although the elements 5 to 9 of its array are left out of the table as well.
        if (c.lost)
            EXPECT_TRUE(
                contains(qv_last_error(), std::string("not loaded from the store: ") + c.lost))
                << c.name << ": " << qv_last_error();
        else
            EXPECT_STREQ(qv_last_error(), "earlier") << c.name;
    }
}

TEST_F(StoreLoadTest, TablesStopAtTheirCapacity) {
    // The elements after the 4096th accepted one are not looked at (their error never appears),
    // only counted.
    std::string doc = "{\"snippets\":["s + snippets_of(5000) + ",{}],\"rules\":[";
    // 1500 rules against room for 1024 leave 476 to be counted as lost.
    for (int i = 0; i < 1500; i++)
        doc += std::string(i ? "," : "") + R"({"process":"p)" + std::to_string(i) + "\"}";
    doc += "]}";
    qv_set_err_internal("earlier");
    ASSERT_EQ(load(doc), 1);
    EXPECT_EQ(E.snippet_count, MAX_SNIPPETS);
    // Numbering starts at s0, so the last slot holds s4095: the table is filled from the front and
    // later entries do not push out earlier ones.
    EXPECT_STREQ(E.snippets[MAX_SNIPPETS - 1].trigger, "s4095");
    EXPECT_EQ(E.rule_count, MAX_RULES);
    EXPECT_STREQ(E.rules[MAX_RULES - 1].process, "P1023");
    // The expected text runs from the start of the list to its closing semicolon, so it also
    // proves that nothing else, such as the missing trigger of {}, is reported.
    EXPECT_TRUE(contains(qv_last_error(),
                         "not loaded from the store: 905 snippets beyond the 4096 the table "
                         "holds, 476 rules beyond the 1024 the table holds;"))
        << qv_last_error();
}

TEST_F(StoreLoadTest, SavedTablesLoadBackTheSame) {
    // Values that are easily damaged on the way: control characters and quotes that need escapes,
    // two-byte and four-byte UTF-8, empty fields, and one trigger used twice with different apps.
    struct Row {
        const char *trigger, *text, *folder, *apps;
    } rows[] = {
        {">>a", "line1\nline2\ttab \"q\" \\ / \x01\x1f", "F", "*"},
        {"caf\xc3\xa9", "\xf0\x9f\x98\x80 {date} {clipboard}", "", ""},
        {"dup", "1", "x", "code,vim"},
        {"dup", "2", "y", "firefox"},
    };
    // A small store, and one of several MiB whose texts are mostly escapes: the reader takes
    // large files into other memory, and both are parsed in place.
    std::string escaped;
    // Each round adds 6 bytes that take 14 in the file: two each for the quote, the backslash and
    // the newline, six for \x01 and two for the unescaped character. One text is thus 54000 bytes
    // in memory and 126000 on disk, and 60 of them make about 7.5 million bytes.
    for (int i = 0; i < 9000; i++)
        escaped += "\"\\\n\x01\xc3\xa9";
    for (int fillers : {0, 60}) {
        SCOPED_TRACE(fillers);
        engine_reset_for_tests();
        // Has to come before the rows are filled in, because the defaults put the three examples
        // into the same first slots.
        qv_load_defaults();
        for (int i = 0; i < 4 + fillers; i++) {
            const Row r = i < 4 ? rows[i] : Row{"", escaped.c_str(), "", "*"};
            std::string trigger = i < 4 ? r.trigger : "fill" + std::to_string(i);
            FIELD_SET(E.snippets[i].trigger, trigger.c_str());
            FIELD_SET(E.snippets[i].text, r.text);
            FIELD_SET(E.snippets[i].folder, r.folder);
            FIELD_SET(E.snippets[i].apps, r.apps);
        }
        E.snippet_count = 4 + fillers;
        const char *procs[] = {"CODE", "VIM", "\xc3\xa9"};
        for (int i = 0; i < 3; i++) {
            // The records are compared with memcmp further down, bytes after the end of each
            // string included, so nothing of an earlier rule may remain in the slot.
            memset(&E.rules[i], 0, sizeof E.rules[i]);
            FIELD_SET(E.rules[i].process, procs[i]);
            // Gives 0, 1, 0, so the middle rule alone has allow set, and it alone has a prefix.
            E.rules[i].allow = i % 2;
            FIELD_SET(E.rules[i].prefix, i == 1 ? ";" : "");
        }
        E.rule_count = 3;
        use_store("snippets.json");
        ASSERT_EQ(qv_store_write(), 1);
        // Copies are needed because the reset below discards the tables they are compared with.
        std::vector<snippet_rec> saved(E.snippets, E.snippets + E.snippet_count);
        std::vector<app_rule> saved_rules(E.rules, E.rules + 3);

        engine_reset_for_tests();
        // The reset also dropped the store path. The first public call applies the defaults, whose
        // path is snippets.json again, and then reads the file just saved.
        ASSERT_EQ(qv_snippet_count(), 4 + fillers) << "read in a fresh state";
        ASSERT_EQ(E.rule_count, 3);
        // Compares whole records, so the unused bytes behind each string must match too, not just
        // the visible text.
        for (int i = 0; i < 4 + fillers; i++)
            EXPECT_EQ(memcmp(&E.snippets[i], &saved[i], sizeof saved[i]), 0) << i;
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(memcmp(&E.rules[i], &saved_rules[i], sizeof saved_rules[i]), 0) << i;
    }
}

TEST_F(StoreLoadTest, StoresLargerThanSixteenMiBReadBackWhole) {
    // 300 texts of 60000 bytes are 18000000 bytes, already more than the 16777216 of 16 MiB before
    // names and punctuation are added. The letter x needs no escape, so the file does not grow
    // beyond that by much.
    std::string text(60000, 'x');
    for (int i = 0; i < 300; i++) {
        char trigger[16];
        snprintf(trigger, sizeof trigger, "t%d", i);
        FIELD_SET(E.snippets[i].trigger, trigger);
        // A first letter that changes with the index shows whether a record got the text of
        // another one. Record 299 must start with 'n', as 299 % 26 is 13.
        text[0] = (char)('a' + i % 26);
        FIELD_SET(E.snippets[i].text, text.c_str());
    }
    E.snippet_count = 300;
    use_store("snippets.json");
    ASSERT_EQ(qv_store_write(), 1);
    struct stat st;
    ASSERT_EQ(stat("snippets.json", &st), 0);
    // Guards the test itself: with a smaller file the read below would prove nothing about large
    // stores.
    ASSERT_GT(st.st_size, 16777216);

    engine_reset_for_tests();
    ASSERT_EQ(qv_snippet_count(), 300);
    EXPECT_STREQ(E.snippets[299].trigger, "t299");
    EXPECT_EQ(strlen(E.snippets[299].text), 60000u);
    EXPECT_EQ(E.snippets[299].text[0], 'a' + 299 % 26);
}

TEST_F(StoreLoadTest, ReadLimitCoversTheLargestStoreASaveWrites) {
    // Every field full of control characters (six bytes each written) and the widest allow value:
    // a full table of such records must stay within the limit.
    use_store("snippets.json");
    ASSERT_EQ(qv_store_write(), 1);
    // The size of the frame around the two empty arrays. Subtracting it from the later sizes
    // leaves the bytes of a single record.
    size_t empty = read_file("snippets.json").size();
    // One string serves all fields, each of which takes as much of it as fits.
    std::string ctl(65535, '\x01');
    FIELD_SET(E.snippets[0].trigger, ctl.c_str());
    FIELD_SET(E.snippets[0].text, ctl.c_str());
    FIELD_SET(E.snippets[0].folder, ctl.c_str());
    FIELD_SET(E.snippets[0].apps, ctl.c_str());
    E.snippet_count = 1;
    ASSERT_EQ(qv_store_write(), 1);
    size_t one_snippet = read_file("snippets.json").size() - empty + 1; // with its comma
    // Without this the snippet would still be in the file and would be counted as part of the
    // rule's size.
    E.snippet_count = 0;
    FIELD_SET(E.rules[0].process, ctl.c_str());
    FIELD_SET(E.rules[0].prefix, ctl.c_str());
    // Written as -2147483648, which at 11 characters is the longest form a 32-bit integer can
    // have.
    E.rules[0].allow = INT32_MIN;
    E.rule_count = 1;
    ASSERT_EQ(qv_store_write(), 1);
    size_t one_rule = read_file("snippets.json").size() - empty + 1;
    // An upper bound: a comma is counted for each record, though the last one in an array has
    // none. If a field or a table grows, this fails unless the limit grows with it.
    EXPECT_GE(STORE_READ_LIMIT, empty + MAX_SNIPPETS * one_snippet + MAX_RULES * one_rule);
}

TEST_F(StoreLoadTest, FileOverTheLimitIsNotReadButKept) {
    preset_tables();
    use_store("snippets.json");
    int fd = open("snippets.json", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, (off_t)STORE_READ_LIMIT + 1), 0) << "sparse: takes no space";
    close(fd);
    // The refusal leaves the preset entry in place, as for any other store that cannot be used.
    EXPECT_EQ(store_read_into(), 0);
    EXPECT_EQ(triggers(), std::vector<std::string>{"old"});
    EXPECT_TRUE(contains(qv_last_error(), "larger than")) << qv_last_error();
    ASSERT_EQ(qv_store_write(), 1);
    struct stat st;
    ASSERT_EQ(stat("snippets.json.bad", &st), 0);
    // The same size, one byte over the limit, shows that the whole file was kept and not just the
    // part a read would accept.
    EXPECT_EQ((size_t)st.st_size, STORE_READ_LIMIT + 1);
    EXPECT_TRUE(contains(qv_last_error(), "snippets.json.bad")) << qv_last_error();
}

TEST_F(StoreLoadTest, FirstUseReadsTheStore) {
    // Every entry point that applies the defaults reads the store right after them.
    using Call = std::function<void()>;
    struct Case {
        const char *name;
        Call call;
    } cases[] = {
        {"count", [] { qv_snippet_count(); }},
        {"field", [] { qv_snippet_field(0, "trigger"); }},
        {"expand", [] { qv_expand("nothing"); }},
        {"watch_find", [] { qv_watch_find("x", "app"); }},
        {"watch_text", [] { qv_watch_text("x", "app"); }},
        {"typed_find", [] { qv_typed_find("x", "app", nullptr); }},
        {"typed_expand", [] { qv_typed_expand("x", "app"); }},
        {"snippet_json", [] { qv_snippet_json("mine"); }},
        {"snippets_json", [] { qv_snippets_json(); }},
        {"rules_json", [] { qv_rules_json(); }},
        {"add", [] { qv_snippet_add(R"({"trigger":"new"})"); }},
        {"update", [] { qv_snippet_update("nothing", R"({"trigger":"new"})"); }},
        {"delete", [] { qv_snippet_delete("nothing"); }},
        {"import", [] { qv_snippet_import(R"([{"trigger":"new"}])"); }},
        {"rule_set", [] { qv_rule_set("other", "{}"); }},
        {"reload", [] { qv_store_reload(); }},
        {"configure", [] { qv_configure(nullptr); }},
        {"start",
         [] {
             qv_start(nullptr);
             qv_stop();
         }},
    };
    for (const Case &c : cases) {
        engine_reset_for_tests();
        write_file("snippets.json", kMine);
        c.call();
        EXPECT_EQ(qv_snippet_find("mine"), 0) << c.name;
        EXPECT_EQ(qv_snippet_find(">>addr"), -1) << c.name;
        ASSERT_GE(E.rule_count, 1) << c.name;
        EXPECT_STREQ(E.rules[0].process, "MINE") << c.name;
    }
}

TEST_F(StoreLoadTest, FirstAddKeepsTheStoredSnippets) {
    write_file("snippets.json", kMine);
    // An add also saves. If the store were not read before it, the save would replace the stored
    // snippet and rule with the examples and the new entry.
    ASSERT_EQ(qv_snippet_add(R"({"trigger":"new"})"), 1) << qv_last_error();
    std::string saved = read_file("snippets.json");
    EXPECT_TRUE(contains(saved, "\"mine\"")) << saved;
    EXPECT_TRUE(contains(saved, "\"MINE\"")) << saved;
    EXPECT_FALSE(contains(saved, ">>addr")) << saved;
}

TEST_F(StoreLoadTest, StoreIsReadOncePerPath) {
    write_file("snippets.json", kMine);
    qv_load_defaults();
    EXPECT_EQ(triggers(), kSeeds) << "applying the defaults reads no file";
    EXPECT_EQ(E.rule_count, 0);

    // The first call that needs the table reads the file, and its single snippet takes the place
    // of the three examples.
    EXPECT_EQ(qv_snippet_count(), 1);
    // The file is changed behind the engine's back. Neither another count nor a configure that
    // names the same path picks this up; qv_store_reload is the call that reads it again.
    write_file("snippets.json", R"({"snippets":[{"trigger":"changed"}]})");
    qv_snippet_count();
    ASSERT_EQ(qv_configure(R"({"store":"snippets.json"})"), 1);
    EXPECT_EQ(triggers(), std::vector<std::string>{"mine"}) << "the read path is not read again";
}

TEST_F(StoreLoadTest, FirstConfigureNamingAnotherStoreReadsOnlyThatOne) {
    // The default store's rule would remain if it were read first: the other store has none.
    write_file("snippets.json", kMine);
    write_file("other.json", R"({"snippets":[{"trigger":"other"}]})");
    ASSERT_EQ(qv_configure(R"({"store":"other.json"})"), 1);
    EXPECT_EQ(triggers(), std::vector<std::string>{"other"});
    // A store without a "rules" member leaves the rule table as it is, so a MINE rule from the
    // default store would still be here.
    EXPECT_EQ(E.rule_count, 0);
    EXPECT_EQ(qv_snippet_count(), 1) << "nothing more is read on later calls";
}

TEST_F(StoreLoadTest, NoStoreFileMeansTheThreeSeeds) {
    EXPECT_EQ(qv_snippet_count(), 3);
    EXPECT_EQ(triggers(), kSeeds);
    EXPECT_EQ(E.rule_count, 0);
    // Reading creates nothing, so a host that only looks leaves no file behind.
    EXPECT_FALSE(file_exists("snippets.json"));
}

TEST_F(StoreLoadTest, UnusableStoreIsKeptBesideBeforeASave) {
    struct Case {
        const char *name;
        std::string bytes;
    } cases[] = {
        {"trailing comma", R"({"snippets":[{"trigger":"lost"},],"rules":[]})"},
        {"array root", R"([{"snippets":[{"trigger":"lost"}]}])"},
        {"byte-order mark", "\xef\xbb\xbf{\"snippets\":[{\"trigger\":\"lost\"}]}"},
    };
    for (const Case &c : cases) {
        engine_reset_for_tests();
        // Frees the name again, so that each row's copy is expected under the same one.
        unlink("snippets.json.bad");
        write_file("snippets.json", c.bytes);
        // The examples stand in for the unusable store; its "lost" snippet must not get through.
        EXPECT_EQ(qv_snippet_count(), 3) << c.name;
        EXPECT_TRUE(contains(qv_last_error(), "snippets.json.bad"))
            << c.name << ": " << qv_last_error();
        EXPECT_FALSE(file_exists("snippets.json.bad")) << c.name << ": reading keeps nothing yet";
        // This add is the first save after the failed read, so it is the point at which the old
        // bytes have to be put aside.
        ASSERT_EQ(qv_snippet_add(R"({"trigger":"new"})"), 1) << c.name << ": " << qv_last_error();
        EXPECT_EQ(read_file("snippets.json.bad"), c.bytes) << c.name;
        EXPECT_TRUE(ends_with(qv_last_error(), "former contents are kept as snippets.json.bad"))
            << qv_last_error();
        EXPECT_TRUE(contains(read_file("snippets.json"), "\"new\"")) << c.name;
        // By now the store is the engine's own output, so a second save has nothing more to keep.
        ASSERT_EQ(qv_snippet_add(R"({"trigger":"newer"})"), 1);
        EXPECT_EQ(read_file("snippets.json.bad"), c.bytes) << c.name << ": kept only once";
        EXPECT_FALSE(file_exists("snippets.json.bad.1")) << c.name;
    }

    // A second unusable store later never overwrites the first kept copy.
    engine_reset_for_tests();
    // The comment inside the object is enough to make the document unusable under strict reading.
    std::string second = R"({"snippets":[{"trigger":"second"}] /* note */})";
    write_file("snippets.json", second);
    ASSERT_EQ(qv_snippet_add(R"({"trigger":"new"})"), 1) << qv_last_error();
    // The loop clears the copy before each row but not after the last, so the bytes of the third
    // row are still here and occupy the first name.
    EXPECT_EQ(read_file("snippets.json.bad"), cases[2].bytes);
    EXPECT_EQ(read_file("snippets.json.bad.1"), second);
    EXPECT_TRUE(ends_with(qv_last_error(), "kept as snippets.json.bad.1")) << qv_last_error();
}

TEST_F(StoreLoadTest, AStoreRepairedBeforeTheSaveIsNotKept) {
    write_file("snippets.json", "{,}");
    // The first read finds the file unusable, which would make the next save keep a copy of it.
    qv_snippet_count();
    write_file("snippets.json", kMine);
    // A successful reload ends that: everything in the file is now in the tables, so the save may
    // replace it without a copy.
    ASSERT_EQ(qv_store_reload(), 1);
    EXPECT_EQ(triggers(), std::vector<std::string>{"mine"});
    ASSERT_EQ(qv_snippet_add(R"({"trigger":"new"})"), 1);
    EXPECT_FALSE(file_exists("snippets.json.bad"));
}

TEST_F(StoreLoadTest, PathsWithoutAFileSaveWithTheirOwnFailure) {
    // Nothing there to keep: the save reports what stops it, not a failed keep.
    struct Case {
        const char *name;
        const char *store;
        void (*setup)();
        // The saves get to different points. With a directory the lock beside it can be taken and
        // only the replacement fails; with a regular file as parent not even the lock file can be
        // created.
        const char *message;
    } cases[] = {
        {"a directory", "d.json", [] { mkdir("d.json", 0755); },
         "cannot replace d.json: Is a directory"},
        {"parent is a regular file", "file/s.json", [] { write_file("file", "plain"); },
         "cannot lock file/s.json.lock: Not a directory"},
    };
    for (const Case &c : cases) {
        engine_reset_for_tests();
        c.setup();
        // Configure accepts the path although nothing can be read there; the trouble shows only
        // when something is to be saved.
        ASSERT_EQ(qv_configure((std::string(R"({"store":")") + c.store + "\"}").c_str()), 1);
        EXPECT_EQ(triggers(), kSeeds) << c.name;
        // No copy may be promised, as there is no file whose bytes could be lost.
        EXPECT_FALSE(contains(qv_last_error(), ".bad")) << c.name << ": " << qv_last_error();
        EXPECT_EQ(qv_snippet_add(R"({"trigger":"new"})"), 0) << c.name;
        EXPECT_STREQ(qv_last_error(), c.message) << c.name;
        EXPECT_EQ(temp_files_beside(c.store), 0) << c.name;
        EXPECT_FALSE(file_exists(std::string(c.store) + ".bad")) << c.name;
    }
}

TEST_F(StoreLoadTest, APipeAtTheStorePathIsNotWaitedOn) {
    ASSERT_EQ(mkfifo("snippets.json", 0644), 0);
    alarm(20); // a reader blocked in open() would hang here: end the run instead
    EXPECT_EQ(qv_snippet_count(), 3);
    // Cancels the timer, which would otherwise end the whole test program later on.
    alarm(0);
    EXPECT_TRUE(contains(qv_last_error(), "not a regular file")) << qv_last_error();
    ASSERT_EQ(qv_snippet_add(R"({"trigger":"new"})"), 1) << qv_last_error();
    // The save has put a regular file in place of the pipe, so this read finds its text.
    EXPECT_TRUE(contains(read_file("snippets.json"), "\"new\""));
    EXPECT_FALSE(file_exists("snippets.json.bad"));
}

TEST_F(StoreLoadTest, ReloadReportsWhatItFound) {
    // Uses up the read on first use, so that the calls below test the reload alone.
    qv_snippet_count();
    // Having no file is an error for a reload, as the caller asked for that file; on first use it
    // simply means the examples.
    EXPECT_EQ(qv_store_reload(), 0);
    EXPECT_STREQ(qv_last_error(), "cannot read store snippets.json");
    write_file("snippets.json", kMine);
    EXPECT_EQ(qv_store_reload(), 1);
    EXPECT_EQ(triggers(), std::vector<std::string>{"mine"});
    write_file("snippets.json", "{\"snippets\":[}");
    EXPECT_EQ(qv_store_reload(), 0);
    EXPECT_TRUE(contains(qv_last_error(), "not valid JSON")) << qv_last_error();
    // A failed reload keeps the table of the last good read rather than emptying it or going back
    // to the examples.
    EXPECT_EQ(triggers(), std::vector<std::string>{"mine"});
}

TEST_F(StoreLoadTest, KeptCopyNeverReplacesAnythingAtItsName) {
    // A dangling link is something there too: it is passed over, not taken for a free name.
    ASSERT_EQ(symlink("nowhere", "snippets.json.bad"), 0);
    write_file("snippets.json", "{,}");
    ASSERT_EQ(qv_snippet_add(R"({"trigger":"new"})"), 1) << qv_last_error();
    // The link's name counts as taken, so the copy gets the first numbered one.
    EXPECT_EQ(read_file("snippets.json.bad.1"), "{,}");
    // readlink adds no terminator. The zeroed buffer and the size reduced by one make sure that
    // the string ends.
    char target[32] = "";
    EXPECT_GT(readlink("snippets.json.bad", target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "nowhere");
}
