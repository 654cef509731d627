// Where KWin keeps its window management from quavel (this program's grant names fake input alone,
// as one written before quavel asked for more would), the KWin script names the focused
// application: it follows every activation, believes only KWin, is unloaded when the worker stops,
// and the worker's application rules follow the focus through it.
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "kde_fixture.h"
#include "platform/platform_ops.h"
#include "platform/process_name.h"
#include "quavel.h"
#include "support/child_process.h"
#include "support/cli_run.h"

namespace {

const bool k_fake_input_only = (kwin_grant_interfaces() = "org_kde_kwin_fake_input", true);

bool wait_until(const std::function<bool()> &ready, int timeout_ms = 10000) {
    for (int waited = 0; waited < timeout_ms; waited += 20, usleep(20000))
        if (ready()) return true;
    return ready();
}

class KdeScriptFocus : public KdeTest {
protected:
    std::string run(const std::vector<std::string> &argv) { return kwin_run(&session_, argv); }
    static std::string focused_class() {
        char cls[256];
        const char *c = platform_active()->foreground_window_class(cls, sizeof cls);
        return c ? c : "";
    }
    // Closes the window of the application with this pid, as its user would end it.
    void close_app(pid_t pid) {
        for (child_process &a : session_.apps)
            if (a.pid == pid) child_stop(&a);
    }
    // Whether KWin runs the focus script of the process with this pid.
    std::string script_loaded(pid_t pid = getpid()) {
        return run({"gdbus", "call", "--session", "--dest", "org.kde.KWin", "--object-path",
                    "/Scripting", "--method", "org.kde.kwin.Scripting.isScriptLoaded",
                    "quavel-focus-" + std::to_string(pid)});
    }
    // This process's name on the session bus: the connection whose peer is this pid.
    std::string own_bus_name() {
        std::string names =
            run({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                 "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.ListNames"});
        const std::string mine = "(uint32 " + std::to_string(getpid()) + ",)\n";
        for (size_t at = names.find("':"); at != std::string::npos; at = names.find("':", at + 1)) {
            std::string name = names.substr(at + 1, names.find('\'', at + 1) - at - 1);
            if (run({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                     "--object-path", "/org/freedesktop/DBus", "--method",
                     "org.freedesktop.DBus.GetConnectionUnixProcessID", name}) == mine)
                return name;
        }
        return "";
    }
};

TEST_F(KdeScriptFocus, FollowsTheActiveWindowAndIsUnloadedWhenTheWorkerStops) {
    std::string out4, out3, why;
    pid_t pid4 = 0;
    ASSERT_TRUE(gtk_open(&session_, "4.0", &out4, &pid4, &why)) << why;
    EXPECT_TRUE(wait_until([] { return focused_class() == "qv-gtk4"; })) << focused_class();
    char proc[256] = "";
    ASSERT_NE(foreground_process_name(proc, sizeof proc), nullptr);
    EXPECT_EQ(std::string(proc), process_file_name(pid4));
    char typing[128], focus[256];
    platform_describe(typing, sizeof typing, focus, sizeof focus);
    EXPECT_EQ(std::string(focus).rfind("a KWin script", 0), 0u) << focus;
    EXPECT_EQ(script_loaded(), "(true,)\n");

    // A new window takes the focus; closing it gives it back.
    pid_t pid3 = 0;
    ASSERT_TRUE(gtk_open(&session_, "3.0", &out3, &pid3, &why)) << why;
    EXPECT_TRUE(wait_until([] { return focused_class() == "qv-gtk3"; })) << focused_class();
    close_app(pid3);
    EXPECT_TRUE(wait_until([] { return focused_class() == "qv-gtk4"; })) << focused_class();

    char warning[256];
    platform_active()->worker_stopped(warning, sizeof warning);
    EXPECT_EQ(script_loaded(), "(false,)\n");
    // Asked again, it is loaded again.
    EXPECT_EQ(focused_class(), "qv-gtk4");
    EXPECT_EQ(script_loaded(), "(true,)\n");
}

// Any program on the bus can call the object the script reports to: only KWin is believed.
TEST_F(KdeScriptFocus, BelievesOnlyKwin) {
    std::string out, why;
    ASSERT_TRUE(gtk_open(&session_, "4.0", &out, nullptr, &why)) << why;
    ASSERT_TRUE(wait_until([] { return focused_class() == "qv-gtk4"; })) << focused_class();
    const std::string me = own_bus_name();
    ASSERT_FALSE(me.empty());
    child_options o;
    o.env = kwin_env(&session_);
    o.out = o.err = child_io::null;
    EXPECT_NE(child_run({"gdbus", "call", "--session", "--dest", me, "--object-path",
                         "/org/quavel/KWinFocus", "--method", "org.quavel.KWinFocus1.Activated",
                         "keepassxc", "keepassxc", "1"},
                        o),
              0);
    EXPECT_EQ(focused_class(), "qv-gtk4");
}

// Calls keep coming while the script is unloaded and loaded again (a stop meeting KWin's reports;
// here anyone's, as fast as they come): neither waits for the other.
TEST_F(KdeScriptFocus, StopsAndStartsAgainWhileCallsArrive) {
    std::string out, why;
    ASSERT_TRUE(gtk_open(&session_, "4.0", &out, nullptr, &why)) << why;
    const std::string me = own_bus_name();
    ASSERT_FALSE(me.empty());
    child_options o;
    o.env = kwin_env(&session_);
    o.out = o.err = child_io::null;
    child_process caller;
    ASSERT_TRUE(child_start(
        &caller,
        {"/usr/bin/python3", "-c",
         "import sys\n"
         "from gi.repository import Gio, GLib\n"
         "bus = Gio.bus_get_sync(Gio.BusType.SESSION)\n"
         "args = GLib.Variant('(sss)', ('x', 'x', '1'))\n"
         "def send():\n"
         "    for _ in range(20):\n"
         "        bus.call(sys.argv[1], '/org/quavel/KWinFocus', 'org.quavel.KWinFocus1',\n"
         "                 'Activated', args, None, 0, -1, None, None, None)\n"
         "    return True\n"
         "GLib.timeout_add(1, send)\n"
         "GLib.MainLoop().run()\n",
         me},
        o));
    session_.apps.push_back(caller);
    auto cycles = std::async(std::launch::async, [] {
        char warning[256];
        for (int i = 0; i < 20; i++) {
            platform_active()->worker_stopped(warning, sizeof warning);
            // The script loaded again reports the active window once KWin runs it, which a
            // loaded machine may put off; lost, the class would stay empty.
            if (!wait_until([] { return focused_class() == "qv-gtk4"; })) return i;
        }
        return 20;
    });
    ASSERT_EQ(cycles.wait_for(std::chrono::seconds(120)), std::future_status::ready)
        << "the stop and the calls wait for each other";
    EXPECT_EQ(cycles.get(), 20);
}

#ifdef QV_CLI
std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

class KdeScriptFocusEngine : public KdeScriptFocus {
protected:
    void SetUp() override {
        KdeScriptFocus::SetUp();
        if (IsSkipped()) return;
        store_ = session_.dir + "/store.json";
        unlink(store_.c_str());
    }
    void TearDown() override {
        if (worker_.pid) {
            quavel({"stop"});
            child_stop(&worker_);
        }
        KdeScriptFocus::TearDown();
    }
    int quavel(std::vector<std::string> args, bool background = false) {
        return quavel_run(QV_CLI, store_, std::move(args), background ? &worker_ : nullptr);
    }
    // The worker expands the trigger at the end of the copied text in the focused window.
    void trigger(const std::string &copied) {
        ASSERT_TRUE(kwin_copy(&session_, copied, "text/plain;charset=utf-8"));
        ASSERT_EQ(quavel({"trigger"}), 0);
    }
    // Like trigger, and waits until the pass has read the clipboard: the copy is then served by
    // a wl-copy that answers one read and ends. A pass that leaves the text alone shows nothing
    // else, and the next copy must not reach it.
    void trigger_read_once(const std::string &copied) {
        const std::string type = "text/plain;charset=utf-8";
        ASSERT_TRUE(kwin_copy(&session_, copied, type));
        const size_t served = session_.apps.size() - 1;
        child_options o;
        o.env = kwin_env(&session_);
        o.out = o.err = child_io::null;
        child_process once;
        ASSERT_TRUE(child_start(&once,
                                {"sh", "-c",
                                 "exec wl-copy --foreground --paste-once -t '" + type + "' < " +
                                     session_.dir + "/copied"},
                                o));
        session_.apps.push_back(once);
        // The first wl-copy ends when the second takes the clipboard over (the same bytes).
        ASSERT_TRUE(child_exited(&session_.apps[served], 20000));
        ASSERT_EQ(quavel({"trigger"}), 0);
        ASSERT_TRUE(child_exited(&session_.apps.back(), 20000)) << "the pass never read it";
    }
    bool logged(const std::string &line) {
        return wait_until(
            [&] { return read_file(store_ + ".log").find(line) != std::string::npos; });
    }
    std::string store_;
    child_process worker_;
};

// qv-editor (a python under another name) takes only triggers starting with ';'; python3 has no
// rule. Each expansion goes by the application the script names at that moment; the worker's
// script goes when it stops.
TEST_F(KdeScriptFocusEngine, ApplicationRulesFollowTheFocus) {
    const std::string editor = session_.dir + "/bin/qv-editor";
    ASSERT_EQ(child_run({"cp", "/usr/bin/python3", editor}), 0);
    ASSERT_EQ(quavel({"add", ";sig", "Kind regards"}), 0) << read_file(store_ + ".log");
    ASSERT_EQ(quavel({"rule", "qv-editor", "--prefix", ";"}), 0) << read_file(store_ + ".log");
    std::string in_editor, in_python, why;
    ASSERT_TRUE(gtk_open(&session_, "4.0", &in_editor, nullptr, &why, editor)) << why;
    pid_t python_pid = 0;
    ASSERT_TRUE(gtk_open(&session_, "3.0", &in_python, &python_pid, &why)) << why;
    ASSERT_EQ(
        quavel({"start", "--backend", "kde", "--hotkey", "ctrl+alt+e", "--poll-ms", "20"}, true),
        0);
    ASSERT_TRUE(wait_until([&] { return quavel({"status"}) == 0; }));
    trigger("see you >>email");
    EXPECT_EQ(wait_for_text(in_python, "someone@example.com", 10000), "someone@example.com");
    EXPECT_TRUE(logged("expanded '>>email' in " + process_file_name(python_pid)))
        << read_file(store_ + ".log");
    std::string status;
    EXPECT_TRUE(wait_until([&] {
        status.clear();
        quavel_run(QV_CLI, store_, {"status"}, nullptr, {}, &status);
        return status.find("focus:    a KWin script") != std::string::npos;
    })) << status;

    // Closing the python window gives the editor the focus, and its rule applies: '>>email' is
    // left alone there, ';sig' expands (once for each ';sig', nothing in between).
    close_app(python_pid);
    // KWin tells the worker's script when it tells this program's.
    ASSERT_TRUE(wait_until([] { return focused_class() == "qv-gtk4"; })) << focused_class();
    trigger("regards ;sig");
    EXPECT_TRUE(logged("expanded ';sig' in qv-editor")) << read_file(store_ + ".log");
    trigger_read_once("see you >>email");
    trigger("again ;sig");
    const std::string twice = "Kind regardsKind regards";
    EXPECT_EQ(wait_for_text(in_editor, twice, 10000), twice);

    const pid_t worker = worker_.pid;
    EXPECT_EQ(script_loaded(worker), "(true,)\n");
    ASSERT_EQ(quavel({"stop"}), 0);
    child_stop(&worker_);
    worker_ = {};
    EXPECT_EQ(script_loaded(worker), "(false,)\n");
}
#endif

} // namespace
