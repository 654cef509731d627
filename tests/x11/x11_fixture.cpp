// The X11 test fixture: private Xvfb, recording client, selection owner, XTest keys.
#include "x11_fixture.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "platform/platform_ops.h"

namespace {

uint64_t now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

void pause_ms(int ms) {
    usleep((useconds_t)ms * 1000u);
}

bool find_in_path(const char *prog, std::string *out) {
    const char *path = getenv("PATH");
    std::stringstream ss(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(ss, dir, ':')) {
        std::string p = dir + "/" + prog;
        if (access(p.c_str(), X_OK) == 0) {
            *out = p;
            return true;
        }
    }
    return false;
}

// Reads one line from fd within timeout_ms.
bool read_line(int fd, std::string *line, int timeout_ms) {
    uint64_t until = now_ms() + (uint64_t)timeout_ms;
    line->clear();
    for (;;) {
        uint64_t now = now_ms();
        if (now >= until) return false;
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, (int)(until - now)) <= 0) continue;
        char ch;
        ssize_t n = read(fd, &ch, 1);
        if (n <= 0) return false;
        if (ch == '\n') return true;
        line->push_back(ch);
    }
}

void kill_and_wait(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 200; i++) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return;
        pause_ms(10);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

Display *g_test_dpy = nullptr;

} // namespace

bool xvfb_start(xvfb_server *x, std::string *why) {
    std::string exe;
    if (!find_in_path("Xvfb", &exe)) {
        *why = "Xvfb is not installed (scripts/setup installs it)";
        return false;
    }
    int fds[2];
    if (pipe(fds) != 0) {
        *why = "pipe failed";
        return false;
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        dup2(null, 2);
        std::string fd = std::to_string(fds[1]);
        execl(exe.c_str(), "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "640x480x24",
              "-nolisten", "tcp", "-noreset", (char *)nullptr);
        _exit(127);
    }
    close(fds[1]);
    std::string line;
    bool ok = pid > 0 && read_line(fds[0], &line, 20000) && !line.empty();
    close(fds[0]);
    if (!ok) {
        if (pid > 0) kill_and_wait(pid);
        *why = "Xvfb did not start";
        return false;
    }
    x->pid = pid;
    x->display = ":" + line;
    setenv("DISPLAY", x->display.c_str(), 1);
    return true;
}

void xvfb_stop(xvfb_server *x) {
    kill_and_wait(x->pid);
    x->pid = 0;
}

bool client_start(x11_client *c, const std::string &out_path, const char *flag1, const char *flag2,
                  const char *flag3) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], 1);
        execl(QV_X11_CLIENT, QV_X11_CLIENT, out_path.c_str(), flag1, flag2, flag3, (char *)nullptr);
        _exit(127);
    }
    close(fds[1]);
    std::string line;
    bool ok = pid > 0 && read_line(fds[0], &line, 10000) && line.rfind("ready ", 0) == 0;
    close(fds[0]);
    if (!ok) {
        if (pid > 0) kill_and_wait(pid);
        return false;
    }
    c->pid = pid;
    c->window = strtoul(line.c_str() + 6, nullptr, 16);
    c->out_path = out_path;
    return true;
}

void client_stop(x11_client *c) {
    kill_and_wait(c->pid);
    c->pid = 0;
}

