// The bounded pipe calls the desktop modules serve and read clipboard transfers with: a peer that
// stops reading or never closes must not hold the caller for longer than its time, and what was
// read is kept either way.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "platform/fd_io.h"

namespace {

struct pipe_ends {
    int r = -1, w = -1;
    pipe_ends() {
        int p[2];
        if (pipe2(p, O_CLOEXEC) == 0) r = p[0], w = p[1];
    }
    ~pipe_ends() {
        if (r >= 0) close(r);
        if (w >= 0) close(w);
    }
};

TEST(FdIo, ReadsUntilTheWriterEndsOrEnoughCame) {
    struct read_case {
        const char *name;
        const char *sent;
        bool close_writer;
        size_t want;
        bool ended;
        const char *kept;
    } cases[] = {
        {"writer_closes", "text", true, 100, true, "text"},
        {"enough_before_the_end", "text", false, 2, false, "text"},
        {"writer_stays_silent", "te", false, 100, false, "te"},
    };
    for (const read_case &c : cases) {
        SCOPED_TRACE(c.name);
        pipe_ends p;
        ASSERT_GE(p.r, 0);
        ASSERT_EQ(write(p.w, c.sent, strlen(c.sent)), (ssize_t)strlen(c.sent));
        if (c.close_writer) {
            close(p.w);
            p.w = -1;
        }
        std::string out;
        EXPECT_EQ(fd_read_until(p.r, &out, c.want, 100), c.ended);
        EXPECT_EQ(out, c.kept);
    }
}

TEST(FdIo, AWriteToAReaderThatNeverReadsGivesUp) {
    pipe_ends p;
    ASSERT_GE(p.r, 0);
    // More than a pipe holds: without the limit the write would wait for the reader for ever.
    std::string big(4u << 20, 'x');
    fd_write_all(p.w, big, 100);
    std::string out;
    fd_read_until(p.r, &out, big.size(), 100);
    EXPECT_GT(out.size(), 0u);
    EXPECT_LT(out.size(), big.size());
}

// A reader that has closed its end (a client that took part of a clipboard and went) costs the
// write, not the process: SIGPIPE's default would end the host. A SIGPIPE the host's own code
// raised meanwhile stays its to take.
TEST(FdIo, AWriteToAClosedReaderEndsOnlyTheWrite) {
    pipe_ends p;
    ASSERT_GE(p.r, 0);
    close(p.r);
    p.r = -1;
    fd_write_all(p.w, "text", 100); // before the fix: the test process ends here
    sigset_t pipe_set, old, pending;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &pipe_set, &old), 0);
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE)) << "the write's SIGPIPE was left pending";
    ASSERT_EQ(raise(SIGPIPE), 0);
    fd_write_all(p.w, "text", 100);
    sigpending(&pending);
    EXPECT_TRUE(sigismember(&pending, SIGPIPE)) << "the host's own SIGPIPE was taken";
    timespec zero{0, 0};
    sigtimedwait(&pipe_set, nullptr, &zero);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

} // namespace
