// A store in a directory that another user can write (a team folder): that user keeps planting
// symbolic links at every name a save uses or could use, leading to a file of the victim's. The
// victim's saves must never write through them, and nothing outside the store may change.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "support/fixture.h"

namespace {

const uid_t k_attacker = 65534; // nobody

using SharedDirectoryAttackTest = EngineTest;

// Runs as the attacker until killed: plants a link to target at each name, again and again.
[[noreturn]] void plant_links_forever(const std::string *names, int count,
                                      const std::string &target) {
    if (setgid(k_attacker) != 0 || setuid(k_attacker) != 0) _exit(126);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (;;) {
        for (int i = 0; i < count; i++) {
            unlink(names[i].c_str());
            (void)!symlink(target.c_str(), names[i].c_str());
        }
    }
}

} // namespace

TEST_F(SharedDirectoryAttackTest, PlantedLinksNeverRedirectASave) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run the attacker as a second, unprivileged user (nobody)";
    // The team folder: group-writable for the attacker's group, not sticky (so the kernel's
    // protection of links in sticky directories does not apply).
    ASSERT_EQ(chmod(dir().c_str(), 0755), 0);
    const std::string team = path("team");
    ASSERT_EQ(mkdir(team.c_str(), 0770), 0);
    ASSERT_EQ(chown(team.c_str(), 0, k_attacker), 0);
    ASSERT_EQ(chmod(team.c_str(), 0770), 0);
    const std::string victim = path("bashrc");
    write_file(victim, "precious");
    const std::string store = team + "/snippets.json";
    write_file(store, R"({"snippets":[],"rules":[]})");

    // The fixed temporary name older saves used, and names of the new pattern it can guess.
    const std::string names[] = {store + ".tmp", team + "/.snippets.json.tmp-000000",
                                 team + "/.snippets.json.tmp-XXXXXX"};
    pid_t attacker = fork();
    ASSERT_GE(attacker, 0);
    if (attacker == 0) plant_links_forever(names, 3, victim);

    qv_load_defaults();
    FIELD_SET(E.store_path, store.c_str());
    const int saves = 300;
    int saved = 0;
    for (int i = 0; i < saves; i++) {
        E.snippet_count = 0;
        for (int k = 0; k <= i % 3; k++)
            qv_seed_snippets();
        saved += qv_store_write();
    }
    kill(attacker, SIGKILL);
    int status = 0;
    waitpid(attacker, &status, 0);

    EXPECT_EQ(read_file(victim), "precious") << "a save wrote through a planted link";
    EXPECT_EQ(saved, saves) << qv_last_error();
    struct stat st;
    ASSERT_EQ(lstat(store.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_uid == 0) << "the store is the victim's own file";
    EXPECT_NE(read_file(store).find(">>addr"), std::string::npos);

    // A link planted at the lock's name is not followed either: the save fails, creating nothing.
    const std::string lock_target = path("created-through-the-lock");
    unlink((store + ".lock").c_str());
    ASSERT_EQ(symlink(lock_target.c_str(), (store + ".lock").c_str()), 0);
    ASSERT_EQ(lchown((store + ".lock").c_str(), k_attacker, k_attacker), 0);
    EXPECT_EQ(qv_store_write(), 0);
    EXPECT_FALSE(file_exists(lock_target));
    // Nor one planted at the store's own name (the directory lets the attacker replace it).
    unlink((store + ".lock").c_str());
    ASSERT_EQ(rename(store.c_str(), (team + "/moved").c_str()), 0);
    ASSERT_EQ(symlink(victim.c_str(), store.c_str()), 0);
    ASSERT_EQ(lchown(store.c_str(), k_attacker, k_attacker), 0);
    EXPECT_EQ(qv_store_write(), 0);
    EXPECT_EQ(read_file(victim), "precious");
    printf("[ attack ] %d saves under a planting attacker, none wrote outside the store\n", saved);
}
