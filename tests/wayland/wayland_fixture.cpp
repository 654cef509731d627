/*
 * Runs a private headless sway and gives the tests helpers to start programs in it, watch focus
 * and read back what was typed. Every program goes through spawn(), which gives it a clean
 * environment, drops root and enters the session's directory. That directory holds the sockets,
 * the log and scratch files, and sway_session carries its path along with the children to be
 * stopped. A gtest environment brings the session up before the first test and takes it down after
 * the last; when that fails, each test skips with the stored reason.
 */
#include "wayland_fixture.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <yyjson.h>

#include "support/child_process.h"
#include "support/fixture.h"

sway_session WaylandTest::session_;
std::string WaylandTest::why_;
bool WaylandTest::up_ = false;

namespace {

std::vector<std::string> session_env(const sway_session *s) {
    std::vector<std::string> env = {"HOME=" + s->dir, "XDG_RUNTIME_DIR=" + s->dir,
                                    "PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C.UTF-8"};
    // Left out while sway itself is being started, since its socket is known only afterwards.
    if (!s->wayland_display.empty()) env.push_back("WAYLAND_DISPLAY=" + s->wayland_display);
    return env;
}

// Starts argv as the session's user with env alone (stdin from /dev/null); its stdout into the
// pipe when out asks for one, else with its stderr into the session's log.
bool spawn(child_process *c, const sway_session *s, const std::vector<std::string> &argv,
           const std::vector<std::string> &env, child_io out = child_io::inherit) {
    // Opened before the child changes user. O_APPEND lets sway and its helpers share the log
    // without overwriting one another.
    int log = open((s->dir + "/log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    child_options o;
    o.in = child_io::null;
    o.out = out;
    if (out != child_io::pipe) o.out_fd = log;
    o.err_fd = log;
    o.env = env;
    o.clear_env = true;
    o.before_exec = [s] {
        // Groups, then gid, then uid: once setuid has given up root, the other two calls would no
        // longer be permitted.
        if (geteuid() == 0 &&
            (setgroups(0, nullptr) != 0 || setgid(s->gid) != 0 || setuid(s->uid) != 0))
            return false;
        // The clone (and so the test's working directory) may sit where this user cannot enter.
        return chdir(s->dir.c_str()) == 0;
    };
    bool ok = child_start(c, argv, o);
    if (log >= 0) close(log);
    return ok;
}

// The first entry of dir whose name starts with prefix and is a socket.
std::string find_socket(const std::string &dir, const std::string &prefix) {
    std::string found;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string name = e->d_name;
            struct stat st;
            // The socket test matters because libwayland puts a regular file, such as
            // wayland-1.lock, beside wayland-1, and both match the prefix.
            if (name.rfind(prefix, 0) == 0 && stat((dir + "/" + name).c_str(), &st) == 0 &&
                S_ISSOCK(st.st_mode))
                found = dir + "/" + name;
        }
        closedir(d);
    }
    return found;
}

} // namespace

int run_as_user(const sway_session *s, const std::vector<std::string> &argv, std::string *out) {
    child_process c;
    if (!spawn(&c, s, argv, session_env(s), out ? child_io::pipe : child_io::inherit)) return -1;
    // Read to the end before waiting: a child that fills the pipe would otherwise block on its
    // write and never exit.
    if (out) child_read_all(&c, out);
    return child_wait(&c);
}

pid_t spawn_as_user(sway_session *s, const std::vector<std::string> &argv) {
    child_process c;
    if (!spawn(&c, s, argv, session_env(s))) return -1;
    // Kept so that helper_exited() can find it by pid and sway_stop() can end it.
    s->helpers.push_back(c);
    return c.pid;
}

bool helper_exited(sway_session *s, pid_t pid, int timeout_ms) {
    // Works on the stored entry, not a copy. A pid of -1 from a failed spawn, or one not in the
    // list, gives false without waiting.
    for (child_process &c : s->helpers)
        if (pid > 0 && c.pid == pid) return child_exited(&c, timeout_ms);
    return false;
}

