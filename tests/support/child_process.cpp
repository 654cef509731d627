/*
 * Starts child processes with chosen standard streams and environment, reads their output and
 * reaps them. A start builds the pipes, then hands over to `posix_spawn`, or to fork and exec when
 * the caller has work to do in the child. The caller then reads from the pipe ends kept in
 * `child_process` and finishes with a wait or a stop. Those close the pipes and set `pid` to 0,
 * which later calls take as nothing left to reap, so output must be read before them.
 */
#include "support/child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "support/monotonic_clock.h"

extern char **environ;

namespace {

void close_fd(int *fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

// The environment the child gets: this process's with the additions over it, or the additions.
std::vector<std::string> child_env(const child_options &o) {
    std::vector<std::string> env;
    if (!o.clear_env) {
        for (char **e = environ; e && *e; e++) {
            std::string entry = *e;
            size_t eq = entry.find('=');
            // The name keeps its '=' so that only a whole name matches: an addition "HOME=/tmp"
            // replaces "HOME=/root" but leaves "HOMEDIR=/x" alone.
            std::string name = entry.substr(0, eq == std::string::npos ? entry.size() : eq + 1);
            bool replaced = false;
            for (const std::string &x : o.env)
                replaced = replaced || x.compare(0, name.size(), name) == 0;
            if (!replaced) env.push_back(entry);
        }
    }
    env.insert(env.end(), o.env.begin(), o.env.end());
    return env;
}

// Puts fd on target in the child; dup2 onto itself would keep its close-on-exec flag.
void put_on(int fd, int target) {
    if (fd == target)
        fcntl(fd, F_SETFD, 0);
    else
        dup2(fd, target);
}

// Without work to do in the child, posix_spawn: it reports a program that cannot run, and it
// neither copies a large test process nor runs code of this process after the fork.
bool spawn_plain(pid_t *pid, char *const *args, char *const *envp, const int fd_for[3],
                 const child_io how[3]) {
    posix_spawn_file_actions_t fa;
    if (posix_spawn_file_actions_init(&fa) != 0) return false;
    // A given descriptor wins over the `child_io` choice; a stream with neither a descriptor nor
    // `null` is inherited from this process.
    for (int i = 0; i < 3; i++) {
        if (fd_for[i] >= 0)
            posix_spawn_file_actions_adddup2(&fa, fd_for[i], i);
        else if (how[i] == child_io::null)
            posix_spawn_file_actions_addopen(&fa, i, "/dev/null", O_RDWR, 0);
    }
    int rc = posix_spawnp(pid, args[0], &fa, nullptr, args, envp);
    posix_spawn_file_actions_destroy(&fa);
    // `posix_spawnp` returns the error number itself, so `errno` is not consulted.
    return rc == 0;
}

// With before_exec: fork, and a pipe on which the child says why it did not reach exec.
bool spawn_forked(pid_t *pid, char *const *args, char *const *envp, const int fd_for[3],
                  const child_io how[3], const std::function<bool()> &before_exec) {
    int failed[2];
    // Close-on-exec makes the pipe signal success: a working exec closes the write end and the
    // parent reads end of file, while a failure sends an `errno` value first.
    if (pipe2(failed, O_CLOEXEC) != 0) return false;
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    *pid = null >= 0 ? fork() : -1;
    if (*pid == 0) {
        for (int i = 0; i < 3; i++) {
            if (fd_for[i] >= 0)
                put_on(fd_for[i], i);
            else if (how[i] == child_io::null)
                put_on(null, i);
        }
        // Sent when `before_exec` returns false. The parent only looks at whether bytes arrived,
        // not at the value.
        int err = EPERM;
        if (before_exec()) {
            execvpe(args[0], args, envp);
            err = errno;
        }
        ssize_t w = write(failed[1], &err, sizeof err);
        (void)w;
        // `_exit` skips the exit handlers and the stdio buffers copied from the parent, which
        // would otherwise run or be flushed twice.
        _exit(127);
    }
    if (null >= 0) close(null);
    // The parent's copy must go before the read below, or that read would never see end of file
    // after a successful exec.
    close(failed[1]);
    bool started = *pid > 0;
    if (started) {
        int err = 0;
        ssize_t n;
        while ((n = read(failed[0], &err, sizeof err)) < 0 && errno == EINTR) {
        }
        if (n > 0) {
            // The child that failed to exec is reaped here, since the caller gets no pid to wait
            // for.
            waitpid(*pid, nullptr, 0);
            started = false;
        }
    }
    close(failed[0]);
    return started;
}

} // namespace

bool child_start(child_process *c, const std::vector<std::string> &argv, const child_options &o) {
    *c = child_process{};
    if (argv.empty()) return false;
    std::vector<std::string> env = child_env(o);
    // These pointers borrow from `argv` and `env`, which both outlive the spawn call.
    std::vector<char *> args, envp;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string &e : env)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);

    // pipes[i]: {read end, write end}; the child's end goes on descriptor i. Both ends are
    // close-on-exec, so the child keeps only the copy on i.
    int pipes[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
    const child_io how[3] = {o.in, o.out, o.err};
    int fd_for[3] = {-1, o.out_fd, o.err_fd};
    bool ok = true;
    for (int i = 0; ok && i < 3; i++) {
        if (fd_for[i] >= 0 || how[i] != child_io::pipe) continue;
        ok = pipe2(pipes[i], O_CLOEXEC) == 0;
        if (ok) fd_for[i] = pipes[i][i == 0 ? 0 : 1];
    }
    pid_t pid = -1;
    if (ok)
        ok = o.before_exec
                 ? spawn_forked(&pid, args.data(), envp.data(), fd_for, how, o.before_exec)
                 : spawn_plain(&pid, args.data(), envp.data(), fd_for, how);
    // The child's ends are closed here even on success: while this process held the write end of
    // stdout, a reader of `c->out` would never reach end of file. After a failure the parent's
    // ends go too.
    for (int i = 0; i < 3; i++) {
        close_fd(&pipes[i][i == 0 ? 0 : 1]);
        if (!ok) close_fd(&pipes[i][i == 0 ? 1 : 0]);
    }
    if (!ok) return false;
    c->pid = pid;
    c->in = pipes[0][1];
    c->out = pipes[1][0];
    c->err = pipes[2][0];
    return true;
}

