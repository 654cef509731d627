// Host calls and watch passes on several threads at once. Built with ThreadSanitizer these cases
// also prove the absence of data races (label "concurrency").
#include <string.h>
#include <yyjson.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/fixture.h"

namespace {

// Reads a counter the way the engine writes it, so that the test itself adds no race.
int64_t expanded_now() {
    QV_LOCKED;
    return E.expanded;
}

using ConcurrencyTest = EngineTest;

// The double takes two seconds to type, and a second thread makes host calls meanwhile. If a call
// waited for the typing, the expansion would already be counted when the thread is joined, and the
// check for 0 would fail.
TEST_F(ConcurrencyTest, SlowTypingBlocksNoOtherCall) {
    td_script s;
    s.clipboard_present = true;
    s.clipboard = "x >>addr";
    s.type_delay_ms = 2000;
    ASSERT_EQ(qv_start(R"({"poll_ms":20})"), 1);
    // Setting the text before the worker's first read could make it the baseline, and then no
    // expansion would follow.
    ASSERT_TRUE(wait_until([] { return td_get_counts().clipboard_reads >= 1; }));
    td_set(s); // copied after the start: the worker's baseline was the empty clipboard
    // The double records a text before it starts its slow typing.
    ASSERT_TRUE(wait_until([] { return td_typed_texts().size() == 1; }));

    int count = -1, deleted = -1;
    std::thread host([&] {
        count = qv_snippet_count();
        deleted = qv_snippet_delete(">>addr"); // the pass works from its own copy
    });
    host.join();
    EXPECT_EQ(count, 3);
    EXPECT_EQ(deleted, 1);
    EXPECT_EQ(expanded_now(), 0) << "the other thread returned while the typing went on";

    // The 5 s limit of wait_until leaves room for the 2 s of typing.
    ASSERT_TRUE(wait_until([] { return expanded_now() == 1; }));
    qv_stop();
    EXPECT_STREQ(E.last_trigger, ">>addr");
    // The snippet was deleted during the typing, yet its full text is recorded; only the table
    // shrank, from 3 to 2.
    EXPECT_STREQ(E.last_expanded, "123 Example Street\nAuckland 1010\nNew Zealand");
    EXPECT_EQ(E.snippet_count, 2);
}

// The "snippets" and "rules" members of a JSON document, written minified for comparison.
std::string member(const std::string &json, const char *key) {
    yyjson_doc *doc = yyjson_read(json.data(), json.size(), 0);
    if (!doc) return "<unparsable>";
    yyjson_val *v = yyjson_obj_get(yyjson_doc_get_root(doc), key);
    // The writer returns an allocated string, or null on failure; r copies it before it is freed.
    char *out = v ? yyjson_val_write(v, 0, nullptr) : nullptr;
    std::string r = out ? out : "<absent>";
    free(out);
    yyjson_doc_free(doc);
    return r;
}

// Six host threads run the management, expansion and watch calls while the worker polls and a
// feeder changes what it sees. Calls with a predictable result are checked on the spot; the totals
// and the store file are compared once all threads are done.
TEST_F(ConcurrencyTest, WorkerAndHostsTogether) {
    td_set_clipboard("start");
    td_set_process("code");
    ASSERT_EQ(qv_start(R"({"poll_ms":20})"), 1);

    std::atomic<bool> done{false};
    // Feeds the worker changing clipboard texts, some ending with triggers that come and go, and
    // alternates typed and skipped results (both count as expansions).
    std::thread feeder([&] {
        const char *texts[] = {"x >>addr",  "y ;h0_4", "z ;h1_9 ", "plain",
                               "w >>email", "v ;imp2", "",         "q ;h2_12"};
        const char *apps[] = {"code", "term.exe", nullptr, "CODE.EXE"};
        for (unsigned i = 0; !done; i++) {
            // Every eleventh round the clipboard is absent. As 11 and 8 share no factor, the gap
            // moves through the texts: round 10 replaces texts[2], round 21 texts[5].
            td_set_clipboard(i % 11 == 10 ? nullptr : texts[i % 8]);
            td_set_process(apps[i % 4]);
            td_set_type_result(i % 3 == 0 ? TYPE_SKIPPED : 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });

    // 240 rounds give each of the eight switch cases 30 turns per thread.
    const int hosts = 6, rounds = 240;
    std::atomic<int> failures{0};
    // Threads only add to an atomic count, which is tested after they are joined.
    auto check = [&](bool ok) {
        if (!ok) failures++;
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < hosts; t++) {
        threads.emplace_back([&, t] {
            // The thread number is part of the name (";h2_16" for t = 2, i = 16), so hosts never
            // add, update or delete each other's triggers and the results checked below stay
            // predictable.
            auto trig = [t](int i) { return ";h" + std::to_string(t) + "_" + std::to_string(i); };
            for (int i = 0; i < rounds; i++) {
                std::string json;
                switch (i % 8) {
                case 0:
                    json = R"({"trigger":")" + trig(i) +
                           R"(","text":"T{random6} {date}","apps":"code, term"})";
                    check(qv_snippet_add(json.c_str()) == 1);
                    break;
                case 1:
                    json = R"({"trigger":")" + trig(i - 1) + R"(","text":"U {clipboard}"})";
                    // Updates the trigger this thread added in the round before: round 9 changes
                    // the one from round 8.
                    check(qv_snippet_update(trig(i - 1).c_str(), json.c_str()) == 1);
                    break;
                case 2:
                    // Deletes only every second added trigger: round 2 removes that of round 0,
                    // round 10 leaves that of round 8. Some snippets thus survive for the later
                    // rounds and the final comparison.
                    if (i % 16 == 2) check(qv_snippet_delete(trig(i - 2).c_str()) == 1);
                    break;
                case 3:
                    json = R"([{"trigger":";imp)" + std::to_string(i % 5) +
                           R"(","text":"I"},{"trigger":""}])";
                    // The five ";imp" names are shared by all hosts, so imports collide on
                    // purpose; the result is not checked.
                    qv_snippet_import(json.c_str());
                    break;
                case 4:
                    json = std::string(R"({"allow":)") + ((i / 8) % 2 ? "true" : "false") +
                           R"(,"prefix":";"})";
                    check(qv_rule_set(t % 2 ? "code" : "term.exe", json.c_str()) == 1);
                    // Rereads the store every fourth turn (rounds 4, 36, 68 and so on) while other
                    // hosts change it. A change missing from the file would be lost here and make
                    // a later update or delete fail.
                    if (i % 32 == 4) check(qv_store_reload() == 1);
                    break;
                case 5:
                    check(qv_expand(">>email") == 1);
                    // Unchecked, because the trigger may be gone: round 5 asks for the one deleted
                    // in round 2, round 13 for one that was kept.
                    qv_expand(trig(i - 5).c_str());
                    break;
                case 6:
                    check(qv_stats_json() != nullptr);
                    check(qv_last_expanded() != nullptr);
                    check(qv_snippets_json() != nullptr);
                    check(qv_rules_json() != nullptr);
                    check(qv_status() == 1);
                    // Must be refused, as the worker runs; the check of poll_ms at the end relies
                    // on it.
                    check(qv_configure(R"({"poll_ms":50})") == 0);
                    break;
                case 7:
                    qv_watch_pass_text(("x " + trig(i - 7)).c_str(), t % 2 ? "code" : nullptr);
                    qv_watch_find("x >>addr", "term");
                    qv_watch_pass(); // alongside the worker's own passes
                    check(qv_render("{year}{random6}") != nullptr);
                    qv_snippet_find(">>addr");
                    break;
                }
            }
        });
    }
    for (auto &th : threads)
        th.join();
    // Set only after the hosts are joined, so the worker gets changing input for as long as they
    // run.
    done = true;
    feeder.join();
    // Stops the worker before E is read directly and the file is compared with the table.
    qv_stop();

    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(E.poll_ms, 20) << "no configuration got through while running";
    EXPECT_EQ(E.today, E.expanded);
    // Holds for typed and skipped results alike, from the worker and from the hosts; the double's
    // log is not cleared during the case.
    EXPECT_EQ(E.expanded, (int64_t)td_typed_texts().size()) << "every typing counted once";
    EXPECT_GT(td_get_counts().process_reads, 10) << "the worker ran passes meanwhile";

    std::string file = read_file("snippets.json");
    std::string table = qv_snippets_json();
    // Both sides go through the same writer, so only content and order can differ, not spacing.
    EXPECT_EQ(member(table, "snippets"), member(file, "snippets"));
    // The rules call returns the bare value, which is wrapped in an object so that member can find
    // it by key.
    EXPECT_EQ(member(std::string("{\"rules\":") + qv_rules_json() + "}", "rules"),
              member(file, "rules"));
}

} // namespace
