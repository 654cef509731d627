// Adding, updating and deleting snippets: the order of the checks, the table's invariants, the
// zeros behind every NUL, the save after each change, and the store read before first use.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "unit/api_helpers.h"

namespace {

// Edits the snippet table through the API and checks the result in memory, in the store file and
// in the bytes behind each string. SnippetEditTest starts from the three built-in snippets and a
// written store, so a refused call can be shown to have changed neither. An accepted edit changes
// the table first and saves afterwards, which is why a failed save returns 0 with the edit still
// in memory. The other suites use the plain engine fixture, since they need the state before first
// use or a store location of their own.
class SnippetEditTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        // The tests count on >>addr, >>email and >>signoff at indices 0 to 2; the first snippet
        // added lands at 3.
        ASSERT_EQ(qv_snippet_count(), 3);
        ASSERT_EQ(qv_store_write(), 1); // a store file to compare against
    }

    // The table and the store file are what they were before the failing call.
    void expect_untouched(const std::vector<Row> &rows, const std::string &file) {
        EXPECT_EQ(table(), rows);
        EXPECT_EQ(read_file("snippets.json"), file);
        // Row and file comparisons would miss a refused edit that had already written part of its
        // text behind a string's end.
        EXPECT_TRUE(table_zeros_behind());
    }
};

// Holds bare pointers for the inputs, so the strings they point to must outlive the array. The
// message is a std::string, which makes EXPECT_EQ compare text and not addresses.
struct Failure {
    const char *trigger; // update and delete only
    const char *json;
    std::string message;
};

std::string long_text(size_t n) {
    return std::string(n, 'x');
}

} // namespace

using SnippetPrologueTest = EngineTest;

// Each case makes its call the first one after a reset and returns true only if the result depends
// on the file's content, not on the built-in snippets.
TEST_F(SnippetPrologueTest, EveryEntryPointReadsTheStoreBeforeUsingTheTable) {
    struct Case {
        const char *name;
        std::function<bool()> saw_store;
    } cases[] = {
        {"add",
         [] {
             // The duplicate error is the proof here: without the file, "stored" would be a new
             // trigger and the add would succeed.
             return qv_snippet_add(R"({"trigger":"stored"})") == 0 &&
                    std::string(qv_last_error()) == "trigger already exists: stored";
         }},
        {"update", [] { return qv_snippet_update("stored", R"({"trigger":"stored"})") == 1; }},
        {"delete", [] { return qv_snippet_delete("stored") == 1 && E.snippet_count == 0; }},
        {"snippet_json", [] { return qv_snippet_json("stored") != nullptr; }},
        {"snippets_json",
         [] {
             // The file's snippets take the place of the built-in ones, so >>addr must be absent
             // and not merely joined by "stored".
             std::string s = qv_snippets_json();
             return s.find("stored") != std::string::npos && s.find(">>addr") == std::string::npos;
         }},
        {"import",
         [] {
             // A trigger that is already there is not added a second time, so the count stays at
             // 1.
             return qv_snippet_import(R"([{"trigger":"stored"}])") == 0 && E.snippet_count == 1;
         }},
        {"import_ex",
         [] {
             int replaced = 0;
             // The && makes sure the call has finished before replaced is read.
             return qv_snippet_import_ex(R"([{"trigger":"stored"}])", &replaced) == 0 &&
                    replaced == 1;
         }},
        {"rule_set", [] { return qv_rule_set("other", nullptr) == 1 && E.rule_count == 2; }},
        {"rule_remove", [] { return qv_rule_remove("editor") == 1 && E.rule_count == 0; }},
        {"rules_json",
         [] { return std::string(qv_rules_json()).find("EDITOR") != std::string::npos; }},
    };
    for (const Case &c : cases) {
        // Without the reset, the first case's load would serve the later ones. The file is written
        // anew too, as the case before may have changed it.
        engine_reset_for_tests();
        write_file("snippets.json", R"({"snippets":[{"trigger":"stored","text":"from file"}],)"
                                    R"("rules":[{"process":"EDITOR","allow":0}]})");
        EXPECT_TRUE(c.saw_store()) << c.name << ": " << qv_last_error();
        EXPECT_EQ(E.defaults_loaded, 1) << c.name;
        EXPECT_STREQ(E.store_path, "snippets.json") << c.name;
        const std::string name = c.name;
        // The file holds one rule. Only rule_set adds one and only rule_remove takes it away; the
        // snippet calls must leave it in place.
        EXPECT_EQ(E.rule_count, name == "rule_set" ? 2 : name == "rule_remove" ? 0 : 1) << name;
    }
}

