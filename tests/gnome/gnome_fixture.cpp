/*
 * Builds a private GNOME session in a temporary directory for the test cases to share, and takes
 * it down after them. gnome_start brings up a session bus, then mutter or gnome-shell, then a
 * Python peer that takes commands over a pipe; each step fills a field of the session, and
 * gnome_env turns the fields filled so far into the environment of the next child. Once all are
 * up, the test process's own environment is pointed at the session too, so that a backend running
 * in it finds the same compositor. A global gtest environment does this once per program, and
 * cases skip with the stored reason when it failed. portal_start, foot_open and gtk4_open add to a
 * running session, and gnome_stop ends it all, with the processes the session started by itself.
 */
#include "gnome_fixture.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "quavel.h"
#include "support/fixture.h"

// One session for the whole program: windows, clipboard and selected backend carry over from case
// to case unless a case's TearDown undoes them.
gnome_session GnomeTest::session_;
// session_up copies this into the session, so it has to be set before gtest sets up its global
// environments; a later change alters only the skip message.
bool GnomeTest::with_shell = false;
std::string GnomeTest::why_;
// Stays false when the module cannot be loaded or gnome_start fails; SetUp then skips with why_.
bool GnomeTest::up_ = false;

namespace {

// The socket is made inside the session's own directory, its XDG_RUNTIME_DIR, so the fixed name
// does not clash with a session of another test program running at the same time.
const char *const k_display = "qv-gnome-0";

// Starts argv with the session's environment and nothing inherited from the tester's. Standard
// error goes to the session's log, and so does standard output unless the caller asks for a pipe
// to read it from.
bool spawn(child_process *c, const gnome_session *s, const std::vector<std::string> &argv,
           child_io in = child_io::null, child_io out = child_io::inherit) {
    // Appending lets all the children write to one log without overwriting each other, which is
    // why the failure messages can quote it whole.
    int log = open((s->dir + "/log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    child_options o;
    o.in = in;
    o.out = out;
    if (out != child_io::pipe) o.out_fd = log;
    o.err_fd = log;
    o.env = gnome_env(s);
    o.clear_env = true;
    bool ok = child_start(c, argv, o);
    // The child has its own copy by now; this one would otherwise stay open for each process
    // started.
    if (log >= 0) close(log);
    return ok;
}

// Tests cond at least once, and looks at the clock only between tests: a cond that itself blocks,
// such as a gdbus call with a 5 s limit, can overrun timeout_ms by that much.
bool wait_ms(const std::function<bool()> &cond, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A child whose output is not wanted, with env alone when given.
child_options quiet(const std::vector<std::string> &env = {}) {
    child_options o;
    o.in = o.out = o.err = child_io::null;
    o.env = env;
    // An empty env means inheriting the test's own environment, which is what the check for the
    // GTK bindings does before there is a session.
    o.clear_env = !env.empty();
    return o;
}

} // namespace

// What a user has before logging in to GNOME: a system bus (a stand-in that lets anything through:
// the shell asks it for services it does without), the settings that skip the welcome tour, and
// the extension and shortcut that `quavel setup gnome` installs.
static bool shell_prepare(gnome_session *s, std::string *why) {
    for (const char *p : {"gnome-shell", "/usr/libexec/gsd-media-keys", "gsettings"}) {
        // A name with a leading slash lies outside PATH and is checked as a file; the others are
        // looked up as commands.
        if (p[0] == '/' ? access(p, X_OK) != 0 : !have_program(p)) {
            *why = std::string(p) + " is not installed (scripts/setup installs it)";
            return false;
        }
    }
    // The place where GSettings' keyfile backend looks under XDG_CONFIG_HOME, which gnome_env sets
    // to this config directory.
    std::filesystem::create_directories(s->dir + "/config/glib-2.0/settings");
    std::string settings = "[org/gnome/shell]\nwelcome-dialog-last-shown-version='999'\n";
    // One group header for both keys. The values go in as they are, so the caller must give them
    // in GVariant's text form, with quotes and brackets.
    if (!s->input_sources.empty() || !s->xkb_options.empty()) {
        settings += "[org/gnome/desktop/input-sources]\n";
        if (!s->input_sources.empty()) settings += "sources=" + s->input_sources + "\n";
        if (!s->xkb_options.empty()) settings += "xkb-options=" + s->xkb_options + "\n";
    }
    write_file(s->dir + "/config/glib-2.0/settings/keyfile", settings);
    // With unix:tmpdir the daemon picks the socket's name itself, so the address is known only
    // from the line it prints.
    write_file(s->dir + "/system.conf",
               "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
               "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>system</type><listen>unix:tmpdir=" +
                   s->dir +
                   "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                   "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/><allow own=\"*\"/>"
                   "</policy></busconfig>\n");
    // The printed address doubles as the sign that the bus is listening. It is stored in the
    // session, so every gnome_env from here on includes it.
    if (!spawn(&s->system_bus, s,
               {"dbus-daemon", "--config-file=" + s->dir + "/system.conf", "--nofork",
                "--nopidfile", "--print-address=1"},
               child_io::null, child_io::pipe) ||
        !child_read_line(&s->system_bus, &s->system_address, 10000) || s->system_address.empty()) {
        *why = "the stand-in system bus did not start; the log: " + read_file(s->dir + "/log");
        return false;
    }
    std::string out;
    child_options o = quiet(gnome_env(s));
    o.out = child_io::pipe;
#ifndef QV_CLI
    *why = "the quavel command is not built";
    return false;
#else
    // Has to be done before the shell starts, as the shell is later waited for until this
    // extension answers. HOME and XDG_CONFIG_HOME lie in the session's directory, so the tester's
    // own settings are not touched.
    if (child_run({QV_CLI, "setup", "gnome", "--hotkey", "ctrl+alt+e"}, o, &out, 30000) != 0) {
        *why = "quavel setup gnome failed; the log: " + read_file(s->dir + "/log");
        return false;
    }
    return true;
#endif
}

// Describes the session as far as it has got, so it must be called afresh for each child and not
// kept: the bus is started without any bus address, the compositor with one but without
// WAYLAND_DISPLAY, and the peer and the windows with both.
std::vector<std::string> gnome_env(const gnome_session *s) {
    // The shell needs the keyfile backend to see the settings written by shell_prepare; plain
    // mutter gets the memory backend, which starts from the defaults and saves nothing.
    std::vector<std::string> env = {"HOME=" + s->dir,
                                    "XDG_RUNTIME_DIR=" + s->dir,
                                    "PATH=/usr/local/bin:/usr/bin:/bin",
                                    "LANG=C.UTF-8",
                                    "XDG_CONFIG_HOME=" + s->dir + "/config",
                                    std::string("GSETTINGS_BACKEND=") +
                                        (s->shell ? "keyfile" : "memory"),
                                    "GDK_BACKEND=wayland",
                                    "GTK_A11Y=none",
                                    "NO_AT_BRIDGE=1",
                                    "XDG_CURRENT_DESKTOP=GNOME",
                                    "XDG_SESSION_TYPE=wayland"};
    if (!s->bus_address.empty()) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + s->bus_address);
    if (!s->system_address.empty()) env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + s->system_address);
    if (!s->wayland_display.empty()) env.push_back("WAYLAND_DISPLAY=" + s->wayland_display);
    // The portal's backends of this session alone (none unless portal_start made one), for a
    // portal the bus starts on a client's first call too.
    if (!s->dir.empty()) env.push_back("XDG_DESKTOP_PORTAL_DIR=" + s->dir + "/portals");
    // Where the portal finds the desktop entry that names quavel's app id (portal_start).
    if (!s->dir.empty())
        env.push_back("XDG_DATA_DIRS=" + s->dir + "/share:/usr/local/share:/usr/share");
    return env;
}

// Expects s->shell and the input settings to be filled in already. On failure it says why and
// leaves what was started in s, so gnome_stop has to be called either way.
bool gnome_start(gnome_session *s, std::string *why) {
    // Looked for first, so that a machine without them skips with a clear reason and no process or
    // directory is left over.
    for (const char *p : {"mutter", "dbus-daemon", "foot", "gdbus"}) {
        if (!have_program(p)) {
            *why = std::string(p) + " is not installed (scripts/setup installs it)";
            return false;
        }
    }
    // The system's Python, where Debian's GObject bindings are.
    if (child_run({"/usr/bin/python3", "-c",
                   "import gi; gi.require_version('Gtk', '4.0'); from gi.repository import Gtk"},
                  quiet()) != 0) {
        *why = "python3-gi with GTK 4 is not installed (scripts/setup installs it)";
        return false;
    }
    char tmpl[] = "/tmp/qv-gnome-XXXXXX";
    if (!mkdtemp(tmpl)) {
        *why = "mkdtemp failed";
        return false;
    }
    // From here on gnome_stop has a directory to remove and a mark to find the session's processes
    // by.
    s->dir = tmpl;
    chmod(s->dir.c_str(), 0700);
    if (!spawn(&s->bus, s,
               {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"},
               child_io::null, child_io::pipe) ||
        !child_read_line(&s->bus, &s->bus_address, 10000) || s->bus_address.empty()) {
        *why = "dbus-daemon did not start; the log: " + read_file(s->dir + "/log");
        return false;
    }
    // Between the two on purpose: the setup runs with the session bus's address, and the
    // compositor must find the settings, the extension and the system bus when it starts.
    if (s->shell && !shell_prepare(s, why)) return false;
    // Headless with a virtual monitor, so no graphics hardware or login is needed, and without
    // Xwayland, so that clients can only be Wayland ones.
    std::vector<std::string> compositor = {s->shell ? "gnome-shell" : "mutter",
                                           "--headless",
                                           "--wayland",
                                           "--no-x11",
                                           "--virtual-monitor",
                                           "1280x720",
                                           "--wayland-display",
                                           k_display};
    if (!spawn(&s->mutter, s, compositor)) {
        *why = compositor[0] + " could not be started";
        return false;
    }
    // Up once its remote desktop service answers and its socket is there (and the shell's
    // extensions are loaded: the quavel one has taken its name; and the shell has said that its
    // startup is complete: an Escape pressed during its startup animation left the startup
    // unfinished on GNOME 48 under load, with the custom shortcuts never taken).
    bool up = wait_ms(
        [&] {
            struct stat st;
            // The tests are in order of cost: no gdbus is run until the socket exists, and the log
            // is read only once the extension answers. A focused pid of 0 is an answer too; only
            // -1 means that the extension is not there.
            return stat((s->dir + "/" + k_display).c_str(), &st) == 0 &&
                   child_run({"gdbus", "introspect", "--session", "--dest",
                              "org.gnome.Mutter.RemoteDesktop", "--object-path",
                              "/org/gnome/Mutter/RemoteDesktop"},
                             quiet(gnome_env(s)), nullptr, 5000) == 0 &&
                   (!s->shell ||
                    (shell_focused_pid(s) >= 0 &&
                     read_file(s->dir + "/log").find("GNOME Shell started") != std::string::npos));
        },
        60000);
    if (!up) {
        *why = compositor[0] + " did not start; the log: " + read_file(s->dir + "/log");
        return false;
    }
    // Set only now, so that the compositor itself was not told of a display to connect to; clients
    // started from here on are.
    s->wayland_display = k_display;
    std::string line;
    // The peer's "ready" has to be read off here, or the first peer_command would take it for its
    // reply.
    if (!spawn(&s->peer, s, {"/usr/bin/python3", QV_GNOME_TEST_DIR "/rd_peer.py"}, child_io::pipe,
               child_io::pipe) ||
        !child_read_line(&s->peer, &line, 10000) || line != "ready") {
        *why = "the remote desktop peer did not start; the log: " + read_file(s->dir + "/log");
        return false;
    }
    // The shell starts in its overview, which takes the keys: Escape leaves it.
    if (s->shell && peer_command(s, "key 65307") != "ok") {
        *why = "the overview could not be left";
        return false;
    }
    // GNOME's shortcut daemon, which runs a custom shortcut's command.
    if (s->shell && !spawn(&s->media_keys, s, {"/usr/libexec/gsd-media-keys"})) {
        *why = "GNOME's shortcut daemon could not be started";
        return false;
    }
    // For code running in the test process and children that inherit its environment. Done last,
    // so a start that failed leaves the tester's variables as they were.
    setenv("DBUS_SESSION_BUS_ADDRESS", s->bus_address.c_str(), 1);
    if (s->shell) setenv("DBUS_SYSTEM_BUS_ADDRESS", s->system_address.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (s->dir + "/config").c_str(), 1);
    setenv("WAYLAND_DISPLAY", s->wayland_display.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", s->dir.c_str(), 1);
    setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
    setenv("GSETTINGS_BACKEND", s->shell ? "keyfile" : "memory", 1);
    // Without it nothing can fall back to an X display of the tester's desktop; a case that lets
    // quavel choose its backend relies on this.
    unsetenv("DISPLAY");
    return true;
}

// Works only with the test backend, whose standard input is a pipe; GNOME's own backend is started
// with none.
bool portal_press(gnome_session *s) {
    const char line[] = "press\n";
    std::string reply;
    // sizeof counts the closing NUL, so 6 of the 7 bytes are sent. The wait for "ok" means that
    // the backend has taken the command when this returns true.
    return write(s->portal_backend.in, line, sizeof line - 1) == (ssize_t)(sizeof line - 1) &&
           child_read_line(&s->portal_backend, &reply, 10000) && reply == "ok";
}

// This path and the next are handed to portal_backend.py as arguments; cases should ask here for
// them and not build them anew.
std::string portal_log_path(const gnome_session *s) {
    return s->dir + "/portal.log";
}

std::string portal_answer_path(const gnome_session *s) {
    return s->dir + "/portal.answer";
}

// The test backend (portal_backend.py).
static bool test_backend_start(gnome_session *s, std::string *why) {
    // The portal reads backend descriptions from this directory alone, as gnome_env names it in
    // XDG_DESKTOP_PORTAL_DIR. UseIn matches the session's XDG_CURRENT_DESKTOP.
    write_file(s->dir + "/portals/quaveltest.portal",
               "[portal]\nDBusName=org.freedesktop.impl.portal.desktop.quaveltest\n"
               "Interfaces=org.freedesktop.impl.portal.RemoteDesktop;"
               "org.freedesktop.impl.portal.Clipboard;"
               "org.freedesktop.impl.portal.GlobalShortcuts;\nUseIn=gnome\n");
    // The default is the name of the .portal file without its ending, so the two must change
    // together.
    write_file(s->dir + "/portals/portals.conf", "[preferred]\ndefault=quaveltest\n");
    std::string line;
    // "ready" is awaited so that portal_start launches the front end only when there is a backend
    // for it to call.
    if (!spawn(&s->portal_backend, s,
               {"/usr/bin/python3", QV_GNOME_TEST_DIR "/portal_backend.py", portal_log_path(s),
                portal_answer_path(s)},
               child_io::pipe, child_io::pipe) ||
        !child_read_line(&s->portal_backend, &line, 10000) || line != "ready") {
        *why = "the test portal backend did not start; the log: " + read_file(s->dir + "/log");
        return false;
    }
    return true;
}

// GNOME's own portal backend, its windows on the accessibility bus.
static bool desktop_backend_start(gnome_session *s, std::string *why) {
    const char *backend = "/usr/libexec/xdg-desktop-portal-gnome";
    if (access(backend, X_OK) != 0) {
        *why = "xdg-desktop-portal-gnome is not installed (scripts/setup installs it beside "
               "xdg-desktop-portal 1.17 or later)";
        return false;
    }
    // Copied because the session's directory is searched in place of the system's.
    write_file(s->dir + "/portals/gnome.portal",
               read_file("/usr/share/xdg-desktop-portal/portals/gnome.portal"));
    write_file(s->dir + "/portals/portals.conf", "[preferred]\ndefault=gnome\n");
    // Not done with spawn, which would pass on GTK_A11Y=none and NO_AT_BRIDGE=1; the loop below
    // drops these two, or the backend's windows would be missing from the accessibility bus.
    int log = open((s->dir + "/log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    child_options o;
    o.in = child_io::null;
    o.out_fd = o.err_fd = log;
    o.clear_env = true;
    for (const std::string &e : gnome_env(s))
        if (e.rfind("GTK_A11Y=", 0) != 0 && e.rfind("NO_AT_BRIDGE=", 0) != 0) o.env.push_back(e);
    bool ok = child_start(&s->portal_backend, {backend}, o);
    if (log >= 0) close(log);
    if (!ok) *why = "xdg-desktop-portal-gnome could not be started";
    child_options q = quiet(gnome_env(s));
    q.out = child_io::pipe;
    return ok &&
           wait_ms(
               [&] {
                   // This program prints no line to wait for, so the bus is asked whether its name
                   // is taken: gdbus prints (true,) or (false,).
                   std::string out;
                   return child_run({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                                     "--object-path", "/org/freedesktop/DBus", "--method",
                                     "org.freedesktop.DBus.NameHasOwner",
                                     "org.freedesktop.impl.portal.desktop.gnome"},
                                    q, &out, 5000) == 0 &&
                          out.find("true") != std::string::npos;
               },
               20000);
}

// Needs a session that gnome_start has brought up. The backend comes first and the front end after
// it; gnome_stop ends both.
bool portal_start(gnome_session *s, std::string *why, bool desktop_backend) {
    const char *frontend = "/usr/libexec/xdg-desktop-portal";
    if (access(frontend, X_OK) != 0) {
        *why = "xdg-desktop-portal is not installed (scripts/setup installs it where Debian "
               "ships 1.17 or later, whose remote desktop portal is version 2)";
        return false;
    }
    // Both backend starters write into this directory and do not make it themselves.
    std::filesystem::create_directories(s->dir + "/portals");
    // The build's desktop entry, as if installed, its program the one under test: the portal
    // takes quavel's app id only where a desktop entry of that name is.
    std::string entry = read_file(QV_DESKTOP_ENTRY), installed;
#ifdef QV_CLI
    const std::string program = QV_CLI;
#else
    const std::string program = "quavel";
#endif
    // Copies the entry line by line. A line "Exec=name --option" becomes "Exec=" and the program's
    // path, its arguments dropped; "TryExec=" does not match the first key, as the match is at the
    // line's start. A last line without a newline gets one.
    for (size_t at = 0; at < entry.size();) {
        size_t end = entry.find('\n', at);
        if (end == std::string::npos) end = entry.size();
        std::string line = entry.substr(at, end - at);
        for (const char *key : {"Exec=", "TryExec="})
            if (line.rfind(key, 0) == 0) line = key + program;
        installed += line + "\n";
        at = end + 1;
    }
    // gnome_env puts this share directory first in XDG_DATA_DIRS, so this entry wins over an
    // installed one of the same name.
    std::filesystem::create_directories(s->dir + "/share/applications");
    write_file(s->dir + "/share/applications/io.github.quavel.desktop", installed);
    if (desktop_backend) {
        if (!desktop_backend_start(s, why)) return false;
    } else if (!test_backend_start(s, why)) {
        return false;
    }
    // The bus may have started a front end already, on some client's first call; --replace takes
    // the name over from it.
    if (!spawn(&s->portal, s, {frontend, "--replace"})) {
        *why = "xdg-desktop-portal could not be started";
        return false;
    }
    bool up = wait_ms(
        [&] {
            // Reading the version succeeds only where the front end offers the remote desktop
            // interface, so this waits for the backend to be accepted and not just for the process
            // to run.
            return child_run({"gdbus", "call", "--session", "--dest",
                              "org.freedesktop.portal.Desktop", "--object-path",
                              "/org/freedesktop/portal/desktop", "--method",
                              "org.freedesktop.DBus.Properties.Get",
                              "org.freedesktop.portal.RemoteDesktop", "version"},
                             quiet(gnome_env(s)), nullptr, 5000) == 0;
        },
        30000);
    if (!up)
        *why =
            "xdg-desktop-portal offers no remote desktop; the log: " + read_file(s->dir + "/log");
    return up;
}

void app_stop_all(gnome_session *s) {
    for (child_process &p : s->apps)
        child_stop(&p);
    // Emptied so that a second call finds nothing to stop: cases call this in TearDown, and
    // gnome_stop calls it again.
    s->apps.clear();
}

namespace {

// The processes of this session that nobody here started directly: those the shell and the bus
// started (the input method, the accessibility bus, ...), some of which outlive them. Known by
// the session's own runtime directory in their environment, which no other process has.
std::vector<pid_t> session_leftovers(const gnome_session *s) {
    std::vector<pid_t> out;
    const std::string mark = "XDG_RUNTIME_DIR=" + s->dir;
    DIR *proc = opendir("/proc");
    if (!proc) return out;
    while (dirent *e = readdir(proc)) {
        pid_t pid = (pid_t)atol(e->d_name);
        // Names that are no number, such as "meminfo", give 0 and are passed over. The test itself
        // must not be listed, as it has set the same XDG_RUNTIME_DIR and the list gets killed.
        if (pid <= 0 || pid == getpid()) continue;
        std::string env = read_file("/proc/" + std::string(e->d_name) + "/environ");
        // The entries are separated by NUL bytes, and a whole one has to equal the mark: a
        // directory whose name merely begins with this session's does not match.
        for (size_t at = 0; at < env.size();) {
            size_t end = env.find('\0', at);
            if (end == std::string::npos) end = env.size();
            if (env.compare(at, end - at, mark) == 0) {
                out.push_back(pid);
                break;
            }
            at = end + 1;
        }
    }
    closedir(proc);
    return out;
}

void end_leftovers(const gnome_session *s) {
    std::vector<pid_t> pids = session_leftovers(s);
    for (pid_t pid : pids)
        kill(pid, SIGTERM);
    // Up to 2 s to end in good order. The list is then made anew, so SIGKILL goes to those still
    // there, including any started meanwhile, and not to pids noted before the wait.
    wait_ms([&] { return session_leftovers(s).empty(); }, 2000);
    for (pid_t pid : session_leftovers(s))
        kill(pid, SIGKILL);
}

} // namespace

// Also runs after a start that failed half way, so some of these children may never have been
// started. Clients go before the compositor and the buses they are connected to.
void gnome_stop(gnome_session *s) {
    app_stop_all(s);
    child_stop(&s->peer);
    child_stop(&s->portal);
    child_stop(&s->portal_backend);
    child_stop(&s->media_keys);
    child_stop(&s->mutter);
    child_stop(&s->system_bus);
    child_stop(&s->bus);
    // Before the directory is removed, since these processes could still write into it. An empty
    // dir means that the session never got as far as having one.
    if (!s->dir.empty()) end_leftovers(s);
    if (!s->dir.empty()) {
        // Given an error code, remove_all reports a failure there and does not throw, so a file
        // that cannot be removed does not end the test program.
        std::error_code ec;
        // QV_KEEP_TEST_DIR keeps the logs and files of a failing case for a look.
        if (!getenv("QV_KEEP_TEST_DIR")) std::filesystem::remove_all(s->dir, ec);
    }
    unsetenv("WAYLAND_DISPLAY");
}

// The pid the quavel extension reports for the focused window, or -1 when it does not answer,
// which gnome_start uses to tell whether it is loaded.
long shell_focused_pid(gnome_session *s) {
    std::string out;
    child_options o = quiet(gnome_env(s));
    o.out = child_io::pipe;
    if (child_run({"gdbus", "call", "--session", "--dest", "org.quavel.Focus", "--object-path",
                   "/org/quavel/Focus", "--method", "org.quavel.Focus1.Get"},
                  o, &out, 5000) != 0)
        return -1;
    size_t at = out.find("uint32 ");
    // Skips the 7 characters of "uint32 " and reads digits up to the first other character:
    // "(uint32 4242,)" gives 4242.
    return at == std::string::npos ? -1 : atol(out.c_str() + at + 7);
}

// One line out, one line back, so a command must not contain a newline, or the replies would fall
// out of step. Failures to write or to get an answer within 15 s come back as text beginning with
// "error", which no caller comparing with "ok" mistakes for success.
std::string peer_command(gnome_session *s, const std::string &command) {
    std::string line = command + "\n";
    if (write(s->peer.in, line.data(), line.size()) != (ssize_t)line.size()) return "error write";
    std::string reply;
    if (!child_read_line(&s->peer, &reply, 15000)) return "error no answer";
    return reply;
}

bool foot_open(gnome_session *s, std::string *out_path, std::string *why) {
    static int n = 0;
    *out_path = s->dir + "/foot-" + std::to_string(++n);
    child_process c;
    // The shell opens the file and cat takes its place. The terminal hands input over by lines, so
    // text shows up in the file only after a newline; texts typed by the cases have to end with
    // one.
    if (!spawn(&c, s, {"foot", "-e", "sh", "-c", "exec cat >> " + *out_path})) {
        *why = "foot could not be started";
        return false;
    }
    // Listed before the wait, so that app_stop_all stops it even if it never comes up.
    s->apps.push_back(c);
    // Keys reach it once it is mapped and focused: Return until a line arrives.
    bool up = wait_ms(
        [&] {
            // The shell creates the file when it starts cat, so no key is typed before there is
            // something to read it.
            if (!file_exists(*out_path)) return false;
            // Typed through the backend in use, which therefore has to be selected before this
            // call. A Return that came too early is lost, and the next round sends another after
            // 200 ms.
            type_text_utf8("\n", 0);
            return wait_ms([&] { return !read_file(*out_path).empty(); }, 200);
        },
        30000);
    if (!up) {
        *why = "foot did not come up; the log: " + read_file(s->dir + "/log");
        return false;
    }
    // Appended to, so emptying it leaves no gap.
    usleep(100000);
    // More than one Return may be on its way; the pause lets the late ones land before the file is
    // emptied, so that they do not show up ahead of the case's text.
    return truncate(out_path->c_str(), 0) == 0;
}

// Unlike foot_open this types nothing: the window's script tells by a file of its own when it has
// the focus, so the output starts out untouched. The gtk number and the "a11y" or "-" are passed
// on to the script by position.
bool gtk4_open(gnome_session *s, std::string *out_path, std::string *why, int gtk,
               bool accessible) {
    static int n = 0;
    *out_path = s->dir + "/gtk4-" + std::to_string(++n);
    std::string ready = *out_path + ".ready";
    child_process c;
    if (!spawn(&c, s,
               {"/usr/bin/python3", QV_GNOME_TEST_DIR "/gtk4_window.py", *out_path, ready,
                std::to_string(gtk), accessible ? "a11y" : "-"})) {
        *why = "the GTK4 window could not be started";
        return false;
    }
    s->apps.push_back(c);
    if (!wait_ms([&] { return file_exists(ready); }, 30000)) {
        *why = "the GTK4 window did not get the focus; the log: " + read_file(s->dir + "/log");
        return false;
    }
    return true;
}

namespace {

// gtest calls SetUp once before the first case and TearDown once after the last, so the slow start
// is paid for once per program.
class gnome_environment : public ::testing::Environment {
public:
    void SetUp() override { GnomeTest::session_up(); }
    void TearDown() override { GnomeTest::session_down(); }
};

// Registered while statics are initialised, so that a test program gets the session by linking
// this file, with no call in its main. gtest owns the object and deletes it.
const ::testing::Environment *const k_env =
    ::testing::AddGlobalTestEnvironment(new gnome_environment);

} // namespace

void GnomeTest::session_up() {
    // RTLD_NOW makes a missing symbol fail here, with a reason to show, and not at some later
    // call. The handle is not kept, so the module stays loaded until the program ends.
    if (!dlopen(QV_GNOME_MODULE, RTLD_NOW | RTLD_GLOBAL)) {
        why_ = std::string("cannot load the module: ") + dlerror();
        return;
    }
    // Must come before gnome_start, which chooses the compositor and the settings backend by it.
    session_.shell = with_shell;
    up_ = gnome_start(&session_, &why_);
}

void GnomeTest::session_down() {
    // Called whether or not the session came up, which is what cleans up after a failed start.
    gnome_stop(&session_);
    up_ = false;
}

// GTEST_SKIP returns from this function only. A derived SetUp that calls it has to test
// IsSkipped() and return before it uses the session.
void GnomeTest::SetUp() {
    if (!up_)
        GTEST_SKIP() << "no headless " << (with_shell ? "gnome-shell" : "mutter") << ": " << why_;
}
