// One store reached under several names (a symbolic link to it, a linked directory on the way, a
// path with ".." in it) has one lock: a save through any name waits for a holder through another.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/fixture.h"

using StoreLockNamesTest = EngineTest;

TEST_F(StoreLockNamesTest, EveryNameOfOneStoreTakesTheSameLock) {
    ASSERT_EQ(mkdir(path("real").c_str(), 0700), 0);
    const std::string store = path("real/snippets.json");
    write_file(store, R"({"snippets":[],"rules":[]})");
    ASSERT_EQ(symlink(store.c_str(), path("link.json").c_str()), 0);
    ASSERT_EQ(symlink(path("real").c_str(), path("linked-dir").c_str()), 0);
    ASSERT_EQ(mkdir(path("other").c_str(), 0700), 0);
    const std::string names[] = {path("link.json"), path("linked-dir/snippets.json"),
                                 path("other/../real/snippets.json"), "real/snippets.json"};
    EI.save_lock_wait_ms = 50;
    char err[512];
    int held = save_lock_take(store.c_str(), err, sizeof err);
    ASSERT_GE(held, 0) << err;
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        int fd = save_lock_take(name.c_str(), err, sizeof err);
        EXPECT_LT(fd, 0) << "a second name of the store took a lock of its own";
        if (fd >= 0) save_lock_drop(fd);
        EXPECT_NE(strstr(err, "being saved by another process"), nullptr) << err;
        // A save through that name is refused while the other holds the lock, not made beside it.
        qv_load_defaults();
        FIELD_SET(E.store_path, name.c_str());
        EXPECT_EQ(qv_store_write(), 0);
    }
    save_lock_drop(held);
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        int fd = save_lock_take(name.c_str(), err, sizeof err);
        EXPECT_GE(fd, 0) << err;
        save_lock_drop(fd);
    }
    // One lock file, beside the store's real file.
    EXPECT_TRUE(file_exists(store + ".lock"));
    EXPECT_FALSE(file_exists(path("link.json.lock")));
}