std::string client_text(const x11_client *c) {
    std::ifstream f(c->out_path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::string client_wait(const x11_client *c, size_t bytes) {
    std::string s;
    for (uint64_t until = now_ms() + 10000; now_ms() < until; pause_ms(5)) {
        s = client_text(c);
        if (s.size() >= bytes) break;
    }
    return s;
}

std::string client_wait_suffix(const x11_client *c, const std::string &suffix) {
    std::string s;
    for (uint64_t until = now_ms() + 10000; now_ms() < until; pause_ms(5)) {
        s = client_text(c);
        if (s.size() >= suffix.size() &&
            s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0)
            break;
    }
    return s;
}

// ---- Selection owner -------------------------------------------------------------------------

namespace {

const size_t k_chunk = 64 * 1024;

struct incr_transfer {
    Window requestor = 0;
    Atom prop = None, type = None;
    size_t offset = 0;
    bool final_sent = false;
};

void owner_run(selection_owner *o) {
    Display *dpy = XOpenDisplay(nullptr);
    if (!dpy) return;
    Window win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
    Atom clipboard = XInternAtom(dpy, "CLIPBOARD", False);
    Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
    Atom targets = XInternAtom(dpy, "TARGETS", False);
    Atom incr = XInternAtom(dpy, "INCR", False);
    XSetSelectionOwner(dpy, clipboard, win, CurrentTime);
    XSync(dpy, False);
    o->ready = XGetSelectionOwner(dpy, clipboard) == win;
    incr_transfer t;
    while (!o->stop) {
        while (XPending(dpy) > 0) {
            XEvent ev;
            XNextEvent(dpy, &ev);
            if (ev.type == SelectionRequest) {
                o->requests++;
                if (o->mode == owner_mode::silent) continue;
                XSelectionRequestEvent *r = &ev.xselectionrequest;
                XSelectionEvent reply{};
                reply.type = SelectionNotify;
                reply.requestor = r->requestor;
                reply.selection = r->selection;
                reply.target = r->target;
                reply.time = r->time;
                reply.property = r->property == None ? r->target : r->property;
                bool text =
                    r->target == XA_STRING || (r->target == utf8 && o->mode == owner_mode::utf8);
                if (r->target == targets) {
                    Atom list[3] = {targets, XA_STRING, utf8};
                    int n = o->mode == owner_mode::utf8 ? 3 : 2;
                    XChangeProperty(dpy, r->requestor, reply.property, XA_ATOM, 32, PropModeReplace,
                                    (unsigned char *)list, n);
                } else if (text && o->data.size() > k_chunk) {
                    XSelectInput(dpy, r->requestor, PropertyChangeMask);
                    long size = (long)o->data.size();
                    XChangeProperty(dpy, r->requestor, reply.property, incr, 32, PropModeReplace,
                                    (unsigned char *)&size, 1);
                    t = incr_transfer{r->requestor, reply.property, r->target, 0, false};
                } else if (text) {
                    XChangeProperty(dpy, r->requestor, reply.property, r->target, 8,
                                    PropModeReplace, (const unsigned char *)o->data.data(),
                                    (int)o->data.size());
                } else {
                    reply.property = None;
                }
                XSendEvent(dpy, r->requestor, False, 0, (XEvent *)&reply);
            } else if (ev.type == PropertyNotify && t.requestor &&
                       ev.xproperty.window == t.requestor && ev.xproperty.atom == t.prop &&
                       ev.xproperty.state == PropertyDelete) {
                if (t.final_sent) {
                    t = incr_transfer{};
                    continue;
                }
                size_t n = std::min(k_chunk, o->data.size() - t.offset);
                XChangeProperty(dpy, t.requestor, t.prop, t.type, 8, PropModeReplace,
                                (const unsigned char *)o->data.data() + t.offset, (int)n);
                t.offset += n;
                if (n == 0) t.final_sent = true;
            }
        }
        XFlush(dpy);
        struct pollfd p = {ConnectionNumber(dpy), POLLIN, 0};
        poll(&p, 1, 10);
    }
    XCloseDisplay(dpy);
}

} // namespace

void owner_start(selection_owner *o, const std::string &data, owner_mode mode) {
    o->data = data;
    o->mode = mode;
    o->stop = false;
    o->ready = false;
    o->thread = std::thread(owner_run, o);
    for (int i = 0; i < 1000 && !o->ready; i++)
        pause_ms(2);
}

void owner_stop(selection_owner *o) {
    o->stop = true;
    if (!o->thread.joinable()) return;
    o->thread.join();
    // The server notices the closed connection on its own time; wait until it has.
    Display *d = test_display();
    Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
    for (int i = 0; i < 1000 && XGetSelectionOwner(d, clipboard) != None; i++)
        pause_ms(2);
}

// ---- Keys ------------------------------------------------------------------------------------

Display *test_display(void) {
    if (!g_test_dpy) g_test_dpy = XOpenDisplay(nullptr);
    return g_test_dpy;
}

void hold_keycode(int kc, bool down) {
    Display *d = test_display();
    XTestFakeKeyEvent(d, (unsigned)kc, down, CurrentTime);
    XSync(d, False);
}

void hold_key(KeySym ks, bool down) {
    hold_keycode(XKeysymToKeycode(test_display(), ks), down);
}

// ---- Fixture ---------------------------------------------------------------------------------

xvfb_server X11Test::server_;
std::string X11Test::skip_reason_;

// One server for the whole program, since the backend keeps its connection for the process.
void X11Test::SetUpTestSuite() {
    static bool started = false;
    if (started) return;
    started = true;
    // The tests use Xlib from several threads (the selection owner has its own).
    XInitThreads();
    if (!xvfb_start(&server_, &skip_reason_) && skip_reason_.empty())
        skip_reason_ = "Xvfb did not start";
    atexit([] { xvfb_stop(&server_); });
}

void X11Test::TearDownTestSuite() {}

void X11Test::SetUp() {
    if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
    char tmpl[] = "/tmp/qv-x11-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    char err[256] = "";
    ASSERT_EQ(platform_select("x11", err, sizeof err), 1) << err;
}

void X11Test::TearDown() {
    client_stop(&client_);
    platform_install(platform_inert_ops());
    if (!dir_.empty()) {
        std::string cmd = "rm -rf '" + dir_ + "'";
        if (system(cmd.c_str()) != 0) ADD_FAILURE() << "could not remove " << dir_;
    }
}

void X11Test::start_client(const char *flag1, const char *flag2, const char *flag3) {
    client_stop(&client_);
    ASSERT_TRUE(client_start(&client_, dir_ + "/received.txt", flag1, flag2, flag3))
        << "the recording client did not start";
}

// ---- xclip and xterm -------------------------------------------------------------------------

namespace {

Window clipboard_owner_now() {
    Display *d = test_display();
    return XGetSelectionOwner(d, XInternAtom(d, "CLIPBOARD", False));
}

// Runs argv with stdin from in_data and stdout collected, for at most timeout_ms; false when it
// could not run or did not end in time (it is then ended by its pid).
bool run_capture(const std::vector<std::string> &argv, std::string *out, int timeout_ms) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], 1);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 2);
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return false;
    }
    out->clear();
    uint64_t until = now_ms() + (uint64_t)timeout_ms;
    bool open_end = true;
    while (open_end && now_ms() < until) {
        struct pollfd p = {fds[0], POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        char buf[65536];
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0)
            open_end = false;
        else
            out->append(buf, (size_t)n);
    }
    close(fds[0]);
    if (open_end) {
        kill_and_wait(pid);
        return false;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

bool have_program(const char *prog) {
    std::string exe;
    return find_in_path(prog, &exe);
}

bool xclip_set(xclip_owner *o, const std::string &data, const char *target) {
    std::string exe;
    if (!find_in_path("xclip", &exe)) return false;
    Window before = clipboard_owner_now();
    int fds[2];
    if (pipe(fds) != 0) return false;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[1]);
        dup2(fds[0], 0);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        dup2(null, 2);
        execl(exe.c_str(), "xclip", "-quiet", "-selection", "clipboard", "-t",
              target ? target : "UTF8_STRING", "-i", (char *)nullptr);
        _exit(127);
    }
    close(fds[0]);
    if (pid < 0) {
        close(fds[1]);
        return false;
    }
    bool ok = write(fds[1], data.data(), data.size()) == (ssize_t)data.size();
    close(fds[1]);
    o->pid = pid;
    for (int i = 0; ok && i < 1000; i++) {
        Window now = clipboard_owner_now();
        if (now != None && now != before) return true;
        pause_ms(5);
    }
    xclip_stop(o);
    return false;
}