TEST_F(SnippetEditTest, AddFailuresComeInOrderAndChangeNothing) {
    // One byte over the limit of 255. The string is a named variable because the case array keeps
    // only its pointer; a temporary would be gone by the time the loop runs.
    const std::string too_long_trigger = "{\"trigger\":\"" + std::string(256, 't') + "\"}";
    // Validation of the object comes before the duplicate test: a known trigger with an
    // over-long text is refused for its text.
    const std::string dup_too_long =
        "{\"trigger\":\">>addr\",\"text\":\"" + long_text(65536) + "\"}";
    // The parser is strict: comments, a trailing comma and a second value after the object are
    // refused. Then come the type of the root, the trigger's presence and length, the text's
    // length, and last the duplicate.
    const Failure cases[] = {
        {nullptr, nullptr, "add: empty json"},
        {nullptr, "", "add: empty json"},
        {nullptr, "{", "snippet json parse failed"},
        {nullptr, R"({"trigger":"a"} // note)", "snippet json parse failed"},
        {nullptr, R"(/* note */ {"trigger":"a"})", "snippet json parse failed"},
        {nullptr, R"({"trigger":"a",})", "snippet json parse failed"},
        {nullptr, R"({"trigger":"a"} {"trigger":"b"})", "snippet json parse failed"},
        {nullptr, R"([{"trigger":"a"}])", "snippet must be a JSON object"},
        {nullptr, R"("a")", "snippet must be a JSON object"},
        {nullptr, R"({"text":"no trigger"})", "snippet missing 'trigger'"},
        {nullptr, too_long_trigger.c_str(), "trigger too long (max 255)"},
        {nullptr, dup_too_long.c_str(), "text too long (max 65535)"},
        {nullptr, R"({"trigger":">>addr","text":"other"})", "trigger already exists: >>addr"},
        {nullptr, R"({"trigger":">>signoff"})", "trigger already exists: >>signoff"},
    };
    const auto rows = table();
    const std::string file = read_file("snippets.json");
    for (const Failure &c : cases) {
        EXPECT_EQ(qv_snippet_add(c.json), 0) << (c.json ? c.json : "NULL");
        EXPECT_EQ(qv_last_error(), c.message) << (c.json ? c.json : "NULL");
        expect_untouched(rows, file);
    }
}

TEST_F(SnippetEditTest, AddAppendsSavesAndKeepsAnEarlierError) {
    // A successful add does not clear the error text, so a caller must go by the return value and
    // read the message only after a failure.
    qv_set_err_internal("earlier");
    // Triggers are byte strings: another letter case is another trigger.
    ASSERT_EQ(qv_snippet_add(R"({"trigger":">>ADDR","text":"caps","folder":"F","apps":"a,b"})"), 1);
    EXPECT_STREQ(qv_last_error(), "earlier");
    ASSERT_EQ(qv_snippet_count(), 4);
    EXPECT_EQ(qv_snippet_find(">>ADDR"), 3);
    EXPECT_EQ(qv_snippet_find(">>addr"), 0);
    EXPECT_EQ(table()[3], (Row{">>ADDR", "caps", "F", "a,b"}));
    // The file keeps the table's order, with the new trigger at the end.
    EXPECT_EQ(store_triggers(),
              (std::vector<std::string>{">>addr", ">>email", ">>signoff", ">>ADDR"}));

    // Members left out take their defaults.
    ASSERT_EQ(qv_snippet_add(R"({"trigger":"bare"})"), 1);
    // Text and folder default to empty, but apps defaults to "*".
    EXPECT_EQ(table()[4], (Row{"bare", "", "", "*"}));
    EXPECT_TRUE(table_zeros_behind());
}

