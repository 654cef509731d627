// The state record's defaults, seeds and lookups; the error and result text.
#include <string.h>

#include <string>
#include <thread>

#include "support/fixture.h"

using StateTest = EngineTest;

// The order of the calls is the test: the lookup comes while nothing is loaded and must not load
// anything, then qv_snippet_count() applies the defaults, and only after that does the same lookup
// find index 0.
TEST_F(StateTest, FreshProcessHasDefaultsAndSeeds) {
    EXPECT_EQ(qv_snippet_find(">>addr"), -1) << "find does not apply the defaults";
    EXPECT_EQ(E.defaults_loaded, 0);
    EXPECT_EQ(qv_snippet_count(), 3);
    EXPECT_STREQ(E.store_path, "snippets.json");
    EXPECT_EQ(E.poll_ms, 100);
    EXPECT_EQ(E.mode, MODE_CLIPBOARD);
    EXPECT_STREQ(qv_snippet_field(0, "trigger"), ">>addr");
    EXPECT_STREQ(qv_snippet_field(2, "text"), "Kind regards,\nName");
    EXPECT_STREQ(qv_snippet_field(1, "folder"), "Work");
    EXPECT_STREQ(qv_snippet_field(0, "apps"), "*");
    EXPECT_NE(strstr(qv_snippet_field(1, "text"), "@example.com"), nullptr);
    EXPECT_EQ(qv_snippet_find(">>addr"), 0);
    EXPECT_FALSE(file_exists("snippets.json")) << "applying the defaults saves nothing";
}

// The first load overwrites whatever was set before it, so settings have to be written after the
// defaults. Later loads do nothing, which is why the 9 survives.
TEST_F(StateTest, DefaultsReplaceFieldsWrittenBeforeThem) {
    E.poll_ms = 7;
    E.mode = MODE_HOTKEY;
    qv_load_defaults();
    EXPECT_EQ(E.poll_ms, 100);
    EXPECT_EQ(E.mode, MODE_CLIPBOARD);
    E.poll_ms = 9;
    qv_load_defaults(); // only once per process
    EXPECT_EQ(E.poll_ms, 9);
}

TEST_F(StateTest, FindIsExact) {
    // Loads the seeds. Without this call the table would be empty and each lookup would return -1
    // whatever the comparison does.
    qv_snippet_count();
    for (const char *t : {">>ADDR", ">>add", ">>addr ", "", ">>addrx"})
        EXPECT_EQ(qv_snippet_find(t), -1) << t;
    EXPECT_EQ(qv_snippet_find(nullptr), -1);
}

// Seeding by hand comes first, so the defaults applied by the count find records and add none:
// still 3. A second seeding doubles them, and the lookup then returns the first match.
TEST_F(StateTest, SeedingAppendsWithoutDuplicateCheckAndStopsAtCapacity) {
    qv_seed_snippets(); // first call of the process
    EXPECT_EQ(E.snippet_count, 3);
    EXPECT_EQ(qv_snippet_count(), 3) << "defaults find the table non-empty";
    qv_seed_snippets();
    EXPECT_EQ(E.snippet_count, 6);
    EXPECT_EQ(qv_snippet_find(">>addr"), 0);

    // Setting the count directly leaves one free slot: the first seed takes it and the other two
    // are dropped. With no slot left, another seeding changes nothing.
    E.snippet_count = MAX_SNIPPETS - 1;
    qv_seed_snippets();
    EXPECT_EQ(E.snippet_count, MAX_SNIPPETS);
    EXPECT_STREQ(E.snippets[MAX_SNIPPETS - 1].trigger, ">>addr");
    qv_seed_snippets();
    EXPECT_EQ(E.snippet_count, MAX_SNIPPETS);
}

