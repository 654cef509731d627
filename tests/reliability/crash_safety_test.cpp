// Crash safety of the store save: a process saving in a loop is killed with SIGKILL at random
// moments. The store must always be one of the two complete tables it alternates between, and a
// temporary file left by a killed save must never stop the next save.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <random>
#include <string>

#include "reliability/saver_tables.h"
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

struct saver_proc {
    pid_t pid = -1;
    int out = -1; // the saver's stdout
};

saver_proc spawn_saver(const std::string &store, const char *mode) {
    int fds[2];
    saver_proc p;
    if (pipe(fds) != 0) return p;
    p.pid = fork();
    if (p.pid == 0) {
        // A saver must not outlive a test that died.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        execl(QV_SAVER, QV_SAVER, store.c_str(), mode, (char *)nullptr);
        _exit(127);
    }
    close(fds[1]);
    p.out = fds[0];
    return p;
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

} // namespace

using CrashSafetyTest = EngineTest;

TEST_F(CrashSafetyTest, StoreIsAlwaysOneWholeTableWhenTheSaverIsKilled) {
    const std::string a = reference_store('A', path("ref-a.json"));
    const std::string b = reference_store('B', path("ref-b.json"));
    ASSERT_NE(a.size(), b.size());
    const std::string store = path("store.json"), tmp = store + ".tmp";
    write_file(store, a);

    std::mt19937 rng(20240601u);
    // Kill moments spread over the first milliseconds of the loop: a save of either table takes a
    // few, so kills land before, inside and after the write, the sync and the rename.
    std::uniform_int_distribution<int> delay_us(0, 20000);
    int seen_a = 0, seen_b = 0, leftovers = 0;
    for (int i = 0; i < k_kills; i++) {
        saver_proc p = spawn_saver(store, "loop");
        ASSERT_GT(p.pid, 0);
        ASSERT_TRUE(wait_ready(p.out)) << "saver did not start (kill " << i << ")";
        timespec ts{0, delay_us(rng) * 1000L};
        nanosleep(&ts, nullptr);
        kill(p.pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(p.pid, &status, 0), p.pid);
        close(p.out);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "the saver ended on its own (a save failed?) at kill " << i << ", status " << status;

        std::string now = read_file(store);
        ASSERT_TRUE(now == a || now == b)
            << "kill " << i << " left a store of " << now.size() << " bytes that is neither table";
        seen_a += now == a;
        seen_b += now == b;
        leftovers += file_exists(tmp);
    }
    // Both tables were caught, and some kills fell inside a save (leaving its temporary file).
    EXPECT_GT(seen_a, 0);
    EXPECT_GT(seen_b, 0);
    EXPECT_GT(leftovers, 0) << "no kill landed inside a save; the test lost its point";
    printf("[ kills ] %d survived: store held A %d times, B %d times; %d kills left a temporary "
           "file\n",
           k_kills, seen_a, seen_b, leftovers);

    // A temporary file left over (here: a cut one) is replaced by the next save.
    write_file(tmp, b.substr(0, b.size() / 2));
    saver_proc once = spawn_saver(store, "once");
    ASSERT_GT(once.pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(once.pid, &status, 0), once.pid);
    close(once.out);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "save over a leftover failed";
    EXPECT_EQ(read_file(store), a);
    EXPECT_FALSE(file_exists(tmp));
}
