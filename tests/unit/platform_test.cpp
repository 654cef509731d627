// The platform services and the inert hooks, and the dispatch through the active table.
#include <pthread.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "support/fixture.h"

using PlatformTest = EngineTest;

namespace {

// Atomic because `body` adds to it on launched threads. In the forked case below, additions would
// stay in the child's copy.
std::atomic<int> g_ran{0};
void *body(void *arg) {
    g_ran.fetch_add(1);
    return arg;
}

} // namespace

TEST_F(PlatformTest, ThreadLaunchReturnsAndStoresTheHandle) {
    platform_install(platform_inert_ops());
    // The counter outlives a single test, so it is reset here for the final count of 2 to cover
    // just the two launches below.
    g_ran = 0;
    uint64_t h = thread_launch(nullptr, body, nullptr);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(thread_join(h), 0);
    uint64_t out = 0;
    uint64_t h2 = thread_launch(&out, body, nullptr);
    ASSERT_NE(h2, 0u);
    EXPECT_EQ(out, h2);
    EXPECT_EQ(thread_join(h2), 0);
    // Both joins come before this read, so both bodies have finished and the count can no longer
    // change.
    EXPECT_EQ(g_ran.load(), 2);
}

TEST_F(PlatformTest, ThreadLaunchFailureLeavesHandleAlone) {
    // A default stack size no machine can map makes thread creation fail; done in a child so the
    // process-wide default does not leak into other cases.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        platform_install(platform_inert_ops());
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        // 1 << 46 bytes is 64 TiB. The cast comes first because shifting a plain 32-bit int that
        // far is undefined.
        pthread_attr_setstacksize(&attr, (size_t)1 << 46);
        // Exit code 3 is kept apart from 1 so that the parent can skip the case when the default
        // could not be set, rather than report a failed launch check.
        if (pthread_setattr_default_np(&attr) != 0) _exit(3);
        // 12345 is a marker: the child passes only if the launch returns 0 and the marker is still
        // there.
        uint64_t out = 12345;
        uint64_t h = thread_launch(&out, body, nullptr);
        _exit(h == 0 && out == 12345 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "cannot change the default thread attributes";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(PlatformTest, Clocks) {
    platform_install(platform_inert_ops());
    uint64_t a = now_millis();
    uint64_t b = now_millis();
    // Equal readings are allowed, since both calls can fall within the same millisecond.
    EXPECT_LE(a, b);
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    time_t t = 0;
    time_t before = time(nullptr);
    now_local(&tm, &t);
    EXPECT_GE(t, before);
    struct tm expect;
    // Breaking `t` down again shows that both outputs came from one reading. Two separate readings
    // could straddle a second, giving 59 in one and 0 in the other.
    localtime_r(&t, &expect);
    EXPECT_EQ(tm.tm_year, expect.tm_year);
    EXPECT_EQ(tm.tm_sec, expect.tm_sec) << "epoch and broken-down time describe the same second";
    struct tm only;
    memset(&only, 0, sizeof only);
    now_local(&only, nullptr);
    // tm_year counts from 1900, so 100 means the year 2000; the zeroed struct would fail if
    // nothing had been written.
    EXPECT_GE(only.tm_year, 100);
}

TEST_F(PlatformTest, InertHooks) {
    platform_install(platform_inert_ops());
    EXPECT_EQ(type_text_utf8("hello", 0), 0);
    EXPECT_EQ(type_text_utf8("hello", 1), 0);
    EXPECT_EQ(hotkey_pressed_now("ctrl+alt+e"), 0);
    using hook = char *(*)(char *, int);
    for (hook h : {get_clipboard_text_utf8, foreground_process_name}) {
        for (int cap : {0, 1}) {
            char buf[4] = {'x', 'y', 'z', '\0'};
            EXPECT_EQ(h(buf, cap), nullptr);
            EXPECT_STREQ(buf, "xyz") << "capacity " << cap << " leaves the buffer untouched";
        }
        // With room for 8 bytes the hooks still return null, but here they do write to the buffer,
        // unlike at capacities 0 and 1. A null result therefore does not promise that the old
        // contents survive.
        char buf[8] = "abc";
        EXPECT_EQ(h(buf, sizeof buf), nullptr);
        EXPECT_STREQ(buf, "");
    }
}

TEST_F(PlatformTest, InertEngineExpandsOnDemandButNeverWatches) {
    platform_install(platform_inert_ops());
    EXPECT_EQ(qv_expand(">>addr"), 1);
    EXPECT_EQ(qv_watch_pass_text("see >>addr", "app"), 1);
    // The pass that is handed its text finds the trigger, while the one that takes no text reports
    // 0 under the same hooks.
    EXPECT_EQ(qv_watch_pass(), 0);
    // The inert clipboard hook gives null, and a placeholder without a value stays in the output
    // as written.
    EXPECT_STREQ(qv_render("{clipboard}"), "{clipboard}");
}

TEST_F(PlatformTest, BackendSelection) {
    char err[256] = "";
    EXPECT_EQ(platform_select("bogus", err, sizeof err), 0);
    EXPECT_STREQ(err, "unknown backend: bogus");
    EXPECT_EQ(platform_active(), td_ops()) << "a failed selection changes nothing";
    EXPECT_EQ(platform_select("inert", err, sizeof err), 1);
    EXPECT_EQ(platform_active(), platform_inert_ops());
}

TEST_F(PlatformTest, DoubleDrivesEveryHookResult) {
    td_set_clipboard("clip");
    td_set_process("editor");
    td_set_type_result(TYPE_SKIPPED);
    td_set_hotkey(true);
    char buf[16];
    // Both hooks fill the same buffer, so each result is checked before the next call overwrites
    // it.
    EXPECT_STREQ(get_clipboard_text_utf8(buf, sizeof buf), "clip");
    EXPECT_STREQ(foreground_process_name(buf, sizeof buf), "editor");
    EXPECT_EQ(type_text_utf8("typed", 1), TYPE_SKIPPED);
    EXPECT_NE(hotkey_pressed_now("x"), 0);
    td_set_clipboard(nullptr);
    td_set_process(nullptr);
    td_set_hotkey(false);
    EXPECT_EQ(get_clipboard_text_utf8(buf, sizeof buf), nullptr);
    EXPECT_EQ(foreground_process_name(buf, sizeof buf), nullptr);
    EXPECT_EQ(hotkey_pressed_now("x"), 0);
    // The double logs the text even though it was told to answer TYPE_SKIPPED. The size is
    // asserted first because indexing an empty list would be undefined.
    auto typed = td_typed_texts();
    ASSERT_EQ(typed.size(), 1u);
    EXPECT_EQ(typed[0].text, "typed");
    EXPECT_EQ(typed[0].dry_run, 1);
}

// What the library checks before a backend sets the clipboard, and a backend that cannot.
TEST_F(PlatformTest, ClipboardSetRefusesWhatNoBackendShouldTake) {
    const std::string big((64u << 20) + 1, 'a');
    struct {
        const char *text;
        const char *message;
    } rows[] = {
        {"\xc3(", "clipboard: the text is not UTF-8"},
        {"\xed\xa0\x80", "clipboard: the text is not UTF-8"}, // a surrogate
        {big.c_str(), "clipboard: text too long (67108865 bytes, at most 67108864)"},
    };
    td_set_clipboard("before");
    for (const auto &row : rows) {
        EXPECT_EQ(qv_clipboard_set(row.text), 0);
        EXPECT_STREQ(qv_last_error(), row.message);
    }
    char buf[16];
    EXPECT_STREQ(get_clipboard_text_utf8(buf, sizeof buf), "before") << "nothing was set";
    EXPECT_EQ(qv_clipboard_owned(0), 0);
    platform_install(platform_inert_ops());
    EXPECT_EQ(qv_clipboard_set("text"), 0);
    EXPECT_STREQ(qv_last_error(), "backend inert cannot set the clipboard");
    EXPECT_EQ(qv_clipboard_owned(0), 0);
}

// The text set is the clipboard's until another client copies; a wait for that ends with it.
TEST_F(PlatformTest, ClipboardSetIsOwnedUntilAnotherCopy) {
    ASSERT_EQ(qv_clipboard_set("Grüße {date}"), 1) << qv_last_error();
    EXPECT_STREQ(qv_render("{clipboard}"), "Grüße {date}");
    EXPECT_EQ(qv_clipboard_owned(0), 1);
    EXPECT_EQ(qv_clipboard_owned(30), 1) << "still ours when the time is up";
    std::thread other([] {
        thread_sleep_ms(50);
        td_set_clipboard("copied elsewhere");
    });
    EXPECT_EQ(qv_clipboard_owned(-1), 0);
    other.join();
}
