// Injected faults of the store save and unusable stores. A failed save reports why, leaves the
// store file byte for byte as it was and no temporary file behind, keeps the change in memory, and
// the next successful save writes it. The tests run as root, so permission bits stop nothing: the
// faults are a file size limit, a regular file or /proc in the way of the directory, and a
// directory where the store should be.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <yyjson.h>

#include <filesystem>
#include <functional>
#include <string>

#include "support/fixture.h"

namespace {

// Faults injected by the running case, reported when it ends (ctest runs each case alone).
int g_faults = 0;
struct fault_report {
    ~fault_report() { printf("[ faults ] %d injected, each with nothing lost\n", g_faults); }
};

// The store's "snippets" and "rules" equal the tables, compared as minified JSON.
std::string minified(yyjson_val *v) {
    size_t len = 0;
    char *s = v ? yyjson_val_write(v, 0, &len) : nullptr;
    std::string out = s ? std::string(s, len) : "<none>";
    free(s);
    return out;
}

::testing::AssertionResult store_matches_table(const std::string &store) {
    std::string bytes = read_file(store);
    yyjson_doc *doc = yyjson_read(bytes.data(), bytes.size(), 0);
    if (!doc) return ::testing::AssertionFailure() << store << " is not valid JSON";
    yyjson_val *root = yyjson_doc_get_root(doc);
    std::string snips = minified(yyjson_obj_get(root, "snippets"));
    std::string rules = minified(yyjson_obj_get(root, "rules"));
    yyjson_doc_free(doc);
    std::string table = qv_snippets_json();
    yyjson_doc *tdoc = yyjson_read(table.data(), table.size(), 0);
    std::string mem = minified(yyjson_obj_get(yyjson_doc_get_root(tdoc), "snippets"));
    yyjson_doc_free(tdoc);
    std::string rules_text = qv_rules_json();
    yyjson_doc *rdoc = yyjson_read(rules_text.data(), rules_text.size(), 0);
    std::string mem_rules = minified(yyjson_doc_get_root(rdoc));
    yyjson_doc_free(rdoc);
    if (snips != mem) return ::testing::AssertionFailure() << "store snippets differ from table";
    if (rules != mem_rules) return ::testing::AssertionFailure() << "store rules differ from table";
    return ::testing::AssertionSuccess();
}

// One management call whose save is made to fail, and how to see its change.
struct change {
    const char *name;
    std::function<int()> call;
    std::function<bool()> in_memory; // the change is in the table
};

const std::string k_big_text(4000, 'x');

std::vector<change> changes() {
    return {
        {"add",
         [] {
             return qv_snippet_add(
                 ("{\"trigger\":\"new\",\"text\":\"" + k_big_text + "\"}").c_str());
         },
         [] { return qv_snippet_find("new") >= 0; }},
        {"update",
         [] {
             return qv_snippet_update(">>email", "{\"trigger\":\">>mail\",\"text\":\"changed\"}");
         },
         [] { return qv_snippet_find(">>mail") == 1 && qv_snippet_find(">>email") < 0; }},
        {"delete", [] { return qv_snippet_delete(">>addr"); },
         [] { return qv_snippet_find(">>addr") < 0 && E.snippet_count == 2; }},
        {"import",
         [] { return qv_snippet_import("[{\"trigger\":\"imp\"},{\"trigger\":\">>signoff\"}]"); },
         [] { return qv_snippet_find("imp") == 3 && E.snippets[2].text[0] == '\0'; }},
        {"rule", [] { return qv_rule_set("editor", "{\"allow\":0}"); },
         [] { return E.rule_count == 1 && E.rules[0].allow == 0; }},
    };
}

} // namespace

using FaultInjectionTest = EngineTest;

