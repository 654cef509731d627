// The snippet object gate: which objects enter, what the record holds, and what a rejection leaves.
#include <string.h>
#include <yyjson.h>

#include <memory>
#include <string>

#include "support/fixture.h"

using namespace std::string_literals;

namespace {

using SnippetParseTest = EngineTest;

// Owns the parsed document. Values from root() point into it, so the Doc must outlive them. Text
// that does not parse leaves doc null, for which root() gives null and freeing does nothing.
struct Doc {
    yyjson_doc *doc;
    explicit Doc(const std::string &json) : doc(yyjson_read(json.data(), json.size(), 0)) {}
    ~Doc() { yyjson_doc_free(doc); }
    yyjson_val *root() const { return yyjson_doc_get_root(doc); }
};

// Does no escaping: the value must already be fit to stand between JSON quotes.
std::string member(const char *key, const std::string &value) {
    return std::string("\"") + key + "\":\"" + value + "\"";
}

// A record holding short text with garbage behind its NULs, as a reused record may.
std::unique_ptr<snippet_rec> dirty_record() {
    auto rec = std::make_unique<snippet_rec>();
    // Fills the padding too, so two records made here are equal byte for byte and memcmp can show
    // whether one was touched.
    memset(rec.get(), 0xAB, sizeof *rec);
    rec->trigger[1] = rec->text[1] = rec->folder[1] = rec->apps[1] = '\0';
    return rec;
}

// Every byte behind the field's NUL is zero.
bool zero_tail(const char *field, size_t size) {
    // Bounded by size, so a field without a NUL is not read past its end; n then equals size and
    // the last line returns false.
    size_t n = strnlen(field, size);
    for (size_t i = n; i < size; i++)
        if (field[i]) return false;
    return n < size;
}

} // namespace

TEST_F(SnippetParseTest, RejectionsInOrderLeaveTheRecordUnchanged) {
    std::string t255(255, 't'), t256(256, 't'), x65535(65535, 'x'), x65536(65536, 'x');
    struct Case {
        std::string json; // "" means a NULL value
        const char *message;
    } cases[] = {
        {"", "snippet must be a JSON object"},
        {R"([{"trigger":"a"}])", "snippet must be a JSON object"},
        {R"("a")", "snippet must be a JSON object"},
        {"7", "snippet must be a JSON object"},
        {"null", "snippet must be a JSON object"},
        {"{}", "snippet missing 'trigger'"},
        {R"({"trigger":""})", "snippet missing 'trigger'"},
        {R"({"trigger":5})", "snippet missing 'trigger'"},
        {R"({"trigger":null,"text":"x"})", "snippet missing 'trigger'"},
        {R"({"Trigger":"a"})", "snippet missing 'trigger'"},
        {R"({"trigger":5,"trigger":"a"})", "snippet missing 'trigger'"},
        {R"({"trigger":"\u0000a"})", "snippet missing 'trigger'"},
        {"{"s + member("trigger", t256) + "}", "trigger too long (max 255)"},
        {"{"s + member("trigger", t256) + "," + member("text", x65536) + "}",
         "trigger too long (max 255)"},
        {"{"s + member("trigger", t255) + "," + member("text", x65536) + "}",
         "text too long (max 65535)"},
    };
    for (const Case &c : cases) {
        Doc d(c.json);
        yyjson_val *v = c.json.empty() ? nullptr : d.root();
        ASSERT_TRUE(c.json.empty() || v) << c.json.substr(0, 80);
        // Both records start out identical and only rec is handed over. Any byte written before
        // the last check has passed would show as a difference, so the parser must validate
        // everything before it fills anything.
        auto rec = dirty_record();
        auto before = dirty_record();
        qv_set_err_internal("earlier");
        EXPECT_EQ(qv_parse_snippet_obj(v, rec.get()), 0) << c.json.substr(0, 80);
        EXPECT_STREQ(qv_last_error(), c.message) << c.json.substr(0, 80);
        EXPECT_EQ(memcmp(rec.get(), before.get(), sizeof *rec), 0)
            << "record changed on rejection: " << c.json.substr(0, 80);
    }
}

