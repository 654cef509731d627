// Crash safety of the store save: a process saving in a loop is killed with SIGKILL at random
// moments, inside the write, the sync, the rename, the temporary file's creation and the save lock.
// The store must always be one of the two complete tables it alternates between, a temporary file
// left by a killed save must never stop the next save (which removes it), and a killed lock holder
// never leaves the store locked.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>

#include "reliability/saver_tables.h"
#include "support/child_process.h"
#include "support/fixture.h"

namespace {

const int k_kills = 300;

// The exact bytes a save of table A or B writes, made by this process with the same code.
std::string reference_store(char which, const std::string &path) {
    qv_load_defaults();
    FIELD_SET(E.store_path, path.c_str());
    saver_fill(which);
    EXPECT_EQ(qv_store_write(), 1) << qv_last_error();
    return read_file(path);
}

// uid >= 0: the saver runs as that user (root's writes ignore permission bits). Its stdout is a
// pipe (out of the result).
child_process spawn_saver(const std::string &saver, const std::string &store, const char *mode,
                          int uid) {
    child_options o;
    o.out = child_io::pipe;
    o.before_exec = [uid] {
        if (uid >= 0 && (setgid((gid_t)uid) != 0 || setuid((uid_t)uid) != 0)) return false;
        // A saver must not outlive a test that died (set after the user change, which clears it).
        return prctl(PR_SET_PDEATHSIG, SIGKILL) == 0;
    };
    child_process p;
    child_start(&p, {saver, store, mode}, o);
    return p;
}

// What the saver wrote after "ready" until it died: a failed save's message, or nothing.
std::string rest_of(int fd) {
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, (size_t)n);
    return out;
}

bool wait_ready(int fd) {
    char buf[6];
    size_t got = 0;
    while (got < sizeof buf) {
        ssize_t n = read(fd, buf + got, sizeof buf - got);
        if (n <= 0) return false;
        got += (size_t)n;
    }
    return memcmp(buf, "ready\n", 6) == 0;
}

// Microseconds one save takes in this directory now: the median of a few saves of the two
// tables, by this process with the same code. A loaded machine's sync may take many times longer
// than an idle one's.
int save_us(const std::string &dir) {
    qv_load_defaults();
    FIELD_SET(E.store_path, (dir + "timing.json").c_str());
    int us[5];
    for (int i = 0; i < 5; i++) {
        saver_fill(i % 2 ? 'B' : 'A');
        timespec t0, t1;
        clock_gettime(CLOCK_MONOTONIC, &t0);
        EXPECT_EQ(qv_store_write(), 1) << qv_last_error();
        clock_gettime(CLOCK_MONOTONIC, &t1);
        us[i] = (int)((t1.tv_sec - t0.tv_sec) * 1000000 + (t1.tv_nsec - t0.tv_nsec) / 1000);
    }
    std::sort(us, us + 5);
    return us[2];
}

struct kill_figures {
    int a = 0, b = 0, leftovers = 0, widest_us = 0;
};

// Kills a saver of store `kills` times at random moments; after each kill the store must be one of
// the two tables whole. Then a save over a leftover temporary file must succeed.
void kill_savers(const std::string &saver, const std::string &store, int kills, int uid,
                 const std::string &a, const std::string &b, kill_figures *out) {
    std::mt19937 rng(20240601u + (unsigned)uid);
    const std::string dir = store.substr(0, store.rfind('/') + 1);
    // Kill moments spread over the first three saves of the loop (20 ms at least), so kills land
    // before, inside and after the write, the sync and the rename of either table. The time a
    // save takes is measured again as the kills go on, since the machine's load changes.
    int window_us = 0;
    for (int i = 0; i < kills; i++) {
        if (i % 50 == 0) window_us = std::max(20000, 3 * save_us(dir));
        out->widest_us = std::max(out->widest_us, window_us);
        std::uniform_int_distribution<int> delay_us(0, window_us);
        child_process p = spawn_saver(saver, store, "loop", uid);
        ASSERT_GT(p.pid, 0);
        ASSERT_TRUE(wait_ready(p.out)) << "saver did not start (kill " << i << ")";
        timespec ts{0, delay_us(rng) * 1000L};
        nanosleep(&ts, nullptr);
        kill(p.pid, SIGKILL);
        std::string said = rest_of(p.out);
        int sig = 0, code = child_wait(&p, &sig);
        ASSERT_EQ(said, "") << "at kill " << i;
        ASSERT_EQ(sig, SIGKILL) << "the saver ended on its own at kill " << i << ", exit status "
                                << code;

        std::string now = read_file(store);
        ASSERT_TRUE(now == a || now == b)
            << "kill " << i << " left a store of " << now.size() << " bytes that is neither table";
        out->a += now == a;
        out->b += now == b;
        out->leftovers += temp_files_beside(store) > 0;
    }
    // A temporary file left over (here: a cut one) is removed by the next save.
    const std::string tmp = dir + "." + store.substr(dir.size()) + ".tmp-cut000";
    write_file(tmp, b.substr(0, b.size() / 2));
    if (uid >= 0) {
        ASSERT_EQ(chown(tmp.c_str(), (uid_t)uid, (gid_t)uid), 0);
    }
    child_process once = spawn_saver(saver, store, "once", uid);
    ASSERT_GT(once.pid, 0);
    EXPECT_EQ(rest_of(once.out), "");
    EXPECT_EQ(child_wait(&once), 0) << "save over a leftover failed";
    EXPECT_TRUE(read_file(store) == a) << "the save over a leftover did not write table A";
    EXPECT_EQ(temp_files_beside(store), 0);
}

} // namespace

