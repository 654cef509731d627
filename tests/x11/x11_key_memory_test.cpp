// What the user types does not stay in the worker's memory: a password typed into xterm, under a
// rule that blocks it or followed by Return in an allowed one, is nowhere in the process's memory
// once more keys have come (read through /proc/self/mem, as another process of the user would
// read the worker's), and while the worker follows the keys such a process cannot read it at all.
// gtest before Xlib: Xlib's macros (None, Bool) clash with gtest's names.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/engine.h"
#include "quavel.h"
#include "support/child_process.h"
#include "x11_fixture.h"

namespace {

constexpr size_t k_pw_len = 14;
constexpr size_t k_max_stride = 64;

// The test's own copy of the password, and the scan's buffer, on pages the scan leaves out.
struct scratch {
    char *page = nullptr;
    size_t size = 0;
    char *password() { return page; }
    char *buffer() { return page + 4096; }
    static constexpr size_t k_buffer = 1u << 20;
};

// Whether the password's characters stand in [lo, hi) at one fixed distance up to k_max_stride.
bool range_holds(scratch *s, int mem, unsigned long lo, unsigned long hi) {
    const char *pw = s->password();
    const size_t overlap = k_pw_len * k_max_stride;
    for (unsigned long at = lo; at < hi;) {
        size_t want = std::min<unsigned long>(scratch::k_buffer, hi - at);
        ssize_t n = pread(mem, s->buffer(), want, (off_t)at);
        if (n <= 0) return false;
        const char *b = s->buffer();
        for (ssize_t i = 0; i < n; i++) {
            if (b[i] != pw[0]) continue;
            for (size_t stride = 1; stride <= k_max_stride; stride++) {
                size_t k = 1;
                while (k < k_pw_len && i + (ssize_t)(k * stride) < n && b[i + k * stride] == pw[k])
                    k++;
                if (k == k_pw_len) return true;
            }
        }
        if ((size_t)n < want || at + (size_t)n >= hi) return false;
        at += (size_t)n - overlap;
    }
    return false;
}

// Whether the password's characters stand anywhere in the process's readable memory, one after
// the other at any fixed distance up to k_max_stride (a string, or one field of a queue of
// records), the scratch pages left out.
bool in_memory(scratch *s) {
    FILE *maps = fopen("/proc/self/maps", "r");
    int mem = open("/proc/self/mem", O_RDONLY);
    if (!maps || mem < 0) {
        ADD_FAILURE() << "cannot read the process's memory";
        if (maps) fclose(maps);
        if (mem >= 0) close(mem);
        return false;
    }
    bool found = false;
    char line[512];
    while (!found && fgets(line, sizeof line, maps)) {
        unsigned long lo, hi;
        char perms[5];
        if (sscanf(line, "%lx-%lx %4s", &lo, &hi, perms) != 3) continue;
        if (perms[0] != 'r' || perms[1] != 'w') continue;
        // Reserved address space (the sanitizers' shadow) holds nothing typed.
        if (hi - lo > (1ul << 30)) continue;
        // The scratch pages, which the kernel may have merged into a neighbouring mapping.
        unsigned long skip_lo = (unsigned long)s->page, skip_hi = skip_lo + s->size;
        std::vector<std::pair<unsigned long, unsigned long>> ranges;
        if (skip_hi <= lo || skip_lo >= hi) {
            ranges.push_back({lo, hi});
        } else {
            if (lo < skip_lo) ranges.push_back({lo, skip_lo});
            if (skip_hi < hi) ranges.push_back({skip_hi, hi});
        }
        for (auto [from, to] : ranges)
            found = found || range_holds(s, mem, from, to);
    }
    fclose(maps);
    close(mem);
    return found;
}

// Whether a child of the same user that has no capabilities (so no right to trace any process)
// can open this process's memory.
bool readable_by_same_user() {
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2] = {};
        if (syscall(SYS_capset, &hdr, data) != 0) _exit(2);
        char path[64];
        snprintf(path, sizeof path, "/proc/%d/mem", (int)parent);
        int fd = open(path, O_RDONLY);
        _exit(fd >= 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct memory_case {
    const char *name;
    bool blocked;      // xterm's rule blocks expansion
    const char *after; // typed behind the password
};

const memory_case k_memory[] = {
    {"blocked_application", true, "and then forty-eight more keys, as a user types"},
    // The trigger at the end shows that the worker has taken every key before it.
    {"allowed_then_return", false, "\nand then forty more keys, as a user types >>addr"},
};

class X11KeyMemory : public X11Test, public ::testing::WithParamInterface<memory_case> {
protected:
    void SetUp() override {
        X11Test::SetUp();
        if (IsSkipped()) return;
        if (!have_program("xdotool"))
            GTEST_SKIP() << "xdotool is not installed (scripts/setup installs it)";
        engine_reset_for_tests();
        s_.size = 4096 + scratch::k_buffer;
        void *p =
            mmap(nullptr, s_.size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(p, MAP_FAILED);
        s_.page = (char *)p;
    }
    void TearDown() override {
        engine_reset_for_tests();
        xterm_stop(&term_);
        if (s_.page) munmap(s_.page, s_.size);
        X11Test::TearDown();
    }
    // Types the file's text with xdotool, the way a user's keyboard would.
    void type_file(const std::string &path) {
        child_options o;
        o.out = o.err = child_io::null;
        ASSERT_EQ(child_run({"xdotool", "type", "--delay", "15", "--file", path}, o), 0);
    }
    // Waits until cat in xterm has written bytes bytes, without reading them.
    bool term_has(size_t bytes) {
        for (int i = 0; i < 1000; i++) {
            struct stat st {};
            if (stat(term_.out_path.c_str(), &st) == 0 && (size_t)st.st_size >= bytes) return true;
            usleep(10000);
        }
        return false;
    }
    scratch s_;
    xterm_proc term_;
};

} // namespace

TEST_P(X11KeyMemory, PasswordIsGoneOnceMoreKeysCame) {
    const memory_case &c = GetParam();
    std::string why;
    if (!xterm_start(&term_, dir_ + "/term.txt", &why)) GTEST_SKIP() << why;
    // Letters and digits from the clock: the test's binary holds no copy of it.
    unsigned long seed = (unsigned long)time(nullptr) * 2654435761ul + (unsigned long)getpid();
    const char *alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
    for (size_t i = 0; i < k_pw_len; i++) {
        seed = seed * 6364136223846793005ul + 1442695040888963407ul;
        s_.password()[i] = alphabet[(seed >> 33) % 57];
    }
    std::string pw_file = dir_ + "/pw.txt";
    int fd = open(pw_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, s_.password(), k_pw_len), (ssize_t)k_pw_len);
    close(fd);
    std::string after_file = dir_ + "/after.txt";
    fd = open(after_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, c.after, strlen(c.after)), (ssize_t)strlen(c.after));
    close(fd);