TEST_F(SnippetEditTest, AddAtCapacityTestsTheDuplicateFirst) {
    // Stops one short of the limit, so the last slot is filled by a real add, which must still
    // succeed.
    fill_to(MAX_SNIPPETS - 1);
    ASSERT_EQ(qv_snippet_add(R"({"trigger":"last"})"), 1);
    ASSERT_EQ(E.snippet_count, MAX_SNIPPETS);
    EXPECT_EQ(qv_snippet_find("last"), MAX_SNIPPETS - 1);

    const auto rows = table();
    const std::string file = read_file("snippets.json");
    EXPECT_EQ(qv_snippet_add(R"({"trigger":"one more"})"), 0);
    EXPECT_STREQ(qv_last_error(), "snippet limit reached");
    expect_untouched(rows, file);
    // t0007 came from fill_to. On a full table both errors would apply, and the duplicate is the
    // one reported.
    EXPECT_EQ(qv_snippet_add(R"({"trigger":"t0007"})"), 0);
    EXPECT_STREQ(qv_last_error(), "trigger already exists: t0007");
    expect_untouched(rows, file);
}

TEST_F(SnippetEditTest, UpdateFailuresComeInOrderAndChangeNothing) {
    // Valid JSON, so that in rows using it the fault lies with the trigger argument.
    const char *valid = R"({"trigger":"x"})";
    // An empty trigger is treated like a null one here, whereas delete looks it up. With a known
    // trigger, the JSON goes through the same checks as in add, and the clash with another record
    // comes last.
    const Failure cases[] = {
        {nullptr, valid, "update: null trigger"},
        {"", valid, "update: null trigger"},
        {"", nullptr, "update: null trigger"},
        // The trigger is looked up before the JSON text is looked at.
        {"nope", nullptr, "no such trigger: nope"},
        {"nope", "", "no such trigger: nope"},
        {"nope", "{not json", "no such trigger: nope"},
        {">>ADDR", valid, "no such trigger: >>ADDR"},
        {">>addr", nullptr, "update: empty json"},
        {">>addr", "", "update: empty json"},
        {">>addr", "{not json", "snippet json parse failed"},
        {">>addr", R"({"trigger":"x",})", "snippet json parse failed"},
        {">>addr", R"({"trigger":"x"} /* c */)", "snippet json parse failed"},
        {">>addr", "[]", "snippet must be a JSON object"},
        {">>addr", "\"x\"", "snippet must be a JSON object"},
        {">>addr", R"({"trigger":""})", "snippet missing 'trigger'"},
        // Renaming onto another record's trigger names the candidate's trigger.
        {">>addr", R"({"trigger":">>email"})", "trigger already exists: >>email"},
        {">>signoff", R"({"trigger":">>addr","text":"t"})", "trigger already exists: >>addr"},
    };
    const auto rows = table();
    const std::string file = read_file("snippets.json");
    for (const Failure &c : cases) {
        SCOPED_TRACE(std::string(c.trigger ? c.trigger : "NULL") + " / " +
                     (c.json ? c.json : "NULL"));
        EXPECT_EQ(qv_snippet_update(c.trigger, c.json), 0);
        EXPECT_EQ(qv_last_error(), c.message);
        expect_untouched(rows, file);
    }
}

TEST_F(SnippetEditTest, UpdateIsAFullReplacementAtTheSameIndex) {
    // Names only the trigger, so text, folder and apps must fall back to their defaults; an update
    // does not merge with the old record. The neighbours are compared too, to show that they stay
    // as they were.
    ASSERT_EQ(qv_snippet_update(">>email", R"({"trigger":">>email"})"), 1);
    EXPECT_EQ(
        table(),
        (std::vector<Row>{{">>addr", "123 Example Street\nAuckland 1010\nNew Zealand", "Home", "*"},
                          {">>email", "", "", "*"},
                          {">>signoff", "Kind regards,\nName", "Work", "*"}}));
    EXPECT_TRUE(table_zeros_behind());

    // An empty apps member is stored as empty; only a missing one becomes "*".
    ASSERT_EQ(qv_snippet_update(">>email", R"({"trigger":">>email","text":"b","apps":""})"), 1);
    EXPECT_EQ(table()[1], (Row{">>email", "b", "", ""}));
}