// The index is checked before the field name, so a bad index wins even when the field is null or
// unknown. Valid indices end at 2 here.
TEST_F(StateTest, FieldErrorsInOrder) {
    qv_snippet_count();
    struct Case {
        int index;
        const char *field;
        const char *message;
    } cases[] = {
        {3, "text", "snippet index out of range: 3"},
        {-1, "text", "snippet index out of range: -1"},
        {5, nullptr, "snippet index out of range: 5"},
        {9, "Bogus", "snippet index out of range: 9"},
        {0, nullptr, "null field"},
        {0, "Text", "unknown field: Text"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(qv_snippet_field(c.index, c.field), nullptr);
        EXPECT_STREQ(qv_last_error(), c.message);
    }
}

// The returned pointer leads into the table itself. Deleting record 0 moves the following ones
// down, so the same pointer now shows the text of >>email. Callers that need the value beyond the
// next change must copy it.
TEST_F(StateTest, FieldPointerShowsWhateverRecordHoldsTheIndex) {
    const char *p = qv_snippet_field(0, "text");
    ASSERT_EQ(qv_snippet_delete(">>addr"), 1);
    EXPECT_STREQ(p, "someone@example.com");
}

TEST_F(StateTest, ErrorTextIsKeptAcrossSuccessAndCut) {
    EXPECT_STREQ(qv_last_error(), "");
    EXPECT_EQ(qv_snippet_field(99, "text"), nullptr);
    EXPECT_EQ(qv_snippet_count(), 3);
    EXPECT_STREQ(qv_last_error(), "snippet index out of range: 99");

    std::string t(255, 'x');
    // The prefix takes 17 bytes, so the full message would have 272; the last 17 bytes of the
    // trigger are cut off.
    EXPECT_EQ(qv_expand(t.c_str()), 0);
    EXPECT_EQ(strlen(qv_last_error()), 255u);
    EXPECT_EQ(std::string(qv_last_error()), ("no such trigger: " + t).substr(0, 255));
}

TEST_F(StateTest, ErrorTextNeverEndsInsideACharacter) {
    // "no such trigger: a" is 18 bytes; two-byte characters from there put one across byte 255.
    std::string t = "a";
    for (int i = 0; i < 130; i++)
        t += "\xc3\xa9";
    qv_set_err_internal("no such trigger: %s", t.c_str());
    size_t n = strlen(qv_last_error());
    // After the first 18 bytes, 237 are left; 118 two-byte characters fill 236 of them, and the
    // odd last byte stays unused. The final byte is therefore the second half of a character, not
    // a lone first half.
    EXPECT_EQ(n, 255u - 1);
    EXPECT_EQ((unsigned char)qv_last_error()[n - 1], 0xa9);
}

// Results longer than the buffer are cut to leave room for the NUL, and null becomes an empty
// string. Since each thread has its own buffer, another thread's result leaves this one's alone.
TEST_F(StateTest, ResultBuffer) {
    EXPECT_STREQ(qv_tb_internal(nullptr), "");
    std::string big(QV_RESULT_SIZE + 100, 'a');
    EXPECT_EQ(strlen(qv_tb_internal(big.c_str())), (size_t)QV_RESULT_SIZE - 1);

    const char *mine = qv_tb_internal("main thread");
    std::thread([] { qv_tb_internal("other thread"); }).join();
    EXPECT_STREQ(mine, "main thread");

    const char *list = qv_snippets_json();
    const char *stats = qv_stats_json();
    // Equal addresses mean that the second call has overwritten the first result: a caller must
    // copy one before asking for the next.
    EXPECT_EQ(list, stats) << "one buffer per thread, reused";
}

TEST(BoundedCopy, CutsNeverSplitACharacter) {
    struct Case {
        std::string src;
        size_t cap;
        size_t expect;
    } cases[] = {
        {"abcdef", 10, 6},
        {"abcdef", 3, 3},
        {"ab\xc3\xa9", 3, 2},        // two-byte character across the cut
        {"ab\xc3\xa9", 4, 4},        // fits whole
        {"a\xe2\x82\xac", 3, 1},     // three-byte character
        {"\xf0\x9f\x98\x80x", 2, 0}, // four-byte character at the start
        {"\xf0\x9f\x98\x80x", 4, 4},
        // Not UTF-8 at the cut: cut by bytes, never backing over more than one character.
        {"ab\xc3\x80\x80\x80\x80\x80", 6, 6}, // stray continuation bytes behind a lead
        {"\x80\x80\x80\x80\x80", 3, 3},       // nothing but continuation bytes
        {"a\xc3\xa9\x80\x80", 4, 4},          // a whole character, then stray bytes
        {"ab\xe2\x82\xac\x80", 5, 5},         // likewise after a three-byte one
    };
    for (const Case &c : cases)
        EXPECT_EQ(utf8_cut_len(c.src.data(), c.src.size(), c.cap), c.expect) << c.src;
}

// The 16-byte value loses its last byte to the NUL. The shorter one that follows must also wipe
// the rest of the longer, so that nothing of it remains from index 2 on.
TEST(BoundedCopy, FieldKeepsZerosBehindTheText) {
    char field[16];
    memset(field, 0, sizeof field);
    field_set(field, sizeof field, "a long-ish value");
    EXPECT_STREQ(field, "a long-ish valu");
    field_set(field, sizeof field, "ab");
    EXPECT_STREQ(field, "ab");
    for (size_t i = 2; i < sizeof field; i++)
        EXPECT_EQ(field[i], 0) << i;
}