using CrashSafetyTest = EngineTest;

TEST_F(CrashSafetyTest, StoreIsAlwaysOneWholeTableWhenTheSaverIsKilled) {
    const std::string a = reference_store('A', path("ref-a.json"));
    const std::string b = reference_store('B', path("ref-b.json"));
    ASSERT_NE(a.size(), b.size());
    const std::string store = path("store.json");
    write_file(store, a);
    kill_figures f;
    kill_savers(QV_SAVER, store, k_kills, -1, a, b, &f);
    if (HasFatalFailure()) return;
    // Both tables were caught, and some kills fell inside a save (leaving its temporary file).
    EXPECT_GT(f.a, 0);
    EXPECT_GT(f.b, 0);
    EXPECT_GT(f.leftovers, 0) << "no kill landed inside a save; the test lost its point";
    printf("[ kills ] %d survived: store held A %d times, B %d times; %d kills left a temporary "
           "file; kills fell within %d ms of the start\n",
           k_kills, f.a, f.b, f.leftovers, f.widest_us / 1000);
}

TEST_F(CrashSafetyTest, PrivateStoreOfAnOrdinaryUser) {
    // As an ordinary user (root's writes ignore permission bits) with a private store: a killed
    // save leaves nothing that stops the next one, and the store keeps its mode.
    const int nobody = 65534;
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to run the saver as the user nobody";
    const std::string a = reference_store('A', path("ref-a.json"));
    const std::string b = reference_store('B', path("ref-b.json"));
    const std::string store = path("store.json");
    write_file(store, a);
    // The build tree may lie where that user cannot enter (a clone in root's 0700 home): the
    // saver runs from a copy in this case's directory, which the user owns.
    const std::string saver = path("qv_saver");
    std::filesystem::copy_file(QV_SAVER, saver);
    ASSERT_EQ(chmod(saver.c_str(), 0755), 0);
    ASSERT_EQ(chown(dir().c_str(), nobody, nobody), 0);
    ASSERT_EQ(chown(store.c_str(), nobody, nobody), 0);
    ASSERT_EQ(chmod(store.c_str(), 0600), 0);
    kill_figures f;
    kill_savers(saver, store, k_kills / 2, nobody, a, b, &f);
    if (HasFatalFailure()) return;
    EXPECT_GT(f.leftovers, 0) << "no kill landed inside a save; the test lost its point";
    struct stat st;
    ASSERT_EQ(stat(store.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the store keeps its mode";
    printf("[ kills ] %d survived as an ordinary user with a private store; %d left a temporary "
           "file\n",
           k_kills / 2, f.leftovers);
}

TEST_F(CrashSafetyTest, AKilledLockHolderNeverLeavesTheStoreLocked) {
    // The saver takes and drops the save lock in a loop and is killed at random moments, holding
    // it or not; each time, a save here gets the lock within a short wait.
    const std::string store = path("store.json");
    write_file(store, "{}");
    qv_load_defaults();
    FIELD_SET(E.store_path, store.c_str());
    EI.save_lock_wait_ms = 500;
    std::mt19937 rng(7u);
    std::uniform_int_distribution<int> delay_us(0, 3000);
    int kills = 100;
    for (int i = 0; i < kills; i++) {
        child_process p = spawn_saver(QV_SAVER, store, "lock", -1);
        ASSERT_GT(p.pid, 0);
        ASSERT_TRUE(wait_ready(p.out)) << "saver did not start (kill " << i << ")";
        timespec ts{0, delay_us(rng) * 1000L};
        nanosleep(&ts, nullptr);
        kill(p.pid, SIGKILL);
        child_wait(&p);
        ASSERT_EQ(qv_store_write(), 1) << "after kill " << i << ": " << qv_last_error();
    }
    printf("[ kills ] %d lock holders killed; every save after them got the lock\n", kills);
}
