/*
 * Runs one private headless KWin for the whole test program and gives the tests helpers to open
 * windows in it, run commands and fill its clipboard. kwin_start makes a temporary directory that
 * serves as runtime, data, config and cache home, starts the D-Bus daemon, IBus if asked for, then
 * KWin, and last points the test's own environment at them. A global gtest environment does this
 * once; if it fails, SetUp skips each test with the reason. Windows and clipboard owners go on the
 * session's apps list, which TearDown stops after each test while KWin runs on. Keys and copies
 * take effect late, so the helpers poll for the result before they return.
 */
#include "kde_fixture.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "platform/platform_ops.h"
#include "quavel.h"

namespace {

// A fixed name is enough: the socket lies in the session's own XDG_RUNTIME_DIR, so two sessions
// cannot collide.
constexpr const char *k_display = "qv-kwin-0";

// Polls every 20 ms and looks once more after the last sleep: a timeout of 300 gives 15 sleeps and
// up to 16 checks. Only the sleeps count towards the timeout, so a slow ready() stretches the real
// wait.
bool wait_ms(const std::function<bool()> &ready, int timeout_ms) {
    for (int waited = 0; waited < timeout_ms; waited += 20) {
        if (ready()) return true;
        usleep(20000);
    }
    return ready();
}

// A file that does not exist reads as "", so a caller can poll an output file before its program
// has created it.
std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool file_exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

bool write_file(const std::string &path, const std::string &text) {
    std::ofstream f(path, std::ios::binary);
    f << text;
    return bool(f);
}

// readlink writes no terminating NUL, hence the string is built from the length it returns.
std::string self_exe(void) {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, (size_t)n) : "";
}

// KWin grants fake input and window management to the programs these files name.
bool write_grants(const kwin_session *s) {
    std::string apps = s->dir + "/data/applications";
    std::vector<std::string> programs = {self_exe()};
#ifdef QV_CLI
    programs.push_back(QV_CLI);
#endif
    int n = 0;
    // One desktop file for each program: qv-test-1.desktop names this test, qv-test-2.desktop the
    // command where QV_CLI is defined. The applications directory must exist by now.
    for (const std::string &p : programs) {
        std::string text = "[Desktop Entry]\nType=Application\nName=quavel test\nExec=" + p +
                           "\nNoDisplay=true\nX-KDE-Wayland-Interfaces=" + kwin_grant_interfaces() +
                           "\n";
        if (!write_file(apps + "/qv-test-" + std::to_string(++n) + ".desktop", text)) return false;
    }
    return true;
}

