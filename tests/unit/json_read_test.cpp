// Member readers: the first member with the key decides; "allow" read as a forgiving flag.
#include <yyjson.h>

#include <string>

#include "support/fixture.h"

namespace {

// A parsed document that frees itself.
struct Doc {
    // Null when the text did not parse; the destructor and root() both accept that, as yyjson's
    // free and get_root take a null document.
    yyjson_doc *doc;
    // Flags of 0 mean strict JSON, so a case row with a stray comma or comment would stop at the
    // ASSERT_NE on the document instead of testing a reader.
    explicit Doc(const std::string &json) : doc(yyjson_read(json.data(), json.size(), 0)) {}
    ~Doc() { yyjson_doc_free(doc); }
    yyjson_val *root() const { return yyjson_doc_get_root(doc); }
};

} // namespace

// A first member of the wrong type hides a later string: with 1 and then "b" under the same key
// the result is null, not "b". Keys match by exact case and whole length, and only at the top
// level of an object.
TEST(JsonRead, StrFirstMemberDecides) {
    struct Case {
        const char *json;
        const char *expect; // nullptr: no string member
    } cases[] = {
        {R"({"trigger":"a"})", "a"},
        {R"({"trigger":1,"trigger":"b"})", nullptr},
        {R"({"trigger":"a","trigger":"b"})", "a"},
        {R"({"Trigger":"a"})", nullptr},
        {R"({"trigge":"a","triggers":"b"})", nullptr},
        {R"({"x":{"trigger":"nested"},"trigger":"top"})", "top"},
        {R"({"trigger":["a"]})", nullptr},
        {R"({"trigger":7})", nullptr},
        {R"({"trigger":true})", nullptr},
        {R"({"trigger":false})", nullptr},
        {R"({"trigger":null})", nullptr},
        {R"({"trigger":{}})", nullptr},
        {R"({"trigger":""})", ""},
        {R"({"trigger":"a\u0000b"})", "a"}, // text ends at an escaped NUL
        {R"({})", nullptr},
        {R"(["trigger","a"])", nullptr},
        {R"("trigger")", nullptr},
    };
    for (const Case &c : cases) {
        Doc d(c.json);
        ASSERT_NE(d.doc, nullptr) << c.json;
        // The document lives until the end of this iteration, so the comparison below holds even
        // if the returned text points into it.
        const char *got = jstr(d.root(), "trigger");
        // No member and an empty string are different answers: the row with "" expects an empty
        // text here, not null.
        if (!c.expect)
            EXPECT_EQ(got, nullptr) << c.json;
        else
            EXPECT_STREQ(got, c.expect) << c.json;
    }
    EXPECT_EQ(jstr(nullptr, "trigger"), nullptr);
}

// Only the forms of a flag are read: anything else (-1) must never pass for "allow", or a
// mistyped block rule would let expansions through.
TEST(JsonRead, FlagReadsOnlyTheFormsOfAFlag) {
    struct Case {
        const char *json;
        int expect;
    } cases[] = {
        {R"({"allow":1})", 1},
        {R"({"allow":1.0})", -1},
        {R"({"allow":2.5})", -1},
        {R"({"allow":1e2})", -1},
        {R"({"allow":0})", 0},
        {R"({"allow":-3})", 1},
        {R"({"allow":4294967296})", 1},
        {R"({"allow":true})", 1},
        {R"({"allow":false})", 0},
        {R"({"allow":"true"})", 1},
        {R"({"allow":"FALSE"})", 0},
        {R"({"allow":"  \tTrUe"})", 1},
        {R"({"allow":" \t fAlSe"})", 0},
        {R"({"allow":" 0"})", 0},
        {R"({"allow":"\t1"})", 1},
        {R"({"allow":"0"})", 0},
        {R"({"allow":"0 "})", -1},
        {R"({"allow":"00"})", -1},
        {R"({"allow":"false "})", -1},
        {R"({"allow":"\nfalse"})", -1}, // only spaces and tabs are skipped
        {R"({"allow":""})", -1},
        {R"({"allow":"   "})", -1},
        {R"({"allow":"yes"})", -1},
        {R"({"allow":"no"})", -1},
        {R"({"allow":"off"})", -1},
        {R"({"allow":"0\u0000x"})", 0}, // text before the escaped NUL
        {R"({"allow":null})", -1},
        {R"({"allow":[0]})", -1},
        {R"({"allow":[]})", -1},
        {R"({"allow":{}})", -1},
        {R"({"allow":{"allow":0}})", -1},
        {R"({"Allow":0})", 1},
        {R"({"allow":0,"allow":1})", 0},
        {R"({"allow":"x","allow":0})", -1},
        {R"({})", 1},
        {R"([{"allow":0}])", 1},
        {R"(0)", 1},
    };
    for (const Case &c : cases) {
        Doc d(c.json);
        ASSERT_NE(d.doc, nullptr) << c.json;
        EXPECT_EQ(jflag(d.root()), c.expect) << c.json;
    }
    EXPECT_EQ(jflag(nullptr), 1);
}
