// A file system without an atomic rename (some FUSE ones copy or link the new file, then remove
// the old one) can stop between the two steps: the store is gone and the save's temporary file,
// complete, is its only copy. The next load recovers from the newest whole one, and the next save
// writes the store from it instead of deleting it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/fixture.h"

namespace {

const char k_saved[] = R"({"snippets":[{"trigger":"old","text":"before","folder":"","apps":""}],)"
                       R"("rules":[]})";
const char k_interrupted[] =
    R"({"snippets":[{"trigger":"old","text":"before","folder":"","apps":""},)"
    R"({"trigger":"kept","text":"only in the temporary file","folder":"","apps":""}],)"
    R"("rules":[{"process":"KEEPASSXC","allow":0,"prefix":""}]})";

void set_mtime(const std::string &file, time_t when) {
    struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

} // namespace

using InterruptedRenameTest = EngineTest;

TEST_F(InterruptedRenameTest, AMissingStoreIsRecoveredFromTheNewestWholeTemporaryFile) {
    const std::string store = path("snippets.json");
    // The interrupted save's file; an older leftover of a save killed earlier; and a newer one
    // cut short by a save killed while it wrote.
    const std::string whole = path(".snippets.json.tmp-Ab12Cd");
    const std::string older = path(".snippets.json.tmp-Ol0000");
    const std::string cut = path(".snippets.json.tmp-Zz99Zz");
    struct row {
        const char *name;
        bool loaded_before; // the host read the store before the interrupted save
    } rows[] = {{"a host that starts now", false}, {"a host that read the store before", true}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        engine_reset_for_tests();
        write_file(store, k_saved);
        qv_load_defaults();
        FIELD_SET(E.store_path, store.c_str());
        if (r.loaded_before) {
            ASSERT_EQ(qv_store_reload(), 1);
        }

        // Another process's save stopped between the two steps of its rename.
        write_file(whole, k_interrupted);
        set_mtime(whole, 2000000000);
        write_file(older, k_saved);
        set_mtime(older, 1900000000);
        write_file(cut, std::string(k_interrupted).substr(0, 60));
        set_mtime(cut, 2000000100);
        ASSERT_EQ(unlink(store.c_str()), 0);

        if (!r.loaded_before) {
            ASSERT_EQ(qv_store_reload(), 1) << qv_last_error();
            EXPECT_NE(strstr(qv_last_error(), "recovered it from"), nullptr) << qv_last_error();
            EXPECT_NE(strstr(qv_last_error(), ".snippets.json.tmp-Ab12Cd"), nullptr);
            EXPECT_EQ(E.snippet_count, 2);
            EXPECT_GE(qv_snippet_find("kept"), 0);
            EXPECT_EQ(E.rule_count, 1);
            // A reader changes nothing: the copy stays until a save has written the store.
            EXPECT_TRUE(file_exists(whole));
        }
        ASSERT_EQ(qv_snippet_add(R"({"trigger":"new","text":"after"})"), 1) << qv_last_error();
        std::string now = read_file(store);
        EXPECT_NE(now.find("only in the temporary file"), std::string::npos) << now;
        EXPECT_NE(now.find("KEEPASSXC"), std::string::npos) << now;
        EXPECT_NE(now.find("\"new\""), std::string::npos) << now;
        EXPECT_EQ(temp_files_beside(store), 0) << "the save removes the leftovers once written";
    }
}
