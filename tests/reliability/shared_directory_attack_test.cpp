// A store in a directory that another user can write (a team folder): that user keeps planting
// symbolic links at every name a save uses or could use, leading to a file of the victim's. The
// victim's saves must never write through them, and nothing outside the store may change.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <grp.h>
#include <string.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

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

namespace {

// An ordinary user that exists only for these cases (the kernel needs no account for a uid), and
// groups that the cases hand out.
const uid_t k_victim = 61001;
const gid_t k_team_group = 61000, k_other_group = 61002, k_foreign_group = 61003;

// Runs body as uid with primary group gid and the supplementary groups, in a forked child.
std::string as_user(uid_t uid, gid_t gid, std::vector<gid_t> groups,
                    const std::function<void(std::string &)> &body) {
    return in_child([&](std::string &fails) {
        if (setgroups(groups.size(), groups.data()) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
            fails = "cannot become uid " + std::to_string(uid);
        else
            body(fails);
    });
}

const char k_secret[] = "IBAN NZ12-3456-7890123-00";

// Adds the secret snippet to the tables; the save's result and message are the caller's to judge.
void add_secret_table() {
    qv_load_defaults();
    E.snippet_count = 0;
    qv_seed_snippets();
    snippet_rec *r = &E.snippets[E.snippet_count++];
    snippet_clear(r);
    FIELD_SET(r->trigger, ";iban");
    FIELD_SET(r->text, k_secret);
}

// Reads every file in dir that it can open, over and over until killed, and counts on stdout
// each read that held the secret.
[[noreturn]] void read_everything_forever(const std::string &dir, int report_fd) {
    if (setgid(k_attacker) != 0 || setuid(k_attacker) != 0) _exit(126);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int seen = 0;
    for (;;) {
        std::error_code ec;
        for (auto &e : std::filesystem::directory_iterator(dir, ec)) {
            int fd = open(e.path().c_str(), O_RDONLY | O_NONBLOCK);
            if (fd < 0) continue;
            char buf[8192];
            ssize_t n = read(fd, buf, sizeof buf - 1);
            close(fd);
            if (n > 0 && memmem(buf, (size_t)n, k_secret, strlen(k_secret)) && ++seen)
                (void)!write(report_fd, "x", 1);
        }
    }
}

} // namespace

TEST_F(SharedDirectoryAttackTest, AStoreOfAnotherUserIsRefusedAndNeverLeaksTheTable) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a victim and an attacker as two unprivileged users";
    ASSERT_EQ(chmod(dir().c_str(), 0755), 0);
    // A sticky directory that everyone may write (like /tmp), where the attacker made the
    // store's name first, a file that everyone may read and write.
    const std::string sticky = path("sticky");
    ASSERT_EQ(mkdir(sticky.c_str(), 0777), 0);
    ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
    const std::string store = sticky + "/team.json";
    write_file(store, R"({"snippets":[],"rules":[]})");
    ASSERT_EQ(chown(store.c_str(), k_attacker, k_attacker), 0);
    ASSERT_EQ(chmod(store.c_str(), 0666), 0);

    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t reader = fork();
    ASSERT_GE(reader, 0);
    if (reader == 0) read_everything_forever(sticky, report[1]);
    close(report[1]);
    fcntl(report[0], F_SETFL, O_NONBLOCK);