TEST_F(SnippetParseTest, AcceptedObjectsFillTheWholeRecord) {
    std::string t255(255, 't'), x65535(65535, 'x'), f200(200, 'f'), f127(127, 'f');
    std::string a600(600, 'a');
    struct Case {
        std::string json;
        std::string trigger, text, folder, apps;
    } cases[] = {
        {R"({"trigger":"a"})", "a", "", "", "*"},
        {"{"s + member("trigger", t255) + "," + member("text", x65535) + "}", t255, x65535, "",
         "*"},
        {R"({"trigger":"a","text":null,"apps":3})", "a", "", "", "*"},
        {R"({"trigger":"a","text":12})", "a", "", "", "*"},
        {R"({"trigger":"a","text":"","folder":"","apps":""})", "a", "", "", ""},
        {R"({"trigger":"a","trigger":"b"})", "a", "", "", "*"},
        {R"({"trigger":"a\u0000b","text":"x\u0000y"})", "a", "x", "", "*"},
        {R"({"apps":"vim","folder":"F","text":"T","trigger":"k"})", "k", "T", "F", "vim"},
        {R"({"trigger":"a","extra":[1,{"x":null}],"text":"t","more":false})", "a", "t", "", "*"},
        {R"({"trigger":"a","text":"t","text":"u"})", "a", "t", "", "*"},
        {"{"s + member("trigger", "a") + "," + member("folder", f200) + "}", "a", "", f127, "*"},
        {"{"s + member("trigger", "a") + "," + member("folder", f127) + "}", "a", "", f127, "*"},
        {"{"s + member("trigger", "a") + "," + member("apps", a600) + "}", "a", "", "",
         std::string(511, 'a')},
    };
    for (const Case &c : cases) {
        Doc d(c.json);
        ASSERT_NE(d.doc, nullptr) << c.json.substr(0, 80);
        // The garbage behind the short strings is what gives the zero_tail checks their force: the
        // parser must clear each field to its end, not merely terminate it.
        auto rec = dirty_record();
        qv_set_err_internal("earlier");
        ASSERT_EQ(qv_parse_snippet_obj(d.root(), rec.get()), 1) << c.json.substr(0, 80);
        EXPECT_EQ(rec->trigger, c.trigger) << c.json.substr(0, 80);
        EXPECT_EQ(rec->text, c.text) << c.json.substr(0, 80);
        EXPECT_EQ(rec->folder, c.folder) << c.json.substr(0, 80);
        EXPECT_EQ(rec->apps, c.apps) << c.json.substr(0, 80);
        EXPECT_TRUE(zero_tail(rec->trigger, sizeof rec->trigger));
        EXPECT_TRUE(zero_tail(rec->text, sizeof rec->text));
        EXPECT_TRUE(zero_tail(rec->folder, sizeof rec->folder));
        EXPECT_TRUE(zero_tail(rec->apps, sizeof rec->apps));
        EXPECT_STREQ(qv_last_error(), "earlier") << "success keeps the error text";
    }
}

// The folder has 128 bytes for a room of 127, so a plain cut would keep the first half of the last
// character; 126 bytes remain. In apps, 510 + 3 = 513 bytes exceed 511, and the whole three-byte
// character goes.
TEST_F(SnippetParseTest, CutsKeepWholeCharacters) {
    // A two-byte character across the last byte of the field is left out whole.
    std::string folder = std::string(126, 'f') + "\xc3\xa9";
    std::string apps = std::string(510, 'a') + "\xe2\x82\xac";
    Doc d("{"s + member("trigger", "a") + "," + member("folder", folder) + "," +
          member("apps", apps) + "}");
    auto rec = dirty_record();
    ASSERT_EQ(qv_parse_snippet_obj(d.root(), rec.get()), 1);
    EXPECT_EQ(std::string(rec->folder), std::string(126, 'f'));
    EXPECT_EQ(std::string(rec->apps), std::string(510, 'a'));
}
