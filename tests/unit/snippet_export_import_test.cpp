// Exporting snippets as JSON and importing JSON arrays of them: exact bytes of the documents,
// whole results beyond the thread buffer, the merge rules of the import, and the real-world
// collections of the corpus.
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "unit/api_helpers.h"

namespace {

// Gives each test the three seed records >>addr, >>email and >>signoff at indices 0 to 2. The
// tests rely on that: a record they put() first lands at index 3, which is why they look at
// table()[3].
class ExportImportTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        // This call does more than check: asking for the count is what applies the defaults, so
        // the seeds are in E before a test reads its fields directly. A fatal failure here keeps
        // the test body from running on an empty table.
        ASSERT_EQ(qv_snippet_count(), 3);
    }
};

// The state of a freshly loaded library with no store file, then emptied.
void fresh_empty_table() {
    // The file goes as well as the memory, so records saved by an earlier step cannot be mistaken
    // for the result of the next import.
    engine_reset_for_tests();
    unlink("snippets.json");
    fill_to(0);
}

// Imports the text and checks the counts; returns the added count.
int import_counting(const std::string &json, int *replaced) {
    *replaced = -1;
    // The -1 set above is no possible count, so an import that leaves the output unwritten fails
    // the caller's check instead of passing on the value of an earlier call.
    return qv_snippet_import_ex(json.c_str(), replaced);
}

} // namespace

// The comparison is of whole strings, so key order, the absence of spaces and the choice of escape
// are all fixed, not just the meaning of the JSON. Empty fields are written as "" and not left
// out.
TEST_F(ExportImportTest, SnippetObjectBytes) {
    EXPECT_STREQ(
        qv_snippet_json(">>signoff"),
        R"({"trigger":">>signoff","text":"Kind regards,\nName","folder":"Work","apps":"*"})");
    struct Case {
        Row row;
        const char *json;
    } cases[] = {
        {{"q\"b\\s", "t\tb\bf\fr\rn\n", "", ""},
         R"({"trigger":"q\"b\\s","text":"t\tb\bf\fr\rn\n","folder":"","apps":""})"},
        // Other control characters as \u00XX with upper-case digits; DEL is no control here.
        {{"c", "\x01-\x1f-\x7f", "\x1b", "*"},
         "{\"trigger\":\"c\",\"text\":\"\\u0001-\\u001F-\x7f\",\"folder\":\"\\u001B\",\"apps\":\"*"
         "\"}"},
        // UTF-8 as stored, and "/" unescaped.
        {{"caf\xc3\xa9/\xe2\x82\xac", "\xf0\x9f\x98\x80 </b>", "\xc3\x84rger", "a/b,c"},
         "{\"trigger\":\"caf\xc3\xa9/\xe2\x82\xac\",\"text\":\"\xf0\x9f\x98\x80 </b>\","
         "\"folder\":\"\xc3\x84rger\",\"apps\":\"a/b,c\"}"},
    };
    for (const Case &c : cases) {
        put(c.row);
        EXPECT_STREQ(qv_snippet_json(c.row.trigger.c_str()), c.json);
    }
}

// Deleting records one by one shows that commas stand only between elements, and that an emptied
// table still gives an object with an empty array.
TEST_F(ExportImportTest, ListDocumentBytes) {
    const std::string email = E.snippets[1].text;
    // The seed's text is pasted into the expected JSON as it stands, which is right only while it
    // holds nothing that JSON might escape.
    ASSERT_EQ(email.find_first_of("\"\\/"), std::string::npos);
    const std::string addr = R"({"trigger":">>addr","text":"123 Example Street\nAuckland 1010\n)"
                             R"(New Zealand","folder":"Home","apps":"*"})";
    // Starts without a comma, so that the same string serves as the tail of the full list and as
    // the whole array once >>addr is gone.
    const std::string rest = R"({"trigger":">>email","text":")" + email +
                             R"(","folder":"Work","apps":"*"},)"
                             R"({"trigger":">>signoff","text":"Kind regards,\nName",)"
                             R"("folder":"Work","apps":"*"})";
    EXPECT_EQ(qv_snippets_json(), "{\"snippets\":[" + addr + "," + rest + "]}");
    ASSERT_EQ(qv_snippet_delete(">>addr"), 1);
    EXPECT_EQ(qv_snippets_json(), "{\"snippets\":[" + rest + "]}");
    ASSERT_EQ(qv_snippet_delete(">>email"), 1);
    ASSERT_EQ(qv_snippet_delete(">>signoff"), 1);
    EXPECT_STREQ(qv_snippets_json(), R"({"snippets":[]})");
}

