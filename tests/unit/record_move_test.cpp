// Moving records by their used bytes (a delete closing its gap): it must give exactly what the
// plain copy gives.
#include <string.h>

#include <string>
#include <vector>

#include "core/record_move.h"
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
    // Lengths on both sides of the 16- and 32-byte steps, of the 128 bytes moved in blocks, and far
    // beyond them.
    const size_t lens[] = {0, 1, 15, 16, 17, 31, 32, 33, 63, 64, 65, 96, 127, 128, 129, 300, 70000};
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
