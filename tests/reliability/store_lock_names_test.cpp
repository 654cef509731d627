// One store reached under several names (a symbolic link to it, a linked directory on the way, a
// path with ".." in it) has one lock: a save through any name waits for a holder through another.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/fixture.h"

using StoreLockNamesTest = EngineTest;

namespace {

// The checks, as whoever runs them; failures come back as text.
void lock_checks(const std::string &dir, std::string &f) {
    auto path = [&](const char *name) { return dir + "/" + name; };
    const std::string store = path("real/snippets.json");
    CHILD_CHECK(f, mkdir(path("real").c_str(), 0700) == 0, "mkdir");
    write_file(store, R"({"snippets":[],"rules":[]})");
    CHILD_CHECK(f, symlink(store.c_str(), path("link.json").c_str()) == 0, "symlink");
    CHILD_CHECK(f, symlink(path("real").c_str(), path("linked-dir").c_str()) == 0, "symlink");
    CHILD_CHECK(f, mkdir(path("other").c_str(), 0700) == 0, "mkdir");
    const std::string names[] = {path("link.json"), path("linked-dir/snippets.json"),
                                 path("other/../real/snippets.json"), "real/snippets.json"};
    EI.save_lock_wait_ms = 50;
    char err[512];
    int held = save_lock_take(store.c_str(), err, sizeof err);
    CHILD_CHECK(f, held >= 0, err);
    for (const std::string &name : names) {
        int fd = save_lock_take(name.c_str(), err, sizeof err);
        CHILD_CHECK(f, fd < 0, name + ": a second name of the store took a lock of its own");
        if (fd >= 0) save_lock_drop(fd);
        CHILD_CHECK(f, strstr(err, "being saved by another process"), name + ": " + err);
        // A save through that name is refused while the other holds the lock, not made beside it.
        qv_load_defaults();
        FIELD_SET(E.store_path, name.c_str());
        CHILD_CHECK(f, qv_store_write() == 0, name + ": saved beside the lock");
    }
    save_lock_drop(held);
    for (const std::string &name : names) {
        int fd = save_lock_take(name.c_str(), err, sizeof err);
        CHILD_CHECK(f, fd >= 0, name + ": " + err);
        save_lock_drop(fd);
    }
    // One lock file, beside the store's real file.
    CHILD_CHECK(f, file_exists(store + ".lock"), "no lock beside the store");
    CHILD_CHECK(f, !file_exists(path("link.json.lock")), "a lock beside the link");
}

} // namespace

TEST_F(StoreLockNamesTest, EveryNameOfOneStoreTakesTheSameLock) {
    // As an ordinary user, whose lock files the permission bits concern (root's do not), when the
    // test may make one up; else as the user running it.
    const uid_t user = 61004;
    bool as_user = geteuid() == 0;
    if (as_user) {
        ASSERT_EQ(chown(dir().c_str(), user, user), 0);
    }
    std::string fails = in_child([&](std::string &f) {
        if (as_user && (setgid(user) != 0 || setuid(user) != 0)) {
            f = "cannot become an ordinary user";
            return;
        }
        lock_checks(dir(), f);
    });
    EXPECT_EQ(fails, "");
}