TEST_F(FaultInjectionTest, WriteFailureUnderFileSizeLimitKeepsStoreAndChange) {
    fault_report report;
    for (const change &c : changes()) {
        SCOPED_TRACE(c.name);
        std::string fails = in_child([&](std::string &f) {
            ASSERT_EQ(qv_snippet_count(), 3);
            ASSERT_EQ(qv_store_write(), 1);
            const std::string before = read_file("snippets.json");
            signal(SIGXFSZ, SIG_IGN); // the write then fails with EFBIG instead of killing us
            rlimit lim{};
            getrlimit(RLIMIT_FSIZE, &lim);
            rlimit small = lim;
            small.rlim_cur = 16;
            setrlimit(RLIMIT_FSIZE, &small);
            CHILD_CHECK(f, c.call() == 0, "the call reported success");
            CHILD_CHECK(
                f, std::string(qv_last_error()) == "write failed: snippets.json: File too large",
                std::string("message: ") + qv_last_error());
            CHILD_CHECK(f, read_file("snippets.json") == before, "store changed");
            CHILD_CHECK(f, temp_files_beside("snippets.json") == 0, "temporary file left");
            CHILD_CHECK(f, c.in_memory(), "change lost from memory");
            setrlimit(RLIMIT_FSIZE, &lim);
            CHILD_CHECK(f, qv_store_write() == 1, std::string("next save: ") + qv_last_error());
            CHILD_CHECK(f, store_matches_table("snippets.json"), "next save did not write it");
            CHILD_CHECK(f, c.in_memory(), "change lost after the next save");
        });
        EXPECT_EQ(fails, "");
        g_faults++;
    }
}

TEST_F(FaultInjectionTest, DirectoryThatCannotBeCreatedFailsBeforeAnyWrite) {
    fault_report report;
    struct row {
        const char *store;
        const char *fix; // a store path that works afterwards ("": the same, once "plain" is gone)
        const char *reason;
    };
    const row rows[] = {
        {"plain/s.json", "", "Not a directory"},
        {"plain/sub/s.json", "", "Not a directory"},
        {"/proc/self/quavel-none/s.json", "elsewhere/s.json", "No such file or directory"},
    };
    for (const row &r : rows) {
        for (const change &c : changes()) {
            SCOPED_TRACE(std::string(r.store) + " " + c.name);
            engine_reset_for_tests();
            write_file("plain", "a regular file in the way");
            ASSERT_EQ(qv_snippet_count(), 3);
            FIELD_SET(E.store_path, r.store);
            EXPECT_EQ(c.call(), 0);
            EXPECT_EQ(std::string(qv_last_error()),
                      std::string("cannot lock ") + r.store + ".lock: " + r.reason);
            EXPECT_TRUE(c.in_memory());
            EXPECT_EQ(read_file("plain"), "a regular file in the way");
            g_faults++;
            if (r.fix[0])
                FIELD_SET(E.store_path, r.fix);
            else
                ASSERT_EQ(unlink("plain"), 0);
            ASSERT_EQ(qv_store_write(), 1) << qv_last_error();
            EXPECT_TRUE(store_matches_table(E.store_path));
            EXPECT_TRUE(c.in_memory());
            std::filesystem::remove_all("plain");
            std::filesystem::remove_all("elsewhere");
        }
    }
}

TEST_F(FaultInjectionTest, StoreThatIsADirectory) {
    fault_report report;
    for (const change &c : changes()) {
        SCOPED_TRACE(c.name);
        // The path turns into a directory after the store was read: the rename fails.
        engine_reset_for_tests();
        ASSERT_EQ(qv_snippet_count(), 3);
        ASSERT_EQ(mkdir("snippets.json", 0755), 0);
        write_file("snippets.json/inside", "kept");
        EXPECT_EQ(c.call(), 0);
        EXPECT_EQ(std::string(qv_last_error()), "cannot replace snippets.json: Is a directory");
        EXPECT_EQ(temp_files_beside("snippets.json"), 0);
        EXPECT_EQ(read_file("snippets.json/inside"), "kept");
        EXPECT_TRUE(c.in_memory());
        g_faults++;

        // A directory found when the store is read is reported; a save never replaces it.
        engine_reset_for_tests();
        EXPECT_EQ(qv_store_reload(), 0);
        EXPECT_EQ(std::string(qv_last_error()), "cannot read store snippets.json");
        EXPECT_EQ(c.call(), 0);
        EXPECT_EQ(std::string(qv_last_error()), "cannot replace snippets.json: Is a directory");
        EXPECT_EQ(temp_files_beside("snippets.json"), 0);
        EXPECT_FALSE(file_exists("snippets.json.bad"));
        EXPECT_EQ(read_file("snippets.json/inside"), "kept");
        EXPECT_TRUE(c.in_memory());
        g_faults++;

        ASSERT_TRUE(std::filesystem::remove_all("snippets.json") > 0);
        ASSERT_EQ(qv_store_write(), 1) << qv_last_error();
        EXPECT_TRUE(store_matches_table("snippets.json"));
        std::filesystem::remove_all("snippets.json");
    }
}