void xclip_stop(xclip_owner *o) {
    kill_and_wait(o->pid);
    o->pid = 0;
}

bool xclip_get(std::string *out, const char *target) {
    return run_capture(
        {"xclip", "-o", "-selection", "clipboard", "-t", target ? target : "UTF8_STRING"}, out,
        10000);
}

std::string xclip_targets(void) {
    std::string out;
    return xclip_get(&out, "TARGETS") ? out : std::string();
}

bool xterm_start(xterm_proc *t, const std::string &out_path, std::string *why) {
    std::string exe;
    if (!find_in_path("xterm", &exe)) {
        *why = "xterm is not installed (scripts/setup installs it)";
        return false;
    }
    unlink(out_path.c_str());
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        dup2(null, 2);
        setenv("LC_ALL", "C.UTF-8", 1);
        execl(exe.c_str(), "xterm", "-u8", "-xrm",
              "*VT100.translations: #override Ctrl Shift <Key>V: insert-selection(CLIPBOARD)", "-e",
              "sh", "-c", "stty -icanon -echo; exec cat > \"$0\"", out_path.c_str(),
              (char *)nullptr);
        _exit(127);
    }
    if (pid < 0) {
        *why = "fork failed";
        return false;
    }
    t->pid = pid;
    t->out_path = out_path;
    // Ready once cat has its file and xterm its window.
    Display *d = test_display();
    for (int i = 0; i < 2000 && !t->window; i++) {
        pause_ms(5);
        if (access(out_path.c_str(), F_OK) != 0) continue;
        Window root_ret, parent, *kids = nullptr;
        unsigned n = 0;
        if (!XQueryTree(d, DefaultRootWindow(d), &root_ret, &parent, &kids, &n)) continue;
        for (unsigned k = 0; k < n && !t->window; k++) {
            XClassHint hint{};
            if (!XGetClassHint(d, kids[k], &hint)) continue;
            if (hint.res_class && strcmp(hint.res_class, "XTerm") == 0) t->window = kids[k];
            if (hint.res_name) XFree(hint.res_name);
            if (hint.res_class) XFree(hint.res_class);
        }
        if (kids) XFree(kids);
    }
    if (!t->window) {
        xterm_stop(t);
        *why = "xterm did not start";
        return false;
    }
    XWindowAttributes wa;
    for (int i = 0; i < 400; i++) {
        if (XGetWindowAttributes(d, t->window, &wa) && wa.map_state == IsViewable) break;
        pause_ms(5);
    }
    XSetInputFocus(d, t->window, RevertToParent, CurrentTime);
    XSync(d, False);
    return true;
}

void xterm_stop(xterm_proc *t) {
    kill_and_wait(t->pid);
    t->pid = 0;
    t->window = 0;
}