    // The victim as an ordinary user (whose rename the sticky bit stops) and as root (whom it
    // does not stop).
    for (uid_t victim : {k_victim, (uid_t)0}) {
        SCOPED_TRACE(victim ? "an ordinary user" : "root");
        std::string fails = as_user(victim, victim, {}, [&](std::string &f) {
            for (int i = 0; i < 100; i++) {
                add_secret_table();
                FIELD_SET(E.store_path, store.c_str());
                int ok = qv_store_write();
                CHILD_CHECK(f, !ok, "a save replaced the other user's file");
                CHILD_CHECK(f, strstr(qv_last_error(), "belongs to another user (uid 65534)"),
                            std::string("the refusal names the reason: ") + qv_last_error());
                if (!f.empty()) return;
            }
        });
        EXPECT_EQ(fails, "");
    }
    kill(reader, SIGKILL);
    waitpid(reader, nullptr, 0);
    char buf[4096];
    ssize_t leaked = read(report[0], buf, sizeof buf);
    close(report[0]);
    EXPECT_LE(leaked, 0) << "the attacker read the table " << leaked << " times";
    struct stat st;
    ASSERT_EQ(stat(store.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, k_attacker);
    EXPECT_EQ(read_file(store).find(k_secret), std::string::npos);
    EXPECT_EQ(temp_files_beside(store), 0);
    // The lock file takes no mode from the other user's file either.
    ASSERT_EQ(stat((store + ".lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SharedDirectoryAttackTest, AStoreSwappedBetweenLoadAndSaveIsNotReplaced) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a victim and an attacker as two unprivileged users";
    ASSERT_EQ(chmod(dir().c_str(), 0755), 0);
    // A team directory both may write, not sticky: the attacker can rename its own file over
    // the victim's store at any moment.
    const std::string team = path("team");
    ASSERT_EQ(mkdir(team.c_str(), 0770), 0);
    ASSERT_EQ(chown(team.c_str(), 0, k_team_group), 0);
    ASSERT_EQ(chmod(team.c_str(), 0770), 0);
    const std::string store = team + "/snippets.json";
    const std::string planted = team + "/planted.json";
    // The attacker waits for the victim's load, swaps in its own file that everyone may read and
    // write, and says so.
    int go[2], done[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(done), 0);
    fflush(nullptr);
    pid_t attacker = fork();
    ASSERT_GE(attacker, 0);
    if (attacker == 0) {
        gid_t team_group = k_team_group;
        if (setgroups(1, &team_group) != 0 || setgid(k_attacker) != 0 || setuid(k_attacker) != 0)
            _exit(126);
        char c;
        if (read(go[0], &c, 1) != 1) _exit(1);
        umask(0);
        write_file(planted, R"({"snippets":[],"rules":[]})");
        if (rename(planted.c_str(), store.c_str()) != 0) _exit(2);
        _exit(write(done[1], "x", 1) == 1 ? 0 : 3);
    }
    std::string fails = as_user(k_victim, k_victim, {k_team_group}, [&](std::string &f) {
        add_secret_table();
        FIELD_SET(E.store_path, store.c_str());
        CHILD_CHECK(f, qv_store_write() == 1, qv_last_error());
        CHILD_CHECK(f, qv_store_reload() == 1, qv_last_error());
        char c;
        CHILD_CHECK(f, write(go[1], "x", 1) == 1 && read(done[0], &c, 1) == 1, "the swap");
        FIELD_SET(E.snippets[E.snippet_count - 1].text, k_secret);
        CHILD_CHECK(f, qv_store_write() == 0, "the victim saved over the attacker's file");
        CHILD_CHECK(f, strstr(qv_last_error(), "belongs to another user"), qv_last_error());
    });
    int status = 0;
    waitpid(attacker, &status, 0);
    for (int fd : {go[0], go[1], done[0], done[1]})
        close(fd);
    EXPECT_EQ(fails, "");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    struct stat st;
    ASSERT_EQ(stat(store.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, k_attacker) << "the store was replaced";
    EXPECT_EQ(read_file(store).find(k_secret), std::string::npos) << "the table went to a "
                                                                     "file others may read";
    EXPECT_EQ(temp_files_beside(store), 0);
}

TEST_F(SharedDirectoryAttackTest, AnOwnStoreKeepsItsGroupOrLosesTheGroupsBits) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the saves as an ordinary user";
    ASSERT_EQ(chmod(dir().c_str(), 0755), 0);
    struct group_case {
        const char *name;
        gid_t store_group;  // the store's group before the save
        gid_t want_group;   // after it
        unsigned want_mode; // after it
    } cases[] = {
        {"a group of the user's", k_other_group, k_other_group, 0640},
        // The user left that group: its new file's group is another set of people.
        {"a group the user is not in", k_foreign_group, k_victim, 0600},
    };
    for (const group_case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string home = path(std::string("home-") + std::to_string(c.store_group));
        ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
        ASSERT_EQ(chown(home.c_str(), k_victim, k_victim), 0);
        const std::string store = home + "/snippets.json";
        write_file(store, R"({"snippets":[],"rules":[]})");
        ASSERT_EQ(chown(store.c_str(), k_victim, c.store_group), 0);
        ASSERT_EQ(chmod(store.c_str(), 0640), 0);
        std::string fails = as_user(k_victim, k_victim, {k_other_group}, [&](std::string &f) {
            add_secret_table();
            FIELD_SET(E.store_path, store.c_str());
            CHILD_CHECK(f, qv_store_write() == 1, qv_last_error());
        });
        EXPECT_EQ(fails, "");
        struct stat st;
        ASSERT_EQ(stat(store.c_str(), &st), 0);
        EXPECT_EQ(st.st_gid, c.want_group);
        EXPECT_EQ(st.st_mode & 0777, c.want_mode);
        EXPECT_NE(read_file(store).find(k_secret), std::string::npos);
    }
    // Root saving a user's store in that user's own directory leaves it theirs.
    const std::string home = path("home-root-case");
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(chown(home.c_str(), k_victim, k_victim), 0);
    const std::string store = home + "/snippets.json";
    write_file(store, R"({"snippets":[],"rules":[]})");
    ASSERT_EQ(chown(store.c_str(), k_victim, k_victim), 0);
    add_secret_table();
    FIELD_SET(E.store_path, store.c_str());
    ASSERT_EQ(qv_store_write(), 1) << qv_last_error();
    struct stat st;
    ASSERT_EQ(stat(store.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, k_victim);
}
