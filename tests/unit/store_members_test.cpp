// What the store writes is what its load takes whole: every value of every member of both record
// kinds, taken from the member tables themselves, is written, loaded with nothing noted as lost,
// and saved back byte for byte. A member added to a table is covered here without a new case.
#include <string.h>
#include <unistd.h>
#include <yyjson.h>

#include <string>
#include <vector>

#include "core/store_members.h"
#include "platform/platform_ops.h"
#include "support/fixture.h"

namespace {

using StoreMembersTest = EngineTest;

// The values a member can hold that the writer treats differently: empty and non-empty text,
// text at its limit ending in a multi-byte character, both flags, every choice. No lower-case
// letters: process names are held upper-cased.
template <class Ref> std::vector<std::string> text_values(const store_member<Ref> &m) {
    std::string full(m.size - 3, 'X');
    full += "\xc3\xa9"; // size - 1 bytes
    return {"", "A \"Q\" \\ / \n\t\x01 \xe2\x82\xac", full};
}

template <class Ref> std::vector<int> int_values(const store_member<Ref> &m) {
    if (m.type == MEMBER_FLAG || m.type == MEMBER_BOOL) return {0, 1};
    std::vector<int> v;
    for (int i = 0; m.parse(m.name_of(i)) == i; i++)
        v.push_back(i);
    return v;
}

// Sets one member of a record the way a load would have set it.
template <class Ref> void put_text(const store_member<Ref> &m, const Ref &r, const std::string &s) {
    field_set_n((char *)m.at(r), m.size, s.data(), s.size());
}

template <class Ref> void put_int(const store_member<Ref> &m, const Ref &r, int v) {
    *(int32_t *)m.at(r) = v;
}

// The tables as they stand, written, read into a fresh engine, and written again.
void expect_round_trip(const std::string &what) {
    SCOPED_TRACE(what);
    ASSERT_EQ(qv_store_write(), 1) << qv_last_error();
    const std::string first = read_file("snippets.json");
    engine_reset_for_tests();
    qv_set_err_internal("earlier");
    ASSERT_EQ(qv_store_reload(), 1) << qv_last_error();
    EXPECT_STREQ(qv_last_error(), "earlier") << "nothing noted as not loaded";
    EXPECT_EQ(EI.bad_path[0], '\0') << "the next save would keep a copy aside";
    ASSERT_EQ(qv_store_write(), 1) << qv_last_error();
    EXPECT_EQ(read_file("snippets.json"), first) << "saved back byte for byte";
    EXPECT_FALSE(file_exists("snippets.json.bad"));
}

// One record of the kind, with every member at its first value, then each member through its
// values in turn.
template <class Ref>
void each_value(const member_table<Ref> &t, const Ref &r, void (*fresh)(void), const char *kind) {
    for (size_t i = 0; i < t.count; i++) {
        const store_member<Ref> &m = t.rows[i];
        if (m.type == MEMBER_TEXT) {
            for (const std::string &v : text_values(m)) {
                fresh();
                // A record needs its key (trigger, process name) to be kept at all.
                if (v.empty() && i == 0) continue;
                put_text(m, r, v);
                expect_round_trip(std::string(kind) + " " + m.name + " text of " +
                                  std::to_string(v.size()) + " bytes");
            }
        } else {
            for (int v : int_values(m)) {
                fresh();
                put_int(m, r, v);
                expect_round_trip(std::string(kind) + " " + m.name + " = " + std::to_string(v));
            }
        }
    }
}

void fresh_snippet(void) {
    engine_reset_for_tests();
    FIELD_SET(E.store_path, "snippets.json");
    E.snippet_count = 1;
    FIELD_SET(E.snippets[0].trigger, "t");
    E.rule_count = 0;
}

void fresh_rule(void) {
    fresh_snippet();
    E.rule_count = 1;
    memset(&E.rules[0], 0, sizeof E.rules[0]);
    FIELD_SET(E.rules[0].process, "P");
    E.rules[0].allow = 1;
    EI.rule_ins[0] = rule_insert{};
}

} // namespace

TEST_F(StoreMembersTest, EveryMemberValueLoadsWholeAndSavesBackTheSame) {
    each_value(k_snippet_members, snippet_ref{&E.snippets[0], &EI.snip_opts[0]}, fresh_snippet,
               "snippet");
    each_value(k_rule_members, rule_ref{&E.rules[0], &EI.rule_ins[0]}, fresh_rule, "rule");
}