// The lookup is by the exact trigger: other letter case and a mere prefix both fail. A null
// trigger is reported like an empty one, with nothing after the colon.
TEST_F(ExportImportTest, UnknownTriggerHasNoObject) {
    struct Case {
        const char *trigger, *message;
    } cases[] = {
        {nullptr, "no such trigger: "},
        {"", "no such trigger: "},
        {">>Addr", "no such trigger: >>Addr"},
        {">>add", "no such trigger: >>add"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(qv_snippet_json(c.trigger), nullptr);
        EXPECT_STREQ(qv_last_error(), c.message);
    }
}

// A field written into E directly with bytes that are not UTF-8 cannot be written as JSON: the
// exports return null and leave the error text alone; other records still export.
TEST_F(ExportImportTest, FieldThatIsNotUtf8CannotBeExported) {
    // The byte 0xFF occurs nowhere in valid UTF-8. It has to be put into the record directly,
    // since the point is a table state that the JSON writer refuses.
    put({"bad", "a\xff", "", "*"});
    qv_set_err_internal("earlier");
    EXPECT_EQ(qv_snippet_json("bad"), nullptr);
    // One unwritable field costs the whole list, not just its own element, while single objects of
    // the other records are unaffected.
    EXPECT_EQ(qv_snippets_json(), nullptr);
    EXPECT_STREQ(qv_last_error(), "earlier");
    EXPECT_NE(qv_snippet_json(">>addr"), nullptr);
}

// Escaping on export and unescaping on update must be exact inverses. The row mixes quotes,
// backslashes, control characters, UTF-8 and a {date} placeholder, which must stay plain text. Its
// empty apps must also come back empty: "*" stands in only when the key is missing or not a
// string.
TEST_F(ExportImportTest, ExportedObjectGivenBackChangesNothing) {
    const Row row{"\"q\\", "a\"b\\c\td\ne\r\x01\xc3\xa9/{date}", "F\\", ""};
    put(row);
    // Copied, because later calls on this thread reuse the buffer the result points into.
    const std::string obj = qv_snippet_json(row.trigger.c_str());
    ASSERT_EQ(qv_snippet_update(row.trigger.c_str(), obj.c_str()), 1) << qv_last_error();
    EXPECT_EQ(table()[3], row);
    EXPECT_EQ(qv_snippet_json(row.trigger.c_str()), obj);
    EXPECT_TRUE(table_zeros_behind());
}

// Comparing a result with tl_buf compares addresses and so tells where it lives; comparing it with
// a std::string compares the text.
TEST_F(ExportImportTest, ThreadBufferHoldsResultsUpToItsSize) {
    EXPECT_EQ(qv_snippet_json(">>addr"), tl_buf);
    EXPECT_EQ(qv_snippets_json(), tl_buf);
    EXPECT_EQ(qv_rules_json(), tl_buf);

    // One object of exactly QV_RESULT_SIZE - 1 bytes still fits; one byte more does not.
    const size_t overhead = strlen(R"({"trigger":"b","text":"","folder":"","apps":"*"})");
    // One byte of the buffer goes to the closing NUL and 48 to the fixed parts of the object; what
    // remains is the room for the written text.
    const size_t payload = QV_RESULT_SIZE - 1 - overhead;
    // Escapes make the output long while the stored text stays short: 10000 control bytes are
    // written as 60000, so the text is 50000 bytes shorter than its written form and stays within
    // the 65535 bytes a text may have.
    const size_t escaped = 10000; // each written as six bytes
    std::string text = std::string(escaped, '\x01') + std::string(payload - 6 * escaped, 'a');
    // Builds the expected object without the exporter's help. It treats every byte other than 'a'
    // as \x01, so it suits only texts made of these two.
    auto written = [&](const std::string &t) {
        std::string out = R"({"trigger":"b","text":")";
        for (char c : t)
            out += c == 'a' ? "a" : "\\u0001";
        return out + R"(","folder":"","apps":"*"})";
    };
    put({"b", text, "", "*"});
    const char *fits = qv_snippet_json("b");
    EXPECT_EQ(fits, tl_buf);
    EXPECT_EQ(fits, written(text));
    // Overwrites the same record instead of adding a second "b", which the lookup by trigger would
    // not reach.
    put_at(3, {"b", text + "a", "", "*"});
    const char *whole = qv_snippet_json("b");
    EXPECT_NE(whole, tl_buf);
    EXPECT_EQ(whole, written(text + "a"));
}