TEST_F(SnippetEditTest, UpdateRenamesInPlace) {
    ASSERT_EQ(qv_snippet_update(">>addr", R"({"trigger":">>home","text":"h"})"), 1);
    // The find returns -1 for an unknown trigger, and the old name is unknown as soon as the
    // rename is done.
    EXPECT_EQ(qv_snippet_find(">>addr"), -1);
    EXPECT_EQ(qv_snippet_find(">>home"), 0);
    EXPECT_EQ(store_triggers(), (std::vector<std::string>{">>home", ">>email", ">>signoff"}));
    EXPECT_EQ(qv_snippet_update(">>addr", R"({"trigger":">>addr"})"), 0);
    EXPECT_STREQ(qv_last_error(), "no such trigger: >>addr");
    // A rename to another letter case is a rename, not a clash.
    ASSERT_EQ(qv_snippet_update(">>home", R"({"trigger":">>HOME"})"), 1);
    EXPECT_EQ(qv_snippet_find(">>HOME"), 0);
    EXPECT_EQ(E.snippet_count, 3);
}

TEST_F(SnippetEditTest, DeleteFailuresChangeNothing) {
    // The empty trigger is looked up like any other, so its message ends after the colon. Letter
    // case and a trailing blank count as part of the trigger; nothing is trimmed or folded.
    const Failure cases[] = {
        {nullptr, nullptr, "delete: null trigger"},
        {"", nullptr, "no such trigger: "},
        {"nope", nullptr, "no such trigger: nope"},
        {">>Addr", nullptr, "no such trigger: >>Addr"},
        {">>addr ", nullptr, "no such trigger: >>addr "},
    };
    const auto rows = table();
    const std::string file = read_file("snippets.json");
    for (const Failure &c : cases) {
        EXPECT_EQ(qv_snippet_delete(c.trigger), 0) << (c.trigger ? c.trigger : "NULL");
        EXPECT_EQ(qv_last_error(), c.message);
        expect_untouched(rows, file);
    }
}

TEST_F(SnippetEditTest, DeleteShiftsTheRestUpInOrder) {
    // A copy taken before the deletes, so the shifted rows can be checked against their original
    // content.
    const auto rows = table();
    ASSERT_EQ(qv_snippet_delete(">>addr"), 1);
    EXPECT_EQ(table(), (std::vector<Row>{rows[1], rows[2]}));
    EXPECT_EQ(store_triggers(), (std::vector<std::string>{">>email", ">>signoff"}));
    EXPECT_TRUE(table_zeros_behind()) << "the vacated slot is cleared";

    ASSERT_EQ(qv_snippet_delete(">>signoff"), 1); // the last one: nothing moves
    EXPECT_EQ(table(), (std::vector<Row>{rows[1]}));
    EXPECT_TRUE(table_zeros_behind());
    ASSERT_EQ(qv_snippet_delete(">>email"), 1);
    EXPECT_EQ(E.snippet_count, 0);
    EXPECT_TRUE(table_zeros_behind());
    // An emptied table is saved as an empty list; the built-in snippets do not come back in its
    // place.
    EXPECT_EQ(store_triggers(), std::vector<std::string>{});
}

TEST_F(SnippetEditTest, DeleteTheFirstOfAFullTable) {
    // Deleting index 0 of a full table is the longest shift possible: each remaining record moves
    // down by one index.
    fill_to(MAX_SNIPPETS);
    ASSERT_EQ(qv_snippet_delete("t0000"), 1);
    ASSERT_EQ(E.snippet_count, MAX_SNIPPETS - 1);
    for (int i = 0; i < MAX_SNIPPETS - 1; i++)
        ASSERT_EQ(E.snippets[i].trigger, trig(i + 1)) << i;
    // The former last record now sits one slot lower. Checking its text shows that whole records
    // moved, not just the triggers.
    EXPECT_EQ(E.snippets[MAX_SNIPPETS - 2].text, "text " + std::to_string(MAX_SNIPPETS - 1));
    EXPECT_TRUE(table_zeros_behind());
    // Success needs both effects of the delete: a free slot, and t0000 no longer counting as a
    // duplicate.
    EXPECT_EQ(qv_snippet_add(R"({"trigger":"t0000"})"), 1) << "the table has room again";
}