// The settings that the command line sets, through the calls that set them: every later command
// must load the store without a warning, and no save may keep a copy aside.
TEST_F(StoreMembersTest, RulesSetThroughTheCallsLoadWhole) {
    const char *rules[] = {
        R"({"inject":"paste"})",
        R"({"inject":"type"})",
        R"({"paste_keys":"shift+insert"})",
        R"({"allow":0,"prefix":">>","inject":"paste","paste_keys":"ctrl+shift+v"})",
    };
    for (const char *json : rules) {
        engine_reset_for_tests();
        unlink("snippets.json");
        ASSERT_EQ(qv_rule_set("code", json), 1) << json << ": " << qv_last_error();
        ASSERT_EQ(qv_snippet_add(R"({"trigger":":k","text":"v"})"), 1) << qv_last_error();
        expect_round_trip(json);
    }
}

// What an import or a hand edit may hold is told to hosts by name: exactly the members the store
// writes for a record whose every member is set, in their written order.
TEST_F(StoreMembersTest, TheListedMembersAreWhatTheStoreWrites) {
    fresh_rule();
    FIELD_SET(E.snippets[0].folder, "F");
    EI.snip_opts[0] = snippet_opts{CASE_PROPAGATE, 1};
    FIELD_SET(E.rules[0].prefix, ">");
    EI.rule_ins[0] = rule_insert{INJECT_PASTE, PASTE_KEYS_SHIFT_INSERT};
    ASSERT_EQ(qv_store_write(), 1) << qv_last_error();
    yyjson_doc *doc = jparse(read_file("snippets.json").c_str());
    ASSERT_NE(doc, nullptr);
    struct Kind {
        const char *kind, *array;
    } kinds[] = {{"snippet", "snippets"}, {"rule", "rules"}};
    for (const Kind &k : kinds) {
        std::string written = "[";
        yyjson_val *rec = yyjson_arr_get_first(jget(yyjson_doc_get_root(doc), k.array));
        yyjson_obj_iter it;
        yyjson_obj_iter_init(rec, &it);
        while (yyjson_val *key = yyjson_obj_iter_next(&it))
            written +=
                std::string(written.size() > 1 ? "," : "") + "\"" + yyjson_get_str(key) + "\"";
        const char *listed = qv_record_members(k.kind);
        ASSERT_NE(listed, nullptr) << k.kind;
        EXPECT_EQ(std::string(listed), written + "]") << k.kind;
    }
    yyjson_doc_free(doc);
    EXPECT_EQ(qv_record_members("snippets"), nullptr);
    EXPECT_EQ(qv_record_members(nullptr), nullptr);
}

namespace {

// A record with every member at its widest written form: text of control characters (escaped as
// six bytes each), the widest integer, the longest choice name.
template <class Ref> void widest(const member_table<Ref> &t, const Ref &r) {
    for (size_t i = 0; i < t.count; i++) {
        const store_member<Ref> &m = t.rows[i];
        if (m.type == MEMBER_TEXT) {
            put_text(m, r, std::string(m.size - 1, '\x01'));
        } else if (m.type == MEMBER_FLAG) {
            put_int(m, r, INT32_MIN);
        } else if (m.type == MEMBER_BOOL) {
            put_int(m, r, 1); // false is not written at all
        } else {
            int longest = 0;
            for (int v : int_values(m))
                if (strlen(m.name_of(v)) > strlen(m.name_of(longest))) longest = v;
            put_int(m, r, longest);
        }
    }
}

} // namespace

// The load reads every store a save can write: the largest record of each kind stays within
// what the read limit counts for it.
TEST_F(StoreMembersTest, TheReadLimitCoversTheWidestRecords) {
    fresh_snippet();
    E.snippet_count = 0;
    ASSERT_EQ(qv_store_write(), 1);
    const size_t empty = read_file("snippets.json").size();
    fresh_snippet();
    widest(k_snippet_members, snippet_ref{&E.snippets[0], &EI.snip_opts[0]});
    ASSERT_EQ(qv_store_write(), 1) << qv_last_error();
    const size_t snippet = read_file("snippets.json").size() - empty + 1; // with its comma
    fresh_rule();
    E.snippet_count = 0;
    widest(k_rule_members, rule_ref{&E.rules[0], &EI.rule_ins[0]});
    ASSERT_EQ(qv_store_write(), 1) << qv_last_error();
    const size_t rule = read_file("snippets.json").size() - empty + 1;
    EXPECT_LE(snippet, members_written_max(k_snippet_members));
    EXPECT_LE(rule, members_written_max(k_rule_members));
    EXPECT_GE(STORE_READ_LIMIT, empty + MAX_SNIPPETS * snippet + MAX_RULES * rule);
}