// Each record is written as 247 bytes, because the newline and the two quotes in its text take two
// bytes each. With 600 of them the list comes to almost 149000 bytes, and the size check below
// confirms that this exceeds the thread buffer.
TEST_F(ExportImportTest, LongListIsReturnedWholeAndImportsBack) {
    fill_to(0);
    std::vector<Row> rows;
    for (int i = 0; i < 600; i++)
        rows.push_back({trig(i), std::string(180, 'a' + i % 26) + "\n\"end\"", "folder", "*"});
    for (const Row &r : rows)
        put(r);

    const char *res = qv_snippets_json();
    ASSERT_NE(res, nullptr);
    // The copy is the reference for the checks after the other thread has run; res itself points
    // into storage the library owns.
    const std::string list = res;
    EXPECT_NE(res, tl_buf);
    EXPECT_GT(list.size(), (size_t)QV_RESULT_SIZE);
    yyjson_doc *doc = parse_strict(list);
    ASSERT_NE(doc, nullptr) << "the whole document is valid JSON";
    EXPECT_EQ(yyjson_arr_size(yyjson_obj_get(yyjson_doc_get_root(doc), "snippets")), 600u);
    yyjson_doc_free(doc);

    // Another thread's long result lives in that thread's buffer.
    std::thread([] { qv_snippets_json(); }).join();
    EXPECT_EQ(std::string(res), list);
    EXPECT_EQ(qv_snippet_json("t0001"), tl_buf) << "short results come from tl_buf again";

    fresh_empty_table();
    int replaced;
    // The import takes a bare array, so the array is first taken out of the list document. The
    // table is empty and all triggers differ, hence 600 added and none replaced, in the exported
    // order.
    EXPECT_EQ(import_counting(list_array(list), &replaced), 600);
    EXPECT_EQ(replaced, 0);
    EXPECT_EQ(table(), rows);
    EXPECT_EQ(qv_snippets_json(), list);
}

// The largest text a record can hold, in its most expensive form: 65535 control bytes become
// 393210 bytes of escapes. The update must still accept the object, so the length limit has to
// apply to the decoded text and not to its JSON form.
TEST_F(ExportImportTest, OneSnippetOfManyEscapesIsReturnedWhole) {
    const Row row{"esc", std::string(65535, '\x1f'), "", "*"};
    put(row);
    const std::string obj = qv_snippet_json("esc");
    EXPECT_EQ(obj.size(), strlen(R"({"trigger":"esc","text":"","folder":"","apps":"*"})") +
                              6 * row.text.size());
    ASSERT_EQ(qv_snippet_update("esc", obj.c_str()), 1) << qv_last_error();
    EXPECT_EQ(table()[3], row);
}

