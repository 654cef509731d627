// Moving records by their used bytes (a delete closing its gap) and the per-call trigger lookup of
// an import: both must give exactly what the plain copy and the plain scan give.
#include <string.h>

#include <string>
#include <vector>

#include "core/record_move.h"
#include "core/trigger_index.h"
#include "support/fixture.h"

using RecordMoveTest = EngineTest;

namespace {

bool zero_behind_nul(const char *field, size_t size) {
    size_t n = strnlen(field, size);
    for (size_t i = n; i < size; i++)
        if (field[i]) return false;
    return n < size;
}

void set_record(snippet_rec *r, const std::string &text) {
    // Every field gets a text of that length: the short-field path and the general one meet at
    // the same lengths in all four.
    field_set(r->trigger, sizeof r->trigger, text.substr(0, 255).c_str());
    field_set(r->text, sizeof r->text, text.c_str());
    field_set(r->folder, sizeof r->folder, text.substr(0, 127).c_str());
    field_set(r->apps, sizeof r->apps, text.c_str());
}

} // namespace

TEST_F(RecordMoveTest, MoveGivesTheSourceTextsWithZerosBehind) {
    // Lengths on both sides of the 16- and 32-byte steps, and far beyond them.
    const size_t lens[] = {0, 1, 15, 16, 17, 31, 32, 33, 127, 300, 70000};
    for (size_t from : lens) {
        for (size_t to : lens) {
            snippet_rec *src = &E.snippets[0], *dst = &E.snippets[1];
            std::string s(from, 's'), d(to, 'd');
            if (from > 2) s.replace(from / 2, 2, "\xc3\xa9"); // a two-byte character inside
            set_record(src, s);
            set_record(dst, d);
            snippet_move(dst, src);
            SCOPED_TRACE("from " + std::to_string(from) + " over " + std::to_string(to));
            EXPECT_STREQ(dst->trigger, src->trigger);
            EXPECT_STREQ(dst->text, src->text);
            EXPECT_STREQ(dst->folder, src->folder);
            EXPECT_STREQ(dst->apps, src->apps);
            EXPECT_TRUE(zero_behind_nul(dst->trigger, sizeof dst->trigger));
            EXPECT_TRUE(zero_behind_nul(dst->text, sizeof dst->text));
            EXPECT_TRUE(zero_behind_nul(dst->folder, sizeof dst->folder));
            EXPECT_TRUE(zero_behind_nul(dst->apps, sizeof dst->apps));
            EXPECT_EQ(std::string(src->text), s.substr(0, sizeof src->text - 1)) << "source kept";
        }
    }
}

TEST_F(RecordMoveTest, IndexAnswersAsTheScanDoes) {
    // Table with repeated triggers, a prefix and an extension of another, case variants and a
    // trigger of the longest length.
    std::string longest(255, 'x');
    const std::vector<std::string> table = {"a", "ab", "a", "AB", "ab ", longest,
                                            "b", "ab", "ﬁ", "é",  "e"};
    E.snippet_count = 0;
    for (const std::string &t : table)
        FIELD_SET(E.snippets[E.snippet_count++].trigger, t.c_str());
    const std::vector<std::string> probes = {"a",     "ab", "AB",  "ab ", " ab",
                                             longest, "b",  "abc", "c",   "é",
                                             "e",     "",   "ﬁ",   "A",   longest.substr(1)};
    {
        QV_LOCKED;
        trigger_index index;
        for (const std::string &p : probes)
            EXPECT_EQ(index.find(p.data(), p.size()), qv_snippet_find(p.c_str())) << p;

        // Appended records are found; earlier ones keep winning.
        FIELD_SET(E.snippets[E.snippet_count].trigger, "new");
        index.added(E.snippet_count++);
        EXPECT_EQ(index.find("new", 3), E.snippet_count - 1);
        EXPECT_EQ(index.find("ab", 2), 1);
    }
}

TEST_F(RecordMoveTest, IndexOverAFullTable) {
    E.snippet_count = 0;
    for (int i = 0; i < MAX_SNIPPETS; i++) {
        std::string t = "t"; // the last 1096 repeat earlier ones
        t += std::to_string(i % 3000);
        FIELD_SET(E.snippets[E.snippet_count++].trigger, t.c_str());
    }
    QV_LOCKED;
    trigger_index index;
    for (int i = 0; i < 3100; i++) {
        std::string t = "t";
        t += std::to_string(i);
        EXPECT_EQ(index.find(t.data(), t.size()), i < 3000 ? i : -1) << t;
    }
}