namespace {

void close_pipes(child_process *c) {
    close_fd(&c->in);
    close_fd(&c->out);
    close_fd(&c->err);
}

} // namespace

// Returns the exit status, or -1 when the child died by a signal (stored in `*signal` if given) or
// there was nothing to wait for. Closing the pipes first gives a child that reads a piped stdin
// its end of file, so it can finish.
int child_wait(child_process *c, int *signal) {
    close_pipes(c);
    if (signal) *signal = 0;
    if (c->pid <= 0) return -1;
    int status = 0;
    pid_t got;
    while ((got = waitpid(c->pid, &status, 0)) < 0 && errno == EINTR) {
    }
    bool waited = got == c->pid;
    c->pid = 0;
    if (waited && signal && WIFSIGNALED(status)) *signal = WTERMSIG(status);
    return waited && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Polls in steps of 10 ms, counting the sleeps rather than reading a clock: a timeout of 25 checks
// at 0, 10, 20 and 30, then gives up. Zero checks once. The exit status is dropped, so a caller
// that needs it uses `child_wait`.
bool child_exited(child_process *c, int timeout_ms) {
    if (c->pid <= 0) return true;
    for (int waited = 0;; waited += 10) {
        if (waitpid(c->pid, nullptr, WNOHANG) == c->pid) {
            close_pipes(c);
            c->pid = 0;
            return true;
        }
        if (waited >= timeout_ms) return false;
        usleep(10000);
    }
}

void child_stop(child_process *c, int grace_ms) {
    close_pipes(c);
    if (c->pid <= 0) return;
    kill(c->pid, SIGTERM);
    if (child_exited(c, grace_ms)) return;
    // The child is still unreaped here, so its pid cannot have passed to another process.
    kill(c->pid, SIGKILL);
    waitpid(c->pid, nullptr, 0);
    c->pid = 0;
}

bool child_read_line(child_process *c, std::string *line, int timeout_ms) {
    uint64_t until = now_ms() + (uint64_t)timeout_ms;
    line->clear();
    for (;;) {
        uint64_t now = now_ms();
        if (now >= until) return false;
        struct pollfd p = {c->out, POLLIN, 0};
        // A timeout or an interrupted poll goes round again, and the deadline check above decides.
        if (poll(&p, 1, (int)(until - now)) <= 0) continue;
        char ch;
        // One byte at a time, so nothing past the newline is consumed and a later read continues
        // there. End of file before a newline returns false, with the partial text left in `line`.
        if (read(c->out, &ch, 1) <= 0) return false;
        if (ch == '\n') return true;
        line->push_back(ch);
    }
}

// Reads until every holder of the write end has closed it, which may be before or after the child
// exits. A negative timeout waits without limit; on a timeout `out` keeps what had arrived.
bool child_read_all(child_process *c, std::string *out, int timeout_ms) {
    out->clear();
    uint64_t until = now_ms() + (uint64_t)(timeout_ms < 0 ? 0 : timeout_ms);
    for (;;) {
        if (timeout_ms >= 0) {
            uint64_t now = now_ms();
            if (now >= until) return false;
            struct pollfd p = {c->out, POLLIN, 0};
            if (poll(&p, 1, (int)std::min<uint64_t>(until - now, 50)) <= 0) continue;
        }
        char buf[65536];
        ssize_t n = read(c->out, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return true;
        out->append(buf, (size_t)n);
    }
}

int child_run(const std::vector<std::string> &argv, const child_options &o, std::string *out,
              int timeout_ms) {
    child_options opts = o;
    if (out) opts.out = child_io::pipe;
    child_process c;
    if (!child_start(&c, argv, opts)) return -1;
    uint64_t until = now_ms() + (uint64_t)(timeout_ms < 0 ? 0 : timeout_ms);
    // Output is drained before the wait, because a child blocked on a full pipe would never exit.
    if (out && !child_read_all(&c, out, timeout_ms)) {
        child_stop(&c);
        return -1;
    }
    if (timeout_ms >= 0) {
        int status = 0;
        pid_t got;
        while ((got = waitpid(c.pid, &status, WNOHANG)) == 0 || (got < 0 && errno == EINTR)) {
            // The deadline was set before the output was read, so the wait gets only the time that
            // is left.
            if (now_ms() >= until) {
                child_stop(&c);
                return -1;
            }
            usleep(5000);
        }
        bool waited = got == c.pid;
        close_pipes(&c);
        c.pid = 0;
        return waited && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return child_wait(&c);
}

// Takes the first match in PATH order; `path` is untouched when nothing is found.
bool find_program(const char *prog, std::string *path) {
    const char *p = getenv("PATH");
    std::stringstream ss(p ? p : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(ss, dir, ':')) {
        std::string candidate = dir + "/" + prog;
        if (access(candidate.c_str(), X_OK) == 0) {
            *path = candidate;
            return true;
        }
    }
    return false;
}

bool have_program(const char *prog) {
    std::string path;
    return find_program(prog, &path);
}