TEST_F(SnippetEditTest, ShorterTextsLeaveOnlyZerosBehind) {
    // Records of falling length: every shift and the update put a short text over a long one.
    const Row big{std::string(255, 'T'), long_text(60000), std::string(127, 'F'),
                  std::string(511, 'A')};
    const Row mid{"mid", long_text(3000), "folder", "a,b,c"};
    const Row small{"s", "x", "", ""};
    fill_to(0);
    put(big);
    put(mid);
    put(small);
    // Another trigger letter avoids a duplicate of the first big record. A long record at the end
    // means the vacated slot has 60000 bytes of text to clear.
    put({std::string(255, 'U'), big.text, big.folder, big.apps});

    ASSERT_EQ(qv_snippet_update(big.trigger.c_str(), R"({"trigger":"short","text":"y"})"), 1);
    EXPECT_EQ(table()[0], (Row{"short", "y", "", "*"}));
    EXPECT_TRUE(table_zeros_behind());

    // Three records move: 3000 bytes land on "y", then one byte on those 3000, then 60000 on that
    // one. The middle move is the one that would leave old text behind.
    ASSERT_EQ(qv_snippet_delete("short"), 1);
    EXPECT_EQ(table()[0], mid);
    EXPECT_EQ(table()[1], small);
    EXPECT_TRUE(table_zeros_behind());
    // Repeats the shift with "s" going over "mid", so a tail of the 3000-byte text would show in
    // slot 0.
    ASSERT_EQ(qv_snippet_delete("mid"), 1);
    EXPECT_EQ(table()[0], small);
    EXPECT_EQ(table()[1].text, big.text);
    EXPECT_TRUE(table_zeros_behind());
}

// A save that fails leaves the change in memory and hands on the save's message; a later save
// writes it. Every management call that saves is run against two ways of making the save fail.
using SnippetFailedSaveTest = EngineTest;