// Starts a program inside the session. Its errors go to the session's log, which the failure
// messages quote, and so does its output unless the caller asks for a pipe. Several processes
// share that log, so it is opened for appending; the copy held here is closed once the child is
// started.
bool spawn(child_process *c, const kwin_session *s, const std::vector<std::string> &argv,
           child_io out = child_io::null) {
    child_options o;
    o.env = kwin_env(s);
    o.in = child_io::null;
    o.out = out;
    int log = open((s->dir + "/log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (out != child_io::pipe) o.out_fd = log;
    o.err_fd = log;
    bool ok = child_start(c, argv, o);
    close(log);
    return ok;
}

} // namespace

// Returns a reference, so a test program can change the list. write_grants reads it while the
// session starts; a later change has no effect on the files.
std::string &kwin_grant_interfaces(void) {
    static std::string interfaces = "org_kde_kwin_fake_input,org_kde_plasma_window_management";
    return interfaces;
}

// Built anew for each child, because bus_address is empty until the D-Bus daemon has printed it.
// The empty DISPLAY and the two wayland settings keep GTK and Qt programs off any X server of the
// desktop the tests run on.
std::vector<std::string> kwin_env(const kwin_session *s) {
    return {"XDG_RUNTIME_DIR=" + s->dir,
            "XDG_DATA_HOME=" + s->dir + "/data",
            "XDG_CONFIG_HOME=" + s->dir + "/config",
            "XDG_CACHE_HOME=" + s->dir + "/cache",
            "DBUS_SESSION_BUS_ADDRESS=" + s->bus_address,
            "WAYLAND_DISPLAY=" + std::string(k_display),
            "GDK_BACKEND=wayland",
            "QT_QPA_PLATFORM=wayland",
            "NO_AT_BRIDGE=1",
            "DISPLAY="};
}

// The order matters: grants, menu cache and keyboard layout are on disk before KWin starts. A
// failure returns at once with its reason in why and leaves whatever is already running to
// kwin_stop.
bool kwin_start(kwin_session *s, std::string *why) {
    std::string kwin;
    if (!find_program("kwin_wayland", &kwin)) {
        *why = "kwin_wayland is not installed (scripts/setup installs kwin-wayland)";
        return false;
    }
    if (!file_exists("/usr/bin/python3") || !have_program("dbus-daemon")) {
        *why = "python3-gi or dbus-daemon is not installed (scripts/setup installs them)";
        return false;
    }
    char tmpl[] = "/tmp/qv-kwin-XXXXXX";
    if (!mkdtemp(tmpl)) {
        *why = "mkdtemp failed";
        return false;
    }
    s->dir = tmpl;
    chmod(s->dir.c_str(), 0700);
    // mkdir makes one level at a time, so /data has to come before /data/applications.
    for (const char *d : {"/bin", "/data", "/data/applications", "/config", "/cache"})
        mkdir((s->dir + d).c_str(), 0700);
    // A plain copy: the packaged file's capability may not be executable here.
    std::string copy = s->dir + "/bin/kwin_wayland";
    if (child_run({"cp", kwin, copy}) != 0 || !write_grants(s)) {
        *why = "cannot prepare " + s->dir;
        return false;
    }
    // --nofork keeps the daemon our child, so that kwin_stop can end it. It prints its address on
    // the pipe, and that line must be read before anything else starts, since kwin_env passes the
    // address on.
    if (!spawn(&s->bus, s,
               {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"},
               child_io::pipe) ||
        !child_read_line(&s->bus, &s->bus_address, 10000) || s->bus_address.empty()) {
        *why = "dbus-daemon did not start; the log: " + read_file(s->dir + "/log");
        return false;
    }
    // KDE Frameworks 6 find a grant file only through the applications menu's cache.
    std::string sycoca;
    // Optional: without kbuildsycoca6 the step is skipped. The menu written here includes every
    // application, so the grant files get into the cache.
    if (find_program("kbuildsycoca6", &sycoca)) {
        mkdir((s->dir + "/config/menus").c_str(), 0700);
        write_file(s->dir + "/config/menus/applications.menu",
                   "<!DOCTYPE Menu PUBLIC \"-//freedesktop//DTD Menu 1.0//EN\" "
                   "\"http://www.freedesktop.org/standards/menu-spec/1.0/menu.dtd\">\n"
                   "<Menu><Name>Applications</Name><DefaultAppDirs/>"
                   "<Include><All/></Include></Menu>\n");
        child_options o;
        o.env = kwin_env(s);
        o.in = o.out = o.err = child_io::null;
        child_run({sycoca, "--noincremental"}, o, nullptr, 60000);
    }
    // With layouts "de" and no options the file holds Use=true and LayoutList=de; options add
    // their own line and a reset of the old ones. With no layouts set, no file is written.
    if (!s->layouts.empty() &&
        !write_file(s->dir + "/config/kxkbrc",
                    "[Layout]\nUse=true\nLayoutList=" + s->layouts +
                        (s->xkb_options.empty()
                             ? std::string()
                             : "\nResetOldOptions=true\nOptions=" + s->xkb_options) +
                        "\n")) {
        *why = "cannot write " + s->dir + "/config/kxkbrc";
        return false;
    }
    std::vector<std::string> kwin_argv = {copy,       "--virtual", "--no-lockscreen",
                                          "--socket", k_display,   "--width",
                                          "1280",     "--height",  "720"};
    if (s->ibus) {
        const char *ibus_wayland = "/usr/libexec/ibus-wayland";
        if (!have_program("ibus-daemon") || !file_exists(ibus_wayland)) {
            *why = "ibus-daemon or ibus-wayland is not installed (scripts/setup installs them)";
            return false;
        }
        // Up once it has written its address for the session's clients to find.
        const std::string addresses = s->dir + "/config/ibus/bus";
        if (!spawn(&s->ibus_daemon, s, {"ibus-daemon", "--single"}) ||
            !wait_ms(
                [&] {
                    // A directory that is missing or holds only dot entries, "." and ".." among
                    // them, means the address is not written yet.
                    DIR *d = opendir(addresses.c_str());
                    if (!d) return false;
                    bool any = false;
                    while (dirent *e = readdir(d))
                        any = any || e->d_name[0] != '.';
                    closedir(d);
                    return any;
                },
                20000)) {
            *why = "ibus-daemon did not start; the log: " + read_file(s->dir + "/log");
            return false;
        }
        // KWin starts ibus-wayland itself, which is why the daemon has to be up first.
        kwin_argv.insert(kwin_argv.end(), {"--inputmethod", ibus_wayland});
    }
    if (!spawn(&s->kwin, s, kwin_argv)) {
        *why = "kwin_wayland could not be started";
        return false;
    }
    // The socket shows that clients can connect, the D-Bus call that the global shortcut service
    // answers too. The file is checked first, so gdbus is not run in vain while there is no
    // socket.
    bool up = wait_ms(
        [&] {
            return file_exists(s->dir + "/" + k_display) &&
                   child_run({"gdbus", "call", "--session", "--dest", "org.kde.kglobalaccel",
                              "--object-path", "/kglobalaccel", "--method",
                              "org.kde.KGlobalAccel.allMainComponents"},
                             [&] {
                                 child_options o;
                                 o.env = kwin_env(s);
                                 o.out = child_io::null;
                                 o.err = child_io::null;
                                 return o;
                             }()) == 0;
        },
        30000);
    if (!up) {
        *why = "KWin did not come up; the log: " + read_file(s->dir + "/log");
        return false;
    }
    // The backend under test runs in this process, so its own environment must lead to the session
    // as well, not just that of the children.
    setenv("XDG_RUNTIME_DIR", s->dir.c_str(), 1);
    setenv("WAYLAND_DISPLAY", k_display, 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", s->bus_address.c_str(), 1);
    unsetenv("DISPLAY");
    return true;
}

// Clients go before KWin and the bus they are connected to, and the directory last, as it holds
// the sockets and the log. It also runs after a failed start, when dir may still be empty.
void kwin_stop(kwin_session *s) {
    for (child_process &a : s->apps)
        child_stop(&a);
    s->apps.clear();
    child_stop(&s->kwin);
    child_stop(&s->ibus_daemon);
    child_stop(&s->bus);
    if (!s->dir.empty()) child_run({"rm", "-rf", s->dir});
}

// Opens a text view that mirrors its text into the file out_path names, and returns only once the
// window is active, has taken a key and is empty again. The counter gives each window a file of
// its own.
bool gtk_open(kwin_session *s, const char *gtk, std::string *out_path, pid_t *pid, std::string *why,
              const std::string &python) {
    static int n = 0;
    *out_path = s->dir + "/gtk-" + std::to_string(++n);
    child_process c;
    if (!spawn(&c, s, {python, QV_GTK_TEXT_VIEW, gtk, *out_path})) {
        *why = "the GTK window could not be started";
        return false;
    }
    s->apps.push_back(c);
    if (pid) *pid = c.pid;
    // KWin activates the window once it is mapped, and keys typed from then on reach it. Waiting
    // for that, rather than typing probes until one shows, leaves no probe in flight on a loaded
    // machine to land in the text a case types next (or in the window before this one).
    const std::string app_id = std::string("qv-gtk") + gtk[0];
    // For gtk "4.0" the app id awaited is "qv-gtk4", for "3.0" "qv-gtk3". The class may be null as
    // long as no window is active.
    bool active = wait_ms(
        [&] {
            char cls[64];
            const char *c = platform_active()->foreground_window_class(cls, sizeof cls);
            return c && app_id == c;
        },
        30000);
    if (!active) {
        *why = "the GTK window never became the active one; the log: " + read_file(s->dir + "/log");
        return false;
    }
    // One probe; another only when it has not shown after a long pause (the view not yet
    // focused inside its window), and the text is erased once it stands still.
    bool shown = false;
    // Pauses of 2, 4, 8 and 16 seconds: at most four probes within about 30 seconds.
    for (int pause = 2000; !shown && pause <= 16000; pause *= 2) {
        type_text_utf8("x", 0);
        shown = wait_ms([&] { return !read_file(*out_path).empty(); }, pause);
    }
    if (!shown) {
        *why = "keys typed never reached the GTK window; the log: " + read_file(s->dir + "/log");
        return false;
    }
    std::string seen;
    // Two equal reads 300 ms apart mean no probe is still arriving. The probe is plain ASCII, so
    // the byte count is also the number of characters to erase: two late probes leave "xx" and
    // erase 2.
    for (int i = 0; i < 30; i++) {
        std::string now = read_file(*out_path);
        if (now == seen) break;
        seen = now;
        usleep(300000);
    }
    const platform_ops *ops = platform_active();
    ops->erase_chars((int)seen.size(), 0);
    if (!wait_ms([&] { return read_file(*out_path).empty(); }, 10000)) {
        *why = "the GTK window kept its probe: " + read_file(*out_path);
        return false;
    }
    return true;
}

// Returns what the command printed and drops its exit status and errors, so callers judge by the
// text: a command that fails silently gives "".
std::string kwin_run(const kwin_session *s, const std::vector<std::string> &argv) {
    child_options o;
    o.env = kwin_env(s);
    o.in = child_io::null;
    o.err = child_io::null;
    std::string out;
    child_run(argv, o, &out, 10000);
    return out;
}

// wl-copy has to keep running to serve the clipboard, so it joins the apps. Through exec it takes
// over the shell's pid, which lets a test watch that entry to see it end. The quotes keep the ";"
// of a type such as "text/plain;charset=utf-8" from the shell; type itself must hold no single
// quote.
bool kwin_copy(kwin_session *s, const std::string &bytes, const std::string &type) {
    std::string file = s->dir + "/copied";
    if (!write_file(file, bytes)) return false;
    child_process c;
    if (!spawn(&c, s, {"sh", "-c", "exec wl-copy --foreground -t '" + type + "' < " + file}))
        return false;
    s->apps.push_back(c);
    // Served once wl-paste reads these bytes (the clipboard before may have had the same type);
    // a loaded machine starts wl-copy late.
    return wait_ms(
        [&] {
            return kwin_run(s, {"wl-paste", "--no-newline", "-t", type}) == bytes;
        },
        20000);
}

// The owner program gets pairs of arguments, a type and the file with its bytes. The copy counts
// as served only when every type reads back exactly.
bool kwin_copy_types(kwin_session *s,
                     const std::vector<std::pair<std::string, std::string>> &types) {
    std::vector<std::string> argv = {"/usr/bin/python3", QV_GTK_CLIPBOARD_OWNER};
    for (size_t i = 0; i < types.size(); i++) {
        std::string file = s->dir + "/type-" + std::to_string(i);
        if (!write_file(file, types[i].second)) return false;
        argv.push_back(types[i].first);
        argv.push_back(file);
    }
    child_process c;
    if (!spawn(&c, s, argv)) return false;
    s->apps.push_back(c);
    return wait_ms(
        [&] {
            for (const auto &[mime, bytes] : types)
                if (kwin_run(s, {"wl-paste", "--no-newline", "-t", mime}) != bytes) return false;
            return true;
        },
        15000);
}

bool foot_open(kwin_session *s, std::string *out_path, bool *crashed, std::string *why) {
    static int n = 0;
    *crashed = false;
    *out_path = s->dir + "/foot-" + std::to_string(++n);
    child_process c;
    if (!spawn(&c, s, {"foot", "-e", "sh", "-c", "exec cat >> " + *out_path})) {
        *why = "foot could not be started";
        return false;
    }
    s->apps.push_back(c);
    // The reference holds only while nothing is added to apps, as a push_back may move the
    // entries.
    child_process &foot = s->apps.back();
    int status = 0;
    auto died = [&] {
        // A foot that has ended is reaped here and its pid cleared, so later calls still report it
        // dead and its stale pid is not left on the apps list.
        if (foot.pid && waitpid(foot.pid, &status, WNOHANG) == foot.pid) foot.pid = 0;
        return foot.pid == 0;
    };
    // Keys reach it once it is mapped and focused: Return until a line arrives.
    bool up = wait_ms(
        [&] {
            // Ends the wait early when foot has died; the check after the wait tells that from
            // success.
            if (died()) return true;
            type_text_utf8("\n", 0);
            return wait_ms([&] { return !read_file(*out_path).empty(); }, 300);
        },
        30000);
    // status stays 0 while foot lives, so a mere timeout never counts as a crash; only death by
    // SIGFPE does.
    if (!up || died()) {
        *crashed = WIFSIGNALED(status) && WTERMSIG(status) == SIGFPE;
        *why = "foot did not come up; the log: " + read_file(s->dir + "/log");
        return false;
    }
    // Gives Returns still on their way time to land before the file is emptied. cat opened it with
    // >>, so its next write goes to the new end; with > it would go on at its old offset and leave
    // a gap of zero bytes.
    usleep(100000);
    return truncate(out_path->c_str(), 0) == 0;
}

kwin_session KdeTest::session_;
bool KdeTest::with_ibus = false;
std::string KdeTest::why_;
bool KdeTest::up_ = false;

// Runs once, before the first test. A failure leaves up_ false and the reason in why_, for SetUp
// to show.
void KdeTest::session_up() {
    // Loaded first, so that the library's lookup of the module by name finds this one.
    if (!dlopen(QV_KDE_MODULE, RTLD_NOW | RTLD_GLOBAL)) {
        why_ = std::string("cannot load ") + QV_KDE_MODULE + ": " + dlerror();
        return;
    }
    // with_ibus is read only here, so a test program must set it before the tests start to run.
    session_.ibus = with_ibus;
    up_ = kwin_start(&session_, &why_);
}

void KdeTest::session_down() {
    kwin_stop(&session_);
    up_ = false;
}

namespace {

class kwin_environment : public ::testing::Environment {
public:
    void SetUp() override { KdeTest::session_up(); }
    void TearDown() override { KdeTest::session_down(); }
};

// Registered while the program's statics are set up, so no main has to do it. gtest takes
// ownership of the object; it must not be deleted here.
const ::testing::Environment *const k_env =
    ::testing::AddGlobalTestEnvironment(new kwin_environment);

} // namespace

void KdeTest::SetUp() {
    // GTEST_SKIP returns from this function only, so a derived SetUp has to check IsSkipped()
    // before it uses the session.
    if (!up_) GTEST_SKIP() << why_;
    char err[512] = "";
    ASSERT_EQ(platform_select("kde", err, sizeof err), 1) << err;
}

// Stops the test's windows and clipboard owners, so that the next test cannot type into an old
// window. The backend is dropped too; SetUp selects it afresh.
void KdeTest::TearDown() {
    for (child_process &a : session_.apps)
        child_stop(&a);
    session_.apps.clear();
    platform_install(nullptr);
}
