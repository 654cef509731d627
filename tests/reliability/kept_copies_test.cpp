// A store found unusable is kept aside before a save replaces it, as <store>.bad, .bad.1, ...: at
// most ten such copies, the newest, so that a store that keeps breaking neither fills its
// directory nor runs out of names (which once made every change fail).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "support/fixture.h"

namespace {

void set_mtime(const std::string &file, time_t when) {
    struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// The contents of every kept copy beside snippets.json.
std::set<std::string> kept_contents(const std::string &dir) {
    std::set<std::string> out;
    for (auto &e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().rfind("snippets.json.bad", 0) == 0)
            out.insert(read_file(e.path().string()));
    return out;
}

// The store breaks again (something not JSON) and a change is saved over it.
int break_and_save(const std::string &store, const std::string &bytes, time_t when) {
    write_file(store, bytes);
    set_mtime(store, when);
    qv_store_reload();
    return qv_snippet_add(R"({"trigger":"t","text":"x"})") ||
           qv_snippet_update("t", R"({"trigger":"t","text":"y"})");
}

} // namespace

using KeptCopiesTest = EngineTest;

TEST_F(KeptCopiesTest, OnlyTheNewestTenCopiesAreKept) {
    const std::string store = "snippets.json"; // short, so the whole message fits
    qv_load_defaults();
    FIELD_SET(E.store_path, store.c_str());
    for (int i = 0; i < 13; i++) {
        SCOPED_TRACE(i);
        ASSERT_EQ(break_and_save(store, "broken " + std::to_string(i), 1800000000 + i), 1)
            << qv_last_error();
        if (i == 10) {
            EXPECT_NE(strstr(qv_last_error(), "(1 older copy removed: 10 are kept)"), nullptr)
                << qv_last_error();
        }
    }
    std::set<std::string> want;
    for (int i = 3; i < 13; i++)
        want.insert("broken " + std::to_string(i));
    EXPECT_EQ(kept_contents(dir()), want);
}

TEST_F(KeptCopiesTest, TenThousandEarlierCopiesDoNotStopAChange) {
    const std::string store = "snippets.json"; // short, so the whole message fits
    write_file(store + ".bad", "copy 0");
    for (int i = 1; i < 10000; i++)
        write_file(store + ".bad." + std::to_string(i), "copy " + std::to_string(i));
    qv_load_defaults();
    FIELD_SET(E.store_path, store.c_str());
    ASSERT_EQ(break_and_save(store, "the newest", 2000000000), 1) << qv_last_error();
    EXPECT_NE(strstr(qv_last_error(), "(9991 older copies removed: 10 are kept)"), nullptr)
        << qv_last_error();
    std::set<std::string> want = {"the newest"};
    for (int i = 9991; i < 10000; i++)
        want.insert("copy " + std::to_string(i));
    EXPECT_EQ(kept_contents(dir()), want);
}