TEST_F(SnippetFailedSaveTest, ChangeStaysInMemoryUntilALaterSave) {
    // The two obstacles stop the save at different steps. The first prevents even the lock file
    // from being opened; the second lets the save run up to the final replacement, when a
    // temporary file exists and has to be removed again.
    struct Breaker {
        const char *name;
        const char *store; // relative to the working directory
        std::function<void()> brk, mend;
        const char *message;
    } breakers[] = {
        {"parent is a regular file", "sub/s.json", [] { write_file("sub", "x"); },
         [] { unlink("sub"); }, "cannot lock sub/s.json.lock: Not a directory"},
        {"store is a directory", "snippets.json", [] { mkdir("snippets.json", 0755); },
         [] { rmdir("snippets.json"); }, "cannot replace snippets.json: Is a directory"},
    };
    // The call's return value and in_memory are checked separately, because after a failed save
    // they disagree: the call gives 0 and the edit is there.
    struct Op {
        const char *name;
        std::function<int()> call;
        std::function<bool()> in_memory;
        const char *saved_trigger; // the store must then list this trigger ("" for rules)
    } ops[] = {
        {"add", [] { return qv_snippet_add(R"({"trigger":"new"})"); },
         [] {
             return qv_snippet_count() == 4 && qv_snippet_field(3, "trigger") == std::string("new");
         },
         "new"},
        {"update", [] { return qv_snippet_update(">>addr", R"({"trigger":"renamed"})"); },
         [] { return qv_snippet_field(0, "trigger") == std::string("renamed"); }, "renamed"},
        {"delete", [] { return qv_snippet_delete(">>addr"); },
         [] {
             return qv_snippet_count() == 2 &&
                    qv_snippet_field(0, "trigger") == std::string(">>email");
         },
         ">>email"},
        {"import", [] { return qv_snippet_import(R"([{"trigger":"imp"}])"); },
         [] {
             return qv_snippet_count() == 4 && qv_snippet_field(3, "trigger") == std::string("imp");
         },
         "imp"},
        {"rule_set", [] { return qv_rule_set("app", R"({"allow":0})"); },
         [] { return E.rule_count == 1 && std::string(E.rules[0].process) == "APP"; }, ""},
    };
    for (const Breaker &b : breakers) {
        for (const Op &op : ops) {
            SCOPED_TRACE(std::string(b.name) + " / " + op.name);
            // Each pairing starts with a fresh engine and an empty directory; a store written by
            // the one before would otherwise be loaded in place of the three built-in snippets.
            engine_reset_for_tests();
            for (const auto &e : std::filesystem::directory_iterator(dir()))
                std::filesystem::remove_all(e.path());
            ASSERT_EQ(qv_configure((std::string(R"({"store":")") + b.store + "\"}").c_str()), 1);
            // Besides checking the start, this has the table loaded before the obstacle is put in
            // place, so that only the save runs into it.
            ASSERT_EQ(qv_snippet_count(), 3);
            b.brk();
            // 0 here does not mean that nothing changed, unlike the refusals tested above.
            EXPECT_EQ(op.call(), 0);
            EXPECT_STREQ(qv_last_error(), b.message);
            EXPECT_TRUE(op.in_memory());
            EXPECT_EQ(temp_files_beside(b.store), 0) << "no temporary left";
            b.mend();
            // With the obstacle gone the whole table is written. For sub/s.json this includes
            // creating the directory sub, which does not exist after the unlink.
            ASSERT_EQ(qv_store_write(), 1) << qv_last_error();
            EXPECT_TRUE(op.in_memory());
            std::string saved = read_file(b.store);
            if (op.saved_trigger[0]) {
                auto t = store_triggers(b.store);
                EXPECT_NE(std::find(t.begin(), t.end(), op.saved_trigger), t.end()) << saved;
                // Needed for delete above all: finding >>email would also succeed if >>addr were
                // still in the file, but the count of 2 would not match.
                EXPECT_EQ(t.size(), (size_t)qv_snippet_count()) << saved;
            } else {
                // The rule case has no trigger to look for, so the saved text of the rule is
                // searched for as it stands.
                EXPECT_NE(saved.find(R"({"process":"APP","allow":0,"prefix":""})"),
                          std::string::npos)
                    << saved;
            }
        }
    }
}

// Host threads editing at once: every add is checked and applied as one step, so each trigger is
// added exactly once and the table stays contiguous.
TEST_F(SnippetEditTest, ConcurrentAddsAddEachTriggerOnce) {
    constexpr int k_threads = 4, k_triggers = 100;
    // The threads increment it together, so a plain int would be a data race.
    std::atomic<int> added{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; t++) {
        // t is captured by value because the loop goes on changing it while the thread runs; added
        // outlives the threads, which are joined below.
        threads.emplace_back([t, &added] {
            for (int i = 0; i < k_triggers; i++) {
                // 7 and 100 share no factor, so each thread visits all 100 triggers once. Thread 0
                // goes 0, 7, 14 and thread 1 goes 31, 38, 45, which lets them collide at different
                // moments.
                int n = (i * 7 + t * 31) % k_triggers; // each thread in its own order
                std::string json = "{\"trigger\":\"" + trig(n) + "\"}";
                // Of the 400 calls, 300 must be refused as duplicates; those return 0 and are not
                // counted.
                if (qv_snippet_add(json.c_str())) added++;
            }
        });
    }
    for (auto &th : threads)
        th.join();
    // More than 100 would mean that two threads both passed the duplicate test for one trigger
    // before either had added it.
    EXPECT_EQ(added.load(), k_triggers);
    ASSERT_EQ(qv_snippet_count(), 3 + k_triggers);
    std::set<std::string> seen;
    // insert reports false in second when the trigger was already seen, which exposes a duplicate
    // record.
    for (const Row &r : table())
        EXPECT_TRUE(seen.insert(r.trigger).second) << r.trigger;
    EXPECT_TRUE(table_zeros_behind());
    // The file must hold all 103 as well: a save of an older state finishing last would leave it
    // short.
    EXPECT_EQ(store_triggers().size(), (size_t)(3 + k_triggers));
}
