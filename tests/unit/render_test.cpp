// Template rendering: placeholders, the {random6} generator, output limits and hook calls.
#include <stdio.h>
#include <string.h>

#include <locale.h>
#include <stdlib.h>

#include <initializer_list>
#include <string>

#include "support/fixture.h"

using namespace std::string_literals;

namespace {

// A fixed moment: 2024-03-07 09:05:02 local, with epoch and monotonic readings above 2^32 so that
// only their low 32 bits can reach the generator.
class RenderTest : public EngineTest {
protected:
    void SetUp() override {
        // The base set-up runs first, so the clock script set below is the one in force when a
        // test starts.
        EngineTest::SetUp();
        td_script s;
        s.fixed_clock = true;
        s.epoch = (time_t)((1ll << 32) + 1709802302ll);
        s.millis = (1ull << 33) + 987654321ull;
        // struct tm counts years from 1900 and months from 0, so 124 and 2 mean March 2024. The
        // local time is scripted apart from the epoch, which keeps the expected texts independent
        // of the machine's time zone.
        s.local.tm_year = 124;
        s.local.tm_mon = 2;
        s.local.tm_mday = 7;
        s.local.tm_hour = 9;
        s.local.tm_min = 5;
        s.local.tm_sec = 2;
        td_set(s);
    }
    static std::string render(const std::string &t) {
        const char *r = qv_render(t.c_str());
        // A std::string cannot be built from a null pointer, so a failed render becomes a visible
        // text that a comparison can report.
        return r ? r : "<null>";
    }
};

// The generator's draws as a host would compute them from the clock readings.
struct Generator {
    uint32_t seed;
    Generator(uint64_t t, uint64_t m) {
        // The low 32 bits of the epoch are multiplied and cut to 32 bits again, then mixed with
        // the low 32 bits of the milliseconds. For readings 17 and 5 the product is cut to
        // 2175734977, and the xor with 5 gives the seed 2175734980.
        uint32_t s = (uint32_t)(((t % (1ull << 32)) * 2654435761ull) % (1ull << 32));
        seed = s ^ (uint32_t)(m % (1ull << 32));
    }
    std::string next() {
        seed = (uint32_t)(((uint64_t)seed * 1103515245ull + 12345ull) % (1ull << 32));
        char b[8];
        // The upper 16 bits are at most 65535, five digits, so the six-digit padding puts a 0 in
        // front of every draw. The seed 2175734980 steps to 1668792237, which gives "025463".
        snprintf(b, sizeof b, "%06u", (unsigned)(seed >> 16));
        return b;
    }
};

// Names must match exactly, including case and spaces. A brace that opens no known name is copied
// and the scan goes on right behind it, so "{x{date}}" still has its inner date filled in.
// Inserted values are not scanned again: a clipboard holding "{date}" comes out as that text.
TEST_F(RenderTest, PlaceholderTable) {
    struct Case {
        const char *clipboard; // nullptr: the hook reports no text
        std::string tmpl;
        std::string out;
    } cases[] = {
        {"clip", "", ""},
        {"clip", "plain text", "plain text"},
        {"clip", "{date}", "2024-03-07"},
        {"clip", "{time}{year}", "09:05:022024"},
        {"clip", "{Date}", "{Date}"},
        {"clip", "{ date }", "{ date }"},
        {"clip", "{date }", "{date }"},
        {"clip", "{}", "{}"},
        {"clip", "a{b", "a{b"},
        {"clip", "}{year}", "}2024"},
        {"clip", "{x{date}}", "{x2024-03-07}"},
        {"clip", "{{time}", "{09:05:02"},
        {nullptr, "[{clipboard}]", "[{clipboard}]"},
        {"", "[{clipboard}]", "[]"},
        {"{date}", "[{clipboard}]", "[{date}]"},
        {"a{b", "{clipboard}{year}", "a{b2024"},
        // 63 bytes between the braces are compared as a name, 64 are not; neither is a placeholder
        // and the scan goes on inside either way.
        {"clip", "{"s + std::string(63, 'n') + "}", "{"s + std::string(63, 'n') + "}"},
        {"clip", "{"s + std::string(64, 'n') + "}", "{"s + std::string(64, 'n') + "}"},
    };
    for (const Case &c : cases) {
        td_set_clipboard(c.clipboard);
        EXPECT_EQ(render(c.tmpl), c.out) << "template: " << c.tmpl;
    }
}

TEST_F(RenderTest, Random6FirstDrawsFollowTheClockReadings) {
    td_script s = td_get();
    Generator g((uint64_t)s.epoch, s.millis);
    // Declarators are evaluated from left to right, which fixes the order of the draws. Calling
    // next() twice inside one `+` expression would leave that order open.
    std::string first = g.next(), second = g.next(), third = g.next();
    EXPECT_EQ(render("{random6}{random6}"), first + second);
    EXPECT_EQ(render("<{random6}>"), "<" + third + ">") << "the generator lives across calls";
    for (const std::string &v : {first, second, third}) {
        EXPECT_EQ(v.size(), 6u);
        EXPECT_EQ(v[0], '0');
    }

    // A reset generator seeds itself again from fresh readings.
    rng_reset();
    s.epoch = 17;
    s.millis = 5;
    td_set(s);
    // Without the reset, this render would give the fourth draw of the old sequence, whatever the
    // new readings.
    EXPECT_EQ(render("{random6}"), Generator(17, 5).next());
}

// One clock reading per call gives every {date}, {time} and {year} of a template the same moment.
TEST_F(RenderTest, ClockAndClipboardAreReadOncePerCallAndOnceForTheSeed) {
    struct Case {
        const char *tmpl;
        // Each render reads the local time once, even for a template without a date; seeding adds
        // one more such reading and one of the milliseconds. The rows depend on their order: the
        // third seeds the generator and the fourth finds it seeded.
        int local_calls, millis_calls;
    } cases[] = {
        {"", 1, 0},
        {"{date}{time}{year}{date}", 1, 0},
        {"{random6}{date}{random6}", 2, 1}, // the first draw seeds
        {"{random6}{random6}", 1, 0},       // seeded already
    };
    for (const Case &c : cases) {
        // Clearing the log for each row makes the counts those of a single render.
        td_clear_log();
        ASSERT_NE(qv_render(c.tmpl), nullptr);
        td_counts n = td_get_counts();
        EXPECT_EQ(n.clipboard_reads, 1) << c.tmpl;
        EXPECT_EQ(n.now_local_calls, c.local_calls) << c.tmpl;
        EXPECT_EQ(n.now_millis_calls, c.millis_calls) << c.tmpl;
    }
}

TEST_F(RenderTest, OutputLimit) {
    // One byte of the result buffer is kept for the terminator.
    const size_t max = QV_RESULT_SIZE - 1; // 69631
    struct Case {
        const char *what;
        // Values and multi-byte characters go in whole or not at all, and the first that does not
        // fit ends the output. With 5 bytes left, the 10-byte date is dropped and so is the "bbb"
        // behind it, though that would fit. From 69621 bytes the date ends exactly at 69631.
        std::string tmpl;
        std::string out;
    } cases[] = {
        {"literal bytes stop at the limit", std::string(max + 10, 'a'), std::string(max, 'a')},
        {"exactly at the limit", std::string(max, 'a'), std::string(max, 'a')},
        {"a value with 5 bytes left ends the output", std::string(max - 5, 'a') + "{date}bbb",
         std::string(max - 5, 'a')},
        {"a value that fits exactly", std::string(max - 10, 'a') + "{date}b",
         std::string(max - 10, 'a') + "2024-03-07"},
        {"two-byte character across the limit", std::string(max - 1, 'a') + "\xc3\xa9z",
         std::string(max - 1, 'a')},
        {"three-byte character across the limit", std::string(max - 2, 'a') + "\xe2\x82\xac",
         std::string(max - 2, 'a')},
        {"character ending at the limit", std::string(max - 2, 'a') + "\xc3\xa9z",
         std::string(max - 2, 'a') + "\xc3\xa9"},
    };
    for (const Case &c : cases) {
        std::string out = render(c.tmpl);
        EXPECT_EQ(out.size(), c.out.size()) << c.what;
        // Comparing inside EXPECT_TRUE keeps a failure from printing two texts of some 70000
        // bytes; the size check above gives the useful numbers.
        EXPECT_TRUE(out == c.out) << c.what;
    }
}

TEST_F(RenderTest, ClipboardValueTooLongForTheRestIsDropped) {
    std::string clip(40000, 'c');
    td_set_clipboard(clip.c_str());
    // The first copy and its bar take 40001 bytes and leave 29630, too few for another 40000.
    // Output ends there, so the last bar is missing too.
    EXPECT_EQ(render("{clipboard}|{clipboard}|"), clip + "|") << "the second copy does not fit";
}

TEST_F(RenderTest, NullTemplate) {
    EXPECT_EQ(qv_render(nullptr), nullptr);
    EXPECT_STREQ(qv_last_error(), "render: null template");
    EXPECT_EQ(render("ok"), "ok");
    // As a success does not clear the text, a caller has to judge a render by its return value and
    // not by whether an error text is present.
    EXPECT_STREQ(qv_last_error(), "render: null template") << "success keeps the error text";
    EXPECT_EQ(E.defaults_loaded, 0) << "rendering applies no defaults";
}

// Puts snippets straight into the table for {snippet:...} to find.
void put_snippets(std::initializer_list<std::pair<const char *, const char *>> rows) {
    E.snippet_count = 0;
    for (const auto &[trigger, text] : rows) {
        snippet_rec &r = E.snippets[E.snippet_count++];
        FIELD_SET(r.trigger, trigger);
        FIELD_SET(r.text, text);
    }
}

// 2024-03-07 is a Thursday; the offsets cross months, a leap day and years.
TEST_F(RenderTest, DateAndTimeFormatsAndOffsets) {
    setenv("LC_TIME", "C", 1);
    struct Case {
        std::string tmpl, out;
    } cases[] = {
        {"{date:%d.%m.%Y}", "07.03.2024"},
        {"{date:%A %B}", "Thursday March"},
        {"{time:%H.%M}", "09.05"},
        {"{date+3d:%d}", "10"},
        {"{date+25d}", "2024-04-01"},
        {"{date-1w}", "2024-02-29"},
        {"{date-1w:%A}", "Thursday"},
        {"{date+1m:%F}", "2024-04-07"},
        {"{date-3m}", "2023-12-07"},
        {"{date+1y:%Y}", "2025"},
        {"{date-10y:%Y-%m}", "2014-03"},
        {"{time+1d}", "09:05:02"},
        {"{date:%Y}|{date+1d:%d}", "2024|08"},
        {"{date:%%}", "%"},
        // Not a placeholder: stays as written.
        {"{date+3x:%d}", "{date+3x:%d}"},
        {"{date+d}", "{date+d}"},
        {"{date3d}", "{date3d}"},
        {"{date+99999d}", "{date+99999d}"},
        {"{date:}", "{date:}"},
        {"{Date:%Y}", "{Date:%Y}"},
        {"{dates}", "{dates}"},
        {"{date+1d:%d", "{date+1d:%d"},
        {"{choices:a|b|c}", "{choices:a|b|c}"}, // {choice:...} is another placeholder
    };
    for (const Case &c : cases)
        EXPECT_EQ(render(c.tmpl), c.out) << c.tmpl;
    unsetenv("LC_TIME");
}

// The 31st moved by months lands on the last day of the month reached.
TEST_F(RenderTest, MonthOffsetsKeepToTheMonth) {
    td_script s = td_get();
    s.local.tm_mon = 0;
    s.local.tm_mday = 31;
    td_set(s);
    EXPECT_EQ(render("{date+1m}"), "2024-02-29");
    EXPECT_EQ(render("{date+13m}"), "2025-02-28");
    EXPECT_EQ(render("{date-2m}"), "2023-11-30");
    EXPECT_EQ(render("{date+1d}"), "2024-02-01");
}

TEST_F(RenderTest, DayNamesFollowLcTime) {
    if (!newlocale(LC_TIME_MASK, "de_DE.UTF-8", (locale_t)0)) GTEST_SKIP() << "no de_DE locale";
    setenv("LC_TIME", "de_DE.UTF-8", 1);
    EXPECT_EQ(render("{date:%A}"), "Donnerstag");
    unsetenv("LC_TIME");
}

TEST_F(RenderTest, NestedSnippets) {
    put_snippets({{";x", "X{date:%Y}"},
                  {";a", "a{snippet:;x}"},
                  {";loop", "[{snippet:;loop2}]"},
                  {";loop2", "({snippet:;loop})"},
                  {";self", "{snippet:;self}"},
                  {"d1", "1{snippet:d2}"},
                  {"d2", "2{snippet:d3}"},
                  {"d3", "3{snippet:d4}"},
                  {"d4", "4{snippet:d5}"},
                  {"d5", "5{snippet:d6}"},
                  {"d6", "6{snippet:d7}"},
                  {"d7", "7{snippet:d8}"},
                  {"d8", "8{snippet:d9}"},
                  {"d9", "9"}});
    struct Case {
        std::string tmpl;
        const char *out; // nullptr: an error, nothing to type
    } cases[] = {
        {"{date:%Y}|{date+1d:%d}|{snippet:;x}", "2024|08|X2024"},
        {"<{snippet:;a}>", "<aX2024>"},
        {"{snippet:;none}", "{snippet:;none}"},
        {"{snippet:}", "{snippet:}"},
        {"{snippet:;loop}", nullptr},
        {"{snippet:;self}", nullptr},
        {"{snippet:d2}", "23456789"}, // eight levels below the template
        {"{snippet:d1}", nullptr},    // nine
    };
    for (const Case &c : cases) {
        const char *r = qv_render(c.tmpl.c_str());
        if (c.out) {
            EXPECT_STREQ(r, c.out) << c.tmpl;
        } else {
            EXPECT_EQ(r, nullptr) << c.tmpl;
            EXPECT_NE(strstr(qv_last_error(), "render: {snippet:"), nullptr) << qv_last_error();
        }
    }
    EXPECT_EQ(E.defaults_loaded, 0) << "a nested lookup applies no defaults";
}

// {cursor} marks where the caret goes (the backend moves it, typed or pasted): the rendered text
// has nothing in its place; only the first counts, in a nested snippet too.
TEST_F(RenderTest, CursorMarksTheCaretAndRendersAsNothing) {
    put_snippets({{";in", "<{cursor}>"}, {";two", "{cursor}{cursor}"}});
    struct Case {
        std::string tmpl, out;
        bool has;
        size_t back; // characters behind it
    } cases[] = {
        {"no cursor", "no cursor", false, 0},
        {"<b>{cursor}</b>", "<b></b>", true, 4},
        {"a{cursor}b{cursor}c", "ab{cursor}c", true, 10},
        {"Best,\n{cursor}\n\xc3\x81"
         "da",
         "Best,\n\n\xc3\x81"
         "da",
         true, 4},
        {"crlf{cursor}\r\nx", "crlf\r\nx", true, 2}, // CR LF is one Return
        {"[{snippet:;in}]", "[<>]", true, 2},
        {"{cursor}[{snippet:;in}]", "[<{cursor}>]", true, 12},
        {"{snippet:;two}.", "{cursor}.", true, 9},
        {"{Cursor}", "{Cursor}", false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tmpl);
        EXPECT_EQ(render(c.tmpl), c.out);
        render_extra x{};
        const char *r = render_template(c.tmpl.c_str(), 0, &x);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(x.has_cursor, c.has);
        EXPECT_EQ(x.cursor_back, c.back);
    }
}

TEST_F(RenderTest, ShellCommands) {
    EXPECT_EQ(render("[{shell:echo hi}]"), "[{shell:echo hi}]") << "off unless configured";
    ASSERT_EQ(qv_configure("{\"shell\":true,\"shell_timeout_ms\":300}"), 1);
    struct Case {
        std::string tmpl;
        const char *out; // nullptr: an error naming why
        const char *why;
    } cases[] = {
        {"[{shell:echo hi}]", "[hi]", nullptr},
        {"[{shell:printf '  two\\n lines \\n\\n'}]", "[two\n lines]", nullptr},
        {"[{shell:echo ${HOME+set}}]", "[set]", nullptr},
        {"[{shell:true}]", "[]", nullptr},
        {"{shell:read x; echo \"<$x>\"}", "<>", nullptr}, // standard input is empty
        {"{shell:echo out; exit 3}", nullptr, "exited with status 3"},
        {"{shell:sleep 5 & wait}", nullptr, "did not finish within 300 ms"},
        // What it leaves in the background does not hold the text up; its later output is not
        // the command's.
        {"[{shell:(sleep 1; echo late) 2>/dev/null & echo now}]", "[now]", nullptr},
        {"{shell:echo unclosed", "{shell:echo unclosed", nullptr},
    };
    for (const Case &c : cases) {
        const char *r = qv_render(c.tmpl.c_str());
        if (c.out) {
            EXPECT_STREQ(r, c.out) << c.tmpl;
        } else {
            EXPECT_EQ(r, nullptr) << c.tmpl;
            EXPECT_NE(strstr(qv_last_error(), c.why), nullptr) << qv_last_error();
        }
    }
    ASSERT_EQ(qv_configure("{\"dry_run\":true}"), 1);
    EXPECT_EQ(render("[{shell:echo hi}]"), "[{shell:echo hi}]") << "a dry run runs nothing";
}

// {choice:...} asks the picker command: the options on its input, one a line; the line it prints
// is the value. A list cancelled, or no answer to be had, is an error: nothing is to be typed.
TEST_F(RenderTest, ChoicesAskThePicker) {
    const std::string seen = path("seen");
    auto picker = [&](const std::string &script) {
        std::string cfg = "{\"picker\":\"cat >> " + seen + "; " + script + "\"}";
        ASSERT_EQ(qv_configure(cfg.c_str()), 1) << qv_last_error();
    };
    EXPECT_EQ(render("[{choice:a|b}]"), "<null>");
    EXPECT_STREQ(qv_last_error(), "render: {choice:a|b}: no picker is configured to choose with");
    struct Case {
        const char *script, *tmpl, *out; // out nullptr: an error naming why
        const char *why;
    } cases[] = {
        {"echo 'b c'", "Dear {choice:a|b c|d},", "Dear b c,", nullptr},
        {"printf 'Mrs\\r\\n'", "{choice:Mr|Mrs} {choice:Mr|Mrs}", "Mrs Mrs", nullptr},
        {"exit 1", "x{choice:a|b}", nullptr, "{choice:a|b}: nothing was chosen"},
        {"true", "x{choice:a|b}", nullptr, "nothing was chosen"},
        {"echo z", "x{choice:a|b}", nullptr, "the picker chose a line that is not an option"},
        {"exit 127", "x{choice:a|b}", nullptr, "the picker could not be run"},
        {"echo a", "{choice:a||b}", nullptr, "every option is one line, not empty"},
        {"echo a", "{choice:a|b", "{choice:a|b", nullptr}, // unclosed: stays as written
    };
    for (const Case &c : cases) {
        picker(c.script);
        const char *r = qv_render(c.tmpl);
        if (c.out) {
            EXPECT_STREQ(r, c.out) << c.tmpl;
        } else {
            EXPECT_EQ(r, nullptr) << c.tmpl;
            EXPECT_NE(strstr(qv_last_error(), c.why), nullptr) << c.tmpl << ": " << qv_last_error();
        }
    }
    picker("echo 'b c'");
    write_file(seen, "");
    EXPECT_EQ(render("{choice:a|b c|d}"), "b c");
    EXPECT_EQ(read_file(seen), "a\nb c\nd\n");
    // A cancelled choice types nothing; a dry run shows the options and asks nobody.
    td_clear_log();
    ASSERT_EQ(qv_snippet_add(R"({"trigger":";hi","text":"Dear {choice:Sir|Madam}"})"), 1);
    picker("exit 1");
    EXPECT_EQ(qv_expand(";hi"), 0);
    EXPECT_TRUE(td_typed_texts().empty());
    write_file(seen, "");
    ASSERT_EQ(qv_configure("{\"dry_run\":true}"), 1);
    EXPECT_EQ(render("Dear {choice:Sir|Madam}"), "Dear {choice:Sir|Madam}");
    EXPECT_EQ(read_file(seen), "") << "a dry run opens no picker";
}

} // namespace