// The store is written first so that there is a file to compare with: a failed import may touch
// neither the table nor the file.
TEST_F(ExportImportTest, ImportFailuresChangeNothing) {
    ASSERT_EQ(qv_store_write(), 1);
    // Has to be a copy, as one case below passes its c_str() after other calls on this thread may
    // have reused the result buffer.
    const std::string list = qv_snippets_json();
    // Three kinds of refusal: no text at all, text that strict JSON does not allow (cut short,
    // trailing comma, comments), and valid JSON whose root is no array. The library's own list
    // document is of the last kind, because its root is an object.
    struct Case {
        const char *json, *message;
    } cases[] = {
        {nullptr, "import: empty json"},
        {"", "import: empty json"},
        {"[", "import: bad json array"},
        {R"([{"trigger":"a"},])", "import: bad json array"},
        {R"([{"trigger":"a"}] // c)", "import: bad json array"},
        {R"(/* c */ [])", "import: bad json array"},
        {R"({"trigger":"a"})", "import: expected JSON array"},
        {R"("[]")", "import: expected JSON array"},
        {list.c_str(), "import: expected JSON array"},
    };
    const auto rows = table();
    const std::string file = read_file("snippets.json");
    for (const Case &c : cases) {
        // Any value but 0 will do: a failing import must still write the output, so the 7 has to
        // disappear.
        int replaced = 7;
        EXPECT_EQ(qv_snippet_import_ex(c.json, &replaced), 0) << (c.json ? c.json : "NULL");
        EXPECT_EQ(replaced, 0);
        EXPECT_STREQ(qv_last_error(), c.message);
        EXPECT_EQ(table(), rows);
        EXPECT_EQ(read_file("snippets.json"), file);
    }
}

// A bad element is skipped and the rest go in, yet its message stays behind even though the import
// added something. In the second case {"text":"x"} first reports the missing trigger, then the
// array, the string and null each report a wrong type, so that message is the one left.
TEST_F(ExportImportTest, ImportSkipsInvalidElements) {
    struct Case {
        const char *json;
        int added;
        const char *message; // of the last rejected element
    } cases[] = {
        {R"([1,{"trigger":"n1"}])", 1, "snippet must be a JSON object"},
        {R"([{"trigger":"n2"},{"text":"x"},[],"s",null])", 1, "snippet must be a JSON object"},
        {R"([[],{"trigger":""},{"trigger":"n3"}])", 1, "snippet missing 'trigger'"},
    };
    for (const Case &c : cases) {
        qv_set_err_internal("earlier");
        EXPECT_EQ(qv_snippet_import(c.json), c.added) << c.json;
        EXPECT_STREQ(qv_last_error(), c.message) << c.json;
    }
    // The table is kept from case to case, so the saved file lists the seeds followed by one new
    // trigger for each case.
    EXPECT_EQ(store_triggers(),
              (std::vector<std::string>{">>addr", ">>email", ">>signoff", "n1", "n2", "n3"}));
    qv_set_err_internal("earlier");
    EXPECT_EQ(qv_snippet_import(R"([{"trigger":"n4"}])"), 1);
    EXPECT_STREQ(qv_last_error(), "earlier") << "success keeps the error text";
}