    bool could_read = readable_by_same_user();
    std::string cfg = "{\"backend\":\"x11\",\"key_input\":true,\"store\":\"" + dir_ + "/s.json\"}";
    ASSERT_EQ(qv_start(cfg.c_str()), 1) << qv_last_error();
    if (c.blocked) {
        ASSERT_EQ(qv_rule_set("xterm", R"({"allow":false})"), 1) << qv_last_error();
    }
    // Set by the worker's thread as it begins to follow the keys.
    for (int i = 0; i < 500 && prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0; i++)
        usleep(10000);
    EXPECT_EQ(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0) << "the worker's process is dumpable";
    if (could_read) {
        EXPECT_FALSE(readable_by_same_user()) << "another process of the user reads the worker";
    } else {
        // Root's capabilities are more than such a reader has, which the kernel refuses anyway.
        fprintf(stderr, "note: a process of this user without capabilities could not read this "
                        "one even before (run as root, or a ptrace scope): not shown here\n");
    }

    type_file(pw_file);
    ASSERT_TRUE(term_has(k_pw_len)) << "xterm did not get the password";
    type_file(after_file);
    ASSERT_TRUE(term_has(k_pw_len + strlen(c.after))) << "xterm did not get the keys after it";
    if (!c.blocked) {
        for (int i = 0; i < 500 && engine_expanded() == 0; i++)
            usleep(10000);
        ASSERT_EQ(engine_expanded(), 1) << "the worker did not follow the keys";
    }
    EXPECT_FALSE(in_memory(&s_)) << "the password is still in memory";
    qv_stop();
    EXPECT_FALSE(in_memory(&s_)) << "the password is still in memory after the stop";
    EXPECT_NE(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0) << "the host's process stays undumpable";
}

INSTANTIATE_TEST_SUITE_P(Where, X11KeyMemory, ::testing::ValuesIn(k_memory),
                         [](const auto &info) { return std::string(info.param.name); });