TEST_F(FaultInjectionTest, UnusableStoreIsKeptAsideWithItsExactBytes) {
    fault_report report;
    const std::string cases[] = {
        "not json at all {",
        "[{\"trigger\":\"x\"}]",
        "\xef\xbb\xbf{\"snippets\":[]}",
        "{\"snippets\":[{\"trigger\":\"\xff\xfe\"}]}",
        std::string("{\"snippets\":[\0\0\0]}", 17),
        "{\"snippets\":[{\"trigger\":\"cut\",\"text\":\"half a sa",
        "{\"snippets\":[]}\n{\"second\":1}",
    };
    for (const std::string &bytes : cases) {
        SCOPED_TRACE(bytes);
        engine_reset_for_tests();
        for (const char *p : {"snippets.json", "snippets.json.bad", "snippets.json.bad.1"})
            unlink(p);
        write_file("snippets.json", bytes);
        EXPECT_EQ(qv_snippet_count(), 3) << "an unusable store reads as absent";
        EXPECT_NE(std::string(qv_last_error()).find("snippets.json.bad"), std::string::npos)
            << qv_last_error();
        ASSERT_EQ(qv_snippet_add("{\"trigger\":\"after\"}"), 1) << qv_last_error();
        EXPECT_EQ(read_file("snippets.json.bad"), bytes);
        EXPECT_NE(std::string(qv_last_error()).find("kept as snippets.json.bad"), std::string::npos)
            << qv_last_error();
        EXPECT_TRUE(store_matches_table("snippets.json"));

        // A second unusable store goes beside the first, which stays as it was.
        write_file("snippets.json", bytes + "!");
        EXPECT_EQ(qv_store_reload(), 0);
        ASSERT_EQ(qv_snippet_delete("after"), 1) << qv_last_error();
        EXPECT_EQ(read_file("snippets.json.bad"), bytes);
        EXPECT_EQ(read_file("snippets.json.bad.1"), bytes + "!");
        EXPECT_TRUE(store_matches_table("snippets.json"));
        g_faults += 2;
    }
}

TEST_F(FaultInjectionTest, OversizedStoreIsKeptAsideWhole) {
    fault_report report;
    // Sparse, so the file costs no disk space; the save keeps it by a hard link.
    const off_t size = (off_t)STORE_READ_LIMIT + 1;
    int fd = open("snippets.json", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "{", 1, 0), 1);
    ASSERT_EQ(ftruncate(fd, size), 0);
    close(fd);
    struct stat before;
    ASSERT_EQ(stat("snippets.json", &before), 0);
    EXPECT_EQ(qv_snippet_count(), 3);
    EXPECT_NE(std::string(qv_last_error()).find("larger than"), std::string::npos)
        << qv_last_error();
    ASSERT_EQ(qv_snippet_add("{\"trigger\":\"after\"}"), 1) << qv_last_error();
    struct stat kept;
    ASSERT_EQ(stat("snippets.json.bad", &kept), 0);
    EXPECT_EQ(kept.st_size, size);
    EXPECT_EQ(kept.st_ino, before.st_ino);
    EXPECT_TRUE(store_matches_table("snippets.json"));
    g_faults++;
}