TEST_F(ExportImportTest, ImportReplacesInPlaceAndAppendsNewTriggers) {
    // The long values matter for the zero check further down: the short replacement must clear
    // everything they leave behind in the record.
    put({"long", std::string(5000, 'L'), std::string(100, 'F'), std::string(300, 'A')});
    int replaced;
    const std::string arr =
        R"([{"trigger":"new","text":"n"},{"trigger":">>email","text":"e"},{"trigger":"long"}])";
    // "new" is appended at index 4, while >>email and "long" are overwritten at 1 and 3: one
    // added, two replaced. Fields an element leaves out do not keep their old value but take the
    // default, "" or "*" for apps.
    EXPECT_EQ(import_counting(arr, &replaced), 1);
    EXPECT_EQ(replaced, 2);
    EXPECT_EQ(table()[1], (Row{">>email", "e", "", "*"})) << "full replacement at its index";
    EXPECT_EQ(table()[3], (Row{"long", "", "", "*"}));
    EXPECT_EQ(table()[4], (Row{"new", "n", "", "*"}));
    EXPECT_TRUE(table_zeros_behind());

    // Two new elements with one trigger: the first is appended, the second overwrites it.
    EXPECT_EQ(
        import_counting(R"([{"trigger":"d","text":"1"},{"trigger":"d","text":"2"}])", &replaced),
        1);
    EXPECT_EQ(replaced, 1);
    EXPECT_EQ(E.snippet_count, 6);
    EXPECT_EQ(table()[5], (Row{"d", "2", "", "*"}));
    EXPECT_EQ(qv_snippet_import(nullptr), 0);
    EXPECT_EQ(qv_snippet_import(R"([{"trigger":"D"}])"), 1) << "letter case makes a new trigger";
}

// One slot is free. "new1" takes it, "new2" finds the table full and ends the import, so "t0000"
// is never reached although it exists and would need no slot: one added, none replaced.
TEST_F(ExportImportTest, ImportStopsAtTheFirstNewTriggerOnAFullTable) {
    fill_to(MAX_SNIPPETS - 1);
    int replaced;
    EXPECT_EQ(import_counting(R"([{"trigger":"new1"},{"trigger":"new2"},)"
                              R"({"trigger":"t0000","text":"changed"}])",
                              &replaced),
              1);
    EXPECT_EQ(replaced, 0);
    ASSERT_EQ(E.snippet_count, MAX_SNIPPETS);
    EXPECT_STREQ(E.snippets[MAX_SNIPPETS - 1].trigger, "new1");
    EXPECT_EQ(qv_snippet_find("new2"), -1);
    EXPECT_STREQ(E.snippets[0].text, "text 0") << "elements after the stop are left alone";
    // Stopping early is no failure: what was added before the stop has been saved.
    auto saved = store_triggers();
    ASSERT_EQ(saved.size(), (size_t)MAX_SNIPPETS);
    EXPECT_EQ(saved.back(), "new1");

    // Full, and only existing triggers: they are replaced.
    EXPECT_EQ(import_counting(R"([{"trigger":"t0001","text":"changed"}])", &replaced), 0);
    EXPECT_EQ(replaced, 1);
    EXPECT_STREQ(E.snippets[1].text, "changed");
}

// The file is removed before each import, so its presence afterwards proves that this very import
// wrote it, even with no element or only rejected ones.
TEST_F(ExportImportTest, ImportSavesEvenWhenNothingChanged) {
    for (const char *json : {"[]", "[1,2]"}) {
        unlink("snippets.json");
        EXPECT_EQ(qv_snippet_import(json), 0) << json;
        EXPECT_EQ(store_triggers(), (std::vector<std::string>{">>addr", ">>email", ">>signoff"}));
    }
}

// The list document as a whole is refused; only the array inside it can be imported. Each trigger
// then meets its own record, so all three count as replaced and the table ends up equal to what it
// was.
TEST_F(ExportImportTest, ImportOfTheListDocumentsArrayReplacesEachRecordByItself) {
    const auto rows = table();
    const std::string list = qv_snippets_json();
    EXPECT_EQ(qv_snippet_import(list.c_str()), 0);
    EXPECT_STREQ(qv_last_error(), "import: expected JSON array");
    int replaced;
    EXPECT_EQ(import_counting(list_array(list), &replaced), 0);
    EXPECT_EQ(replaced, 3);
    EXPECT_EQ(table(), rows);
}