bool sway_start(sway_session *s, std::string *why) {
    for (const char *p : {"sway", "foot", "wtype", "wl-copy", "swaymsg"}) {
        if (!have_program(p)) {
            *why = std::string(p) + " is not installed (scripts/setup installs it)";
            return false;
        }
    }
    s->uid = geteuid();
    s->gid = getegid();
    if (s->uid == 0) {
        // sway will not run as root: the compositor side runs as an unprivileged user.
        struct passwd *pw = getpwnam("nobody");
        if (!pw) {
            *why = "running as root and there is no unprivileged user \"nobody\" to run sway as";
            return false;
        }
        s->uid = pw->pw_uid;
        s->gid = pw->pw_gid;
    }
    // An array, not a literal, because mkdtemp writes the final name over the X's.
    char tmpl[] = "/tmp/qv-wayland-XXXXXX";
    if (!mkdtemp(tmpl)) {
        *why = "mkdtemp failed";
        return false;
    }
    s->dir = tmpl;
    if (chown(s->dir.c_str(), s->uid, s->gid) != 0 || chmod(s->dir.c_str(), 0700) != 0) {
        *why = "cannot give " + s->dir + " to the session's user";
        return false;
    }
    // The temporary stream closes at the end of this statement, so the file is complete before
    // sway reads it.
    std::ofstream(s->dir + "/sway.conf") << "xwayland disable\n"
                                            "output HEADLESS-1 resolution 1280x720\n";
    std::vector<std::string> env = session_env(s);
    // No display, GPU or input device is needed: wlroots gets a virtual output, renders in
    // software and accepts having no devices.
    env.insert(env.end(),
               {"WLR_BACKENDS=headless", "WLR_RENDERER=pixman", "WLR_LIBINPUT_NO_DEVICES=1"});
    if (!spawn(&s->sway, s, {"sway", "-c", s->dir + "/sway.conf"}, env)) {
        *why = "sway could not be started; its log: " + read_file(s->dir + "/log");
        return false;
    }
    // The two sockets may appear at different moments, so both are looked up again on each poll
    // until neither is empty.
    bool up = wait_until([&] {
        s->wayland_display = find_socket(s->dir, "wayland-");
        s->swaysock = find_socket(s->dir, "sway-ipc.");
        return !s->wayland_display.empty() && !s->swaysock.empty();
    });
    if (!up) {
        *why = "sway did not start; its log: " + read_file(s->dir + "/log");
        return false;
    }
    // Absolute: libwayland takes it as the socket's path.
    setenv("WAYLAND_DISPLAY", s->wayland_display.c_str(), 1);
    setenv("SWAYSOCK", s->swaysock.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", s->dir.c_str(), 1);
    unsetenv("DISPLAY");
    return true;
}

void sway_stop(sway_session *s) {
    // Clients go before the compositor they are connected to.
    for (child_process &p : s->helpers)
        child_stop(&p);
    s->helpers.clear();
    child_stop(&s->sway);
    if (!s->dir.empty()) {
        std::error_code ec;
        // With an error_code a failed removal is ignored instead of throwing during teardown.
        std::filesystem::remove_all(s->dir, ec);
    }
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("SWAYSOCK");
}

namespace {

// The pid of the focused node in sway's tree, or 0.
long focused_pid(yyjson_val *node) {
    if (!yyjson_is_obj(node)) return 0;
    // A focused node without a pid, such as an empty workspace, yields 0, which callers treat as
    // no window.
    if (yyjson_get_bool(yyjson_obj_get(node, "focused")))
        return (long)yyjson_get_sint(yyjson_obj_get(node, "pid"));
    // sway lists floating windows apart from tiled ones, so both arrays are searched, depth first.
    for (const char *kids : {"nodes", "floating_nodes"}) {
        size_t i, n;
        yyjson_val *child;
        yyjson_arr_foreach(yyjson_obj_get(node, kids), i, n, child) {
            if (long pid = focused_pid(child)) return pid;
        }
    }
    return 0;
}

// The focused node in sway's tree, or NULL.
yyjson_val *focused_node(yyjson_val *node) {
    if (!yyjson_is_obj(node)) return nullptr;
    // The result points into the parsed document and is valid only until that is freed.
    if (yyjson_get_bool(yyjson_obj_get(node, "focused"))) return node;
    for (const char *kids : {"nodes", "floating_nodes"}) {
        size_t i, n;
        yyjson_val *child;
        yyjson_arr_foreach(yyjson_obj_get(node, kids), i, n, child) {
            if (yyjson_val *f = focused_node(child)) return f;
        }
    }
    return nullptr;
}

} // namespace

std::string sway_focused_title_for_tests(const sway_session *s) {
    std::string tree;
    // The socket is passed explicitly because session_env() does not set SWAYSOCK.
    if (run_as_user(s, {"swaymsg", "-s", s->swaysock, "-r", "-t", "get_tree"}, &tree) != 0)
        return {};
    yyjson_doc *doc = yyjson_read(tree.data(), tree.size(), 0);
    yyjson_val *f = doc ? focused_node(yyjson_doc_get_root(doc)) : nullptr;
    const char *name = f ? yyjson_get_str(yyjson_obj_get(f, "name")) : nullptr;
    // Copied before the document that owns name is freed.
    std::string title = name ? name : "";
    yyjson_doc_free(doc);
    return title;
}

long sway_focused_pid_for_tests(const sway_session *s) {
    std::string tree;
    if (run_as_user(s, {"swaymsg", "-s", s->swaysock, "-r", "-t", "get_tree"}, &tree) != 0)
        return 0;
    yyjson_doc *doc = yyjson_read(tree.data(), tree.size(), 0);
    long pid = doc ? focused_pid(yyjson_doc_get_root(doc)) : 0;
    yyjson_doc_free(doc);
    return pid;
}

std::string session_path(const sway_session *s, const std::string &stem) {
    // One counter serves all stems: "typed" then "gtk3" give typed-1 and gtk3-2.
    static int n = 0;
    return s->dir + "/" + stem + "-" + std::to_string(++n);
}

std::string user_copy(const sway_session *s, const std::string &path) {
    // For "/a/b/view.py" rfind gives 4, so the stem is "view.py". Without a slash, npos + 1 wraps
    // to 0 and the whole path is used.
    std::string to = session_path(s, path.substr(path.rfind('/') + 1));
    std::ifstream in(path, std::ios::binary);
    std::ofstream(to, std::ios::binary) << in.rdbuf();
    if (chmod(to.c_str(), 0755) != 0 || chown(to.c_str(), s->uid, s->gid) != 0) return path;
    return to;
}

pid_t app_start(sway_session *s, const std::vector<std::string> &argv, const std::string &ready,
                std::string *why) {
    pid_t pid = spawn_as_user(s, argv);
    // The window must belong to the spawned pid itself, so argv may not name a launcher that hands
    // over to another process. The pause spaces out the polls, as each one can run swaymsg.
    bool up = pid > 0 && wait_until([&] {
                  usleep(50000);
                  return file_exists(ready) && sway_focused_pid_for_tests(s) == pid;
              });
    if (!up) {
        *why = argv[0] + " did not come up; the log: " + read_file(s->dir + "/log");
        // A program that started but never became ready stays among the helpers until sway_stop().
        return -1;
    }
    return pid;
}

bool foot_start(sway_session *s, std::string *out_path, std::string *why,
                const std::string &app_id) {
    *out_path = session_path(s, "typed");
    // Ready once this foot has the focus and its cat runs.
    return app_start(s, {"foot", "--app-id=" + app_id, "-e", "sh", "-c", "cat > " + *out_path},
                     *out_path, why) > 0;
}

std::string foot_wait(const std::string &out_path, size_t bytes) {
    std::string got;
    wait_until([&] {
        usleep(5000);
        got = read_file(out_path);
        // Counts bytes, not characters: "abcdé\n" is 6 characters but 7 bytes. The empty check
        // keeps back() valid when bytes is 0.
        return got.size() >= bytes && !got.empty() && got.back() == '\n';
    });
    return got;
}

namespace {

// One sway for the whole program: the backend connects once per process.
class sway_environment : public ::testing::Environment {
public:
    void SetUp() override { WaylandTest::session_up(); }
    void TearDown() override { WaylandTest::session_down(); }
};

// Registered during static initialisation, hence before the tests run; gtest takes ownership of
// the object.
const ::testing::Environment *const k_env =
    ::testing::AddGlobalTestEnvironment(new sway_environment);

} // namespace

void WaylandTest::session_up() {
    // RTLD_NOW resolves symbols here, so an unresolved one is reported through dlerror() instead
    // of failing mid-test. On failure sway is not started.
    if (!dlopen(QV_WAYLAND_MODULE, RTLD_NOW | RTLD_GLOBAL)) {
        why_ = std::string("cannot load the module: ") + dlerror();
        return;
    }
    up_ = sway_start(&session_, &why_);
}

void WaylandTest::session_down() {
    sway_stop(&session_);
    up_ = false;
}

void WaylandTest::SetUp() {
    // The skip returns from this function only, so a derived SetUp must check IsSkipped() after
    // calling it.
    if (!up_) GTEST_SKIP() << "no headless sway: " << why_;
}