namespace {

struct ImportModel {
    std::vector<Row> rows;
    int added = 0, replaced = 0;
};

// What an import of a valid array into rows must give: existing triggers replaced in place, new
// ones appended until the table is full, the first new trigger after that stops the import.
ImportModel model_import(std::vector<Row> rows, const std::vector<Row> &elements) {
    ImportModel m;
    m.rows = std::move(rows);
    std::map<std::string, size_t> at;
    // emplace keeps the index already stored, so with duplicate triggers in the rows the first one
    // counts, as it does for qv_snippet_find.
    for (size_t i = 0; i < m.rows.size(); i++)
        at.emplace(m.rows[i].trigger, i);
    for (const Row &e : elements) {
        auto it = at.find(e.trigger);
        if (it != at.end()) {
            m.rows[it->second] = e;
            m.replaced++;
            continue;
        }
        // Ends the loop rather than skipping the element: later elements are dropped even if they
        // would only replace an existing row.
        if (m.rows.size() >= MAX_SNIPPETS) break;
        // The index is taken before push_back, while size() is still the position the new row will
        // get.
        at.emplace(e.trigger, m.rows.size());
        m.rows.push_back(e);
        m.added++;
    }
    return m;
}

// The corpus file's elements; every one must be a valid snippet whose fields fit.
std::vector<Row> corpus_rows(const std::string &text) {
    std::vector<Row> out;
    yyjson_doc *d = parse_strict(text);
    EXPECT_NE(d, nullptr);
    yyjson_val *arr = yyjson_doc_get_root(d), *el;
    size_t i, n;
    yyjson_arr_foreach(arr, i, n, el) {
        auto s = [&](const char *k) {
            yyjson_val *v = yyjson_obj_get(el, k);
            return std::string(yyjson_get_str(v), yyjson_get_len(v));
        };
        Row r{s("trigger"), s("text"), s("folder"), s("apps")};
        EXPECT_TRUE(!r.trigger.empty() && r.trigger.size() < 256 && r.text.size() < 65536 &&
                    r.folder.size() < 128 && r.apps.size() < 512)
            << r;
        out.push_back(r);
    }
    yyjson_doc_free(d);
    return out;
}

} // namespace

// Each collection is imported twice: the raw file, checked against the model, and then the list
// exported from that result, which must restore the same table and export to the same bytes.
TEST_F(ExportImportTest, CorpusCollectionsImportAndRoundTrip) {
    const std::string dir = corpus_dir();
    if (dir.empty()) GTEST_SKIP() << "no corpus beside the repository (../shared/corpus)";
    std::vector<std::filesystem::path> files;
    for (const auto &e : std::filesystem::directory_iterator(dir + "/snippets"))
        if (e.path().extension() == ".json") files.push_back(e.path());
    if (files.empty()) GTEST_SKIP() << "the corpus holds no snippet collections";
    // Directory iteration has no defined order; sorting makes the runs repeatable.
    std::sort(files.begin(), files.end());
    for (const auto &f : files) {
        SCOPED_TRACE(f.filename().string());
        const std::string text = read_file(f.string());
        // Duplicate triggers collapse onto their first place with the last text; collections
        // of more distinct triggers than the table holds stop at the first one that no longer
        // fits.
        const ImportModel want = model_import({}, corpus_rows(text));

        fresh_empty_table();
        int replaced;
        EXPECT_EQ(import_counting(text, &replaced), want.added);
        EXPECT_EQ(replaced, want.replaced);
        ASSERT_EQ(table(), want.rows);
        std::vector<std::string> triggers;
        for (const Row &r : want.rows)
            triggers.push_back(r.trigger);
        EXPECT_EQ(store_triggers(), triggers);

        const std::string list = qv_snippets_json();
        fresh_empty_table();
        // The exported list has no duplicates and fits the table, so this time each element is new
        // and nothing is replaced.
        EXPECT_EQ(import_counting(list_array(list), &replaced), (int)want.rows.size());
        EXPECT_EQ(replaced, 0);
        EXPECT_EQ(table(), want.rows);
        EXPECT_EQ(qv_snippets_json(), list);
    }
}
