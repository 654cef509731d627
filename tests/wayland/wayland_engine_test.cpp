// The engine and the quavel command end to end on the Wayland backend: the worker reads the
// clipboard that wl-copy set, names foot as the focused application and types the expansion into
// it; `quavel expand` picks the wayland backend by itself; `quavel trigger` makes a hotkey-mode
// worker do its pass, as a compositor key binding would.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/engine.h"
#include "platform/platform_ops.h"
#include "quavel.h"
#include "support/child_process.h"
#include "support/cli_run.h"
#include "support/fixture.h"
#include "wayland_fixture.h"

namespace {

const char *k_address = "123 Example Street\nAuckland 1010\nNew Zealand";

// The worker's count of expansions, read under the engine lock.
int expanded(void) {
    QV_LOCKED;
    return (int)E.expanded;
}

class WaylandEngine : public WaylandTest {
protected:
    void SetUp() override {
        WaylandTest::SetUp();
        if (IsSkipped()) return;
        engine_reset_for_tests();
        // The headless seat has no keyboard until a virtual one is made, and a client takes its
        // keyboard only when the seat announces one: this process's keyboard is made before foot
        // starts, so that keys typed at once by another process (quavel expand) reach foot.
        char err[256] = "";
        ASSERT_EQ(platform_select("wayland", err, sizeof err), 1) << err;
        platform_install(nullptr);
        store_ = session_.dir + "/store-" + std::to_string(++n_) + ".json";
    }
    void TearDown() override {
        child_stop(&worker_);
        engine_reset_for_tests();
        platform_install(nullptr);
    }
    void open_foot(const std::string &app_id = "foot") {
        std::string why;
        ASSERT_TRUE(foot_start(&session_, &out_, &why, app_id)) << why;
    }
    // Returns once the clipboard offers text: a loaded machine may start wl-copy late.
    void copy(const std::string &text) {
        spawn_as_user(&session_, {"wl-copy", "--foreground", "--", text});
        std::string got;
        ASSERT_TRUE(wait_until([&] {
            return run_as_user(&session_, {"wl-paste", "--no-newline"}, &got) == 0 && got == text;
        })) << "wl-copy never offered the text";
    }
    // foot's cat writes a line once Return arrives: Return is typed after the text.
    std::string typed_line(const std::string &expected) {
        std::string got;
        wait_until([&] {
            usleep(5000);
            got = read_file(out_);
            return got.size() >= expected.size();
        });
        return got;
    }
    void press_return() {
        char err[256] = "";
        ASSERT_EQ(platform_select("wayland", err, sizeof err), 1) << err;
        ASSERT_NE(type_text_utf8("\n", 0), TYPE_FAILED);
    }
    // The library's configuration for a key-input worker on this case's store.
    std::string key_input_config() const {
        return "{\"backend\":\"wayland\",\"key_input\":true,\"store\":\"" + store_ +
               "\",\"poll_ms\":20}";
    }
    // Runs the quavel command with this case's store; its exit status.
    int quavel(std::vector<std::string> args, bool background = false) {
        return quavel_run(QV_CLI, store_, std::move(args), background ? &worker_ : nullptr);
    }

    std::string store_, out_;
    child_process worker_;
    static int n_;
};

int WaylandEngine::n_ = 0;

// Seconds of processor time a process has used so far (0 for self: this process).
double cpu_seconds(pid_t pid) {
    if (pid == 0) {
        rusage ru{};
        getrusage(RUSAGE_SELF, &ru);
        return (double)ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + (double)ru.ru_stime.tv_sec +
               ru.ru_stime.tv_usec / 1e6;
    }
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t end = stat.rfind(')');
    if (end == std::string::npos) return 0;
    // utime and stime are the 14th and 15th fields; the 3rd follows the command's ")".
    unsigned long long v[13] = {};
    char state;
    if (sscanf(stat.c_str() + end + 1,
               " %c %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu", &state, &v[0],
               &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10], &v[11]) != 13)
        return 0;
    return (double)(v[10] + v[11]) / (double)sysconf(_SC_CLK_TCK);
}

} // namespace

TEST_F(WaylandEngine, ClipboardModeExpandsACopiedTrigger) {
    open_foot();
    std::string cfg = "{\"backend\":\"wayland\",\"store\":\"" + store_ + "\",\"poll_ms\":20}";
    // What the clipboard holds when the worker starts is its baseline, never expanded: the
    // trigger is copied only once the worker has read the clipboard (this copy serves one read).
    pid_t baseline =
        spawn_as_user(&session_, {"wl-copy", "--foreground", "--paste-once", "--", "the baseline"});
    ASSERT_EQ(qv_start(cfg.c_str()), 1) << qv_last_error();
    ASSERT_TRUE(helper_exited(&session_, baseline, 10000)) << "the worker never read the clipboard";
    copy("my address is >>addr");
    ASSERT_TRUE(wait_until([] { return expanded() == 1; }));
    qv_stop();
    EXPECT_STREQ(E.last_app, "foot");
    press_return();
    EXPECT_EQ(typed_line(std::string(k_address) + "\n"), std::string(k_address) + "\n");
}

TEST_F(WaylandEngine, ForegroundIsTheFocusedProcessOrItsAppId) {
    open_foot("qv-term");
    char err[256] = "";
    ASSERT_EQ(platform_select("wayland", err, sizeof err), 1) << err;
    char name[256];
    // sway has focused foot; this process's toplevel list hears of it in the compositor's own
    // time, and the fallback below reads that list.
    ASSERT_TRUE(wait_until([&] {
        const char *c = platform_active()->foreground_window_class(name, sizeof name);
        return c && std::string(c) == "qv-term";
    })) << "the toplevel list never showed foot focused";
    // sway's IPC gives the pid: the process's file name, as on X11.
    ASSERT_NE(foreground_process_name(name, sizeof name), nullptr);
    EXPECT_STREQ(name, "foot");
    // Without SWAYSOCK (a service started before sway exported it), sway's socket is found as
    // the one the compositor made for itself; rules still match the process, not the app_id.
    std::string sock = getenv("SWAYSOCK"), runtime = getenv("XDG_RUNTIME_DIR");
    unsetenv("SWAYSOCK");
    const char *got = foreground_process_name(name, sizeof name);
    std::string found = got ? got : "";
    // Where no sway socket is found at all, the app_id the toplevel list reports.
    setenv("XDG_RUNTIME_DIR", "/nonexistent", 1);
    got = foreground_process_name(name, sizeof name);
    std::string fallback = got ? got : "";
    setenv("SWAYSOCK", sock.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    EXPECT_EQ(found, "foot");
    EXPECT_EQ(fallback, "qv-term");
}

TEST_F(WaylandEngine, ExpandCommandTypesMixedScriptsThroughTheAutoBackend) {
    const std::string text = "Grüße, Ωμέγα, Привет, שלום, 日本語, 한국어 🎉";
    ASSERT_EQ(quavel({"add", ":mix", text}), 0);
    open_foot();
    ASSERT_EQ(getenv("DISPLAY"), nullptr);
    ASSERT_EQ(quavel({"expand", ":mix"}), 0);
    press_return();
    EXPECT_EQ(typed_line(text + "\n"), text + "\n");
}

// Where the keys can be seen, `start --hotkey` waits for the hotkey after a typed trigger; the
// compositor's binding runs `quavel trigger`, which makes the worker expand it.
TEST_F(WaylandEngine, TriggerCommandRunsOneHotkeyPass) {
    open_foot();
    ASSERT_EQ(quavel({"start", "--hotkey", "ctrl+alt+e", "--poll-ms", "20"}, true), 0);
    ASSERT_TRUE(wait_until([&] { return quavel({"status"}) == 0; }));
    ASSERT_EQ(run_as_user(&session_, {"wtype", "see you >>email"}), 0);
    usleep(300000); // a hotkey-mode worker does nothing by itself
    EXPECT_EQ(read_file(store_ + ".log").find("quavel: expanded"), std::string::npos)
        << read_file(store_ + ".log");
    ASSERT_EQ(quavel({"trigger"}), 0);
    ASSERT_TRUE(wait_until([&] {
        return read_file(store_ + ".log").find("expanded '>>email' in foot") != std::string::npos;
    }));
    ASSERT_EQ(run_as_user(&session_, {"wtype", "-k", "Return"}), 0);
    EXPECT_EQ(typed_line("see you someone@example.com\n"), "see you someone@example.com\n");
}

// The binding runs `quavel trigger` as the hotkey goes down, and a key typed at once after it
// reaches the worker before the signal does: the pass stops at the press, and the later key stands
// behind the trigger, erased with it and typed again behind the snippet. Here the test sends the
// signal `quavel trigger` sends, with the press before the key.
TEST_F(WaylandEngine, HotkeyPassSeesTheKeysAsTheyWereAtThePress) {
    open_foot();
    ASSERT_EQ(quavel({"start", "--hotkey", "ctrl+alt+e", "--poll-ms", "20"}, true), 0);
    ASSERT_TRUE(wait_until([&] { return quavel({"status"}) == 0; }));
    ASSERT_EQ(run_as_user(&session_, {"wtype", "see you >>email"}), 0);
    sigval pressed{};
    pressed.sival_int = (int)(uint32_t)now_millis();
    usleep(20000);
    ASSERT_EQ(run_as_user(&session_, {"wtype", "x"}), 0);
    usleep(100000); // the key is the worker's before the signal
    ASSERT_EQ(sigqueue(worker_.pid, SIGUSR1, pressed), 0);
    ASSERT_TRUE(wait_until([&] {
        return read_file(store_ + ".log").find("expanded '>>email' in foot") != std::string::npos;
    })) << read_file(store_ + ".log");
    ASSERT_EQ(run_as_user(&session_, {"wtype", "-k", "Return"}), 0);
    EXPECT_EQ(typed_line("see you someone@example.comx\n"), "see you someone@example.comx\n");
}

// A host that configures the hotkey without key input gets the copied text's pass.
TEST_F(WaylandEngine, HostPassOfTheClipboardHotkeyExpandsTheCopiedText) {
    open_foot();
    std::string cfg = "{\"backend\":\"wayland\",\"store\":\"" + store_ +
                      "\",\"poll_ms\":20,\"mode\":\"hotkey\",\"hotkey\":\"ctrl+alt+e\"}";
    ASSERT_EQ(qv_start(cfg.c_str()), 1) << qv_last_error();
    copy("see you >>email");
    usleep(300000); // a hotkey-mode worker does nothing by itself
    EXPECT_EQ(expanded(), 0);
    EXPECT_EQ(qv_watch_pass(), 1) << qv_last_error();
    qv_stop();
    press_return();
    EXPECT_EQ(typed_line("someone@example.com\n"), "someone@example.com\n");
}

// The pids of `quavel pick --copy` processes of this case's store, serving the clipboard.
std::vector<pid_t> serving_copies(const std::string &store) {
    std::vector<pid_t> pids;
    if (DIR *d = opendir("/proc")) {
        while (dirent *e = readdir(d)) {
            // The arguments, each ended by a NUL: one more in front makes every one NUL-framed.
            const std::string nul(1, '\0');
            std::string argv = nul + read_file(std::string("/proc/") + e->d_name + "/cmdline");
            auto has = [&](const std::string &arg) {
                return argv.find(nul + arg + nul) != std::string::npos;
            };
            if (has(store) && has("--copy")) pids.push_back((pid_t)atoi(e->d_name));
        }
        closedir(d);
    }
    return pids;
}

// The picker of these cases: a command line choosing the line of ;sig, in a configuration file of
// the case's own.
class WaylandPick : public WaylandEngine {
protected:
    void SetUp() override {
        WaylandEngine::SetUp();
        if (IsSkipped()) return;
        const char *old = getenv("XDG_CONFIG_HOME");
        old_config_ = old ? old : "";
        had_config_ = old != nullptr;
        setenv("XDG_CONFIG_HOME", (store_ + ".config").c_str(), 1);
        ASSERT_EQ(quavel({"add", ";sig", "Grüße,\nAda ({year})"}), 0);
        ASSERT_EQ(quavel({"add", ";sign", "not this one"}), 0);
        ASSERT_EQ(quavel({"config", "set", "picker", "grep -F ';sig  '"}), 0);
    }
    void TearDown() override {
        if (had_config_)
            setenv("XDG_CONFIG_HOME", old_config_.c_str(), 1);
        else
            unsetenv("XDG_CONFIG_HOME");
        WaylandEngine::TearDown();
    }
    std::string year() const {
        time_t now = time(nullptr);
        struct tm tm;
        localtime_r(&now, &tm);
        return std::to_string(tm.tm_year + 1900);
    }

    std::string old_config_;
    bool had_config_ = false;
};

TEST_F(WaylandPick, PickTypesTheChosenSnippetIntoFoot) {
    open_foot();
    ASSERT_EQ(quavel({"pick"}), 0) << read_file(store_ + ".log");
    press_return();
    const std::string expected = "Grüße,\nAda (" + year() + ")\n";
    EXPECT_EQ(typed_line(expected), expected);
}

// The command ends at once; a process of its own serves the text until something else is copied.
TEST_F(WaylandPick, PickCopyServesTheTextUntilSomethingElseIsCopied) {
    ASSERT_EQ(quavel({"pick", "--copy"}), 0) << read_file(store_ + ".log");
    std::string got;
    EXPECT_EQ(run_as_user(&session_, {"wl-paste", "--no-newline"}, &got), 0);
    EXPECT_EQ(got, "Grüße,\nAda (" + year() + ")");
    EXPECT_EQ(serving_copies(store_).size(), 1u);
    copy("copied since");
    EXPECT_TRUE(wait_until([&] { return serving_copies(store_).empty(); }));
}

TEST_F(WaylandEngine, TriggerWithoutWorkerFails) {
    EXPECT_EQ(quavel({"trigger"}), 1);
}

TEST_F(WaylandEngine, KeyInputReplacesATypedTriggerAndPassesEveryOtherKeyOn) {
    open_foot();
    ASSERT_EQ(qv_start(key_input_config().c_str()), 1) << qv_last_error();
    // The user's keys (wtype's virtual keyboard) reach foot through the input method's grab.
    ASSERT_EQ(run_as_user(&session_, {"wtype", "Grüße, see you >>addr"}), 0);
    ASSERT_TRUE(wait_until([] { return expanded() == 1; }));
    ASSERT_EQ(run_as_user(&session_, {"wtype", "!"}), 0);
    ASSERT_EQ(run_as_user(&session_, {"wtype", "-k", "Return"}), 0);
    const std::string expected = "Grüße, see you " + std::string(k_address) + "!\n";
    EXPECT_EQ(typed_line(expected), expected);
    qv_stop();
    EXPECT_STREQ(E.last_app, "foot");
    // With the grab given back, keys go straight to foot again.
    ASSERT_EQ(run_as_user(&session_, {"wtype", "after\n"}), 0);
    EXPECT_EQ(typed_line(expected + "after\n"), expected + "after\n");
}

// In the German Neo layout the layer-4 key is ISO_Level5_Shift: it changes levels as Shift does,
// so a trigger typed through layers 3 (">") and 4 (the digits) arrives whole and fires.
TEST_F(WaylandEngine, TriggerTypedThroughNeoLayersThreeAndFourFires) {
    open_foot();
    ASSERT_EQ(qv_start(key_input_config().c_str()), 1) << qv_last_error();
    ASSERT_EQ(qv_snippet_add(R"({"trigger":">>12","text":"Neo ok"})"), 1) << qv_last_error();
    ASSERT_EQ(
        run_as_user(&session_, {user_copy(&session_, QV_LAYOUT_KEYBOARD), "de", "neo", "", "+CAPS",
                                "AD08", "AD08", "-CAPS", "+LSGT", "AB07", "AB08", "-LSGT"}),
        0);
    EXPECT_TRUE(wait_until([] { return expanded() == 1; }));
    ASSERT_EQ(
        run_as_user(&session_, {user_copy(&session_, QV_LAYOUT_KEYBOARD), "de", "neo", "", "RTRN"}),
        0);
    EXPECT_EQ(typed_line("Neo ok\n"), "Neo ok\n");
    qv_stop();
}

// A held BackSpace repeats in foot itself, as many times as it is held for, which no event shows:
// what was typed is forgotten, so the rest of a trigger typed after it does not complete the
// part that foot has already taken back (which would erase and expand over nothing).
TEST_F(WaylandEngine, KeyHeldUntilItRepeatsForgetsWhatWasTyped) {
    open_foot();
    ASSERT_EQ(qv_start(key_input_config().c_str()), 1) << qv_last_error();
    ASSERT_EQ(run_as_user(&session_, {"wtype", "a >>adx"}), 0);
    ASSERT_EQ(run_as_user(&session_, {"wtype", "-P", "BackSpace", "-s", "1200", "-p", "BackSpace"}),
              0);
    ASSERT_EQ(run_as_user(&session_, {"wtype", "dr"}), 0);
    ASSERT_EQ(run_as_user(&session_, {"wtype", "-k", "Return"}), 0);
    // foot takes back everything typed unless a loaded machine starves its repeat timer; either
    // way the line ends in the plain "dr".
    std::string line = typed_line("dr\n");
    EXPECT_TRUE(line.size() >= 3 && line.compare(line.size() - 3, 3, "dr\n") == 0) << line;
    EXPECT_EQ(line.find("Example"), std::string::npos) << line;
    qv_stop();
    EXPECT_EQ(expanded(), 0);
}

TEST_F(WaylandEngine, KeysTypedDuringAHoldArriveBehindWhatTheLibraryTypes) {
    open_foot();
    ASSERT_EQ(qv_start(key_input_config().c_str()), 1) << qv_last_error();
    ASSERT_EQ(platform_active()->hold_input(1), 1);
    ASSERT_EQ(run_as_user(&session_, {"wtype", "abc"}), 0);
    ASSERT_NE(type_text_utf8("XYZ", 0), TYPE_FAILED);
    ASSERT_EQ(platform_active()->hold_input(0), 1);
    ASSERT_EQ(run_as_user(&session_, {"wtype", "-k", "Return"}), 0);
    EXPECT_EQ(typed_line("XYZabc\n"), "XYZabc\n");
    qv_stop();
}

TEST_F(WaylandEngine, KeyInputFailsWhileAnotherInputMethodHoldsTheSeat) {
    child_process holder;
    child_options o;
    o.out = child_io::pipe;
    ASSERT_TRUE(child_start(&holder, {QV_INPUT_METHOD_HOLDER}, o));
    char ready[8] = "";
    ssize_t n = read(holder.out, ready, sizeof ready - 1);
    if (n <= 0) child_stop(&holder);
    ASSERT_GT(n, 0) << "the other input method did not start";
    std::string cfg = key_input_config();
    EXPECT_EQ(qv_start(cfg.c_str()), 0);
    EXPECT_NE(strstr(qv_last_error(), "another input method holds the seat"), nullptr)
        << qv_last_error();
    child_stop(&holder);
    // Once it is gone, the seat's input method is free again: as soon as the compositor has seen
    // the other client go, which a loaded machine may delay.
    ASSERT_TRUE(wait_until([&] { return qv_start(cfg.c_str()) == 1; })) << qv_last_error();
    qv_stop();
}

// The keymap the grab hands the worker goes to the keyboard that passes the keys on, and the
// compositor hands it back as the grab's keymap: uploaded again each time, the two swapped keymaps
// without end from the start until the first key, every client compiling each one (foot a whole
// core, until sway cut it off). A worker idle for 30 s hands out no keymaps and costs nothing.
TEST_F(WaylandEngine, IdleKeyInputWorkerHandsOutNoKeymaps) {
    open_foot();
    pid_t foot = (pid_t)sway_focused_pid_for_tests(&session_);
    ASSERT_GT(foot, 0);
    child_process counter;
    child_options o;
    o.out = child_io::pipe;
    ASSERT_TRUE(child_start(&counter, {QV_KEYMAP_COUNTER}, o));
    std::string line;
    while (child_read_line(&counter, &line, 10000) && line != "ready") {
    }
    ASSERT_EQ(line, "ready") << "the keymap counter did not start";
    const pid_t pids[] = {session_.sway.pid, foot, 0};
    const char *names[] = {"sway", "foot", "the worker's process"};
    double before[3];
    for (int i = 0; i < 3; i++)
        before[i] = cpu_seconds(pids[i]);
    ASSERT_EQ(qv_start(key_input_config().c_str()), 1) << qv_last_error();
    sleep(30); // the span measured
    // What the counter printed by now (a storm would print on: the reading stops at 2 s).
    int keymaps = 0;
    for (time_t until = time(nullptr) + 2; time(nullptr) < until;) {
        if (!child_read_line(&counter, &line, 200)) break;
        keymaps += line == "keymap";
    }
    child_stop(&counter);
    // A few as the worker's keyboards take their keymaps (each sent to every client); a swap
    // hands out hundreds a second.
    EXPECT_LE(keymaps, 10);
    for (int i = 0; i < 3; i++)
        EXPECT_LT(cpu_seconds(pids[i]) - before[i], 3.0) << names[i] << " was busy (of 30 s)";
    ASSERT_EQ(kill(foot, 0), 0) << "foot is gone";
    ASSERT_EQ(run_as_user(&session_, {"wtype", "alive\n"}), 0);
    EXPECT_EQ(typed_line("alive\n"), "alive\n");
    qv_stop();
}

// A full socket is a busy compositor, not a gone one. Another client's text, kept during a hold,
// is passed on at once while sway reads nothing: the requests wait for room instead of ending the
// connection (which stopped the worker with "the display is gone"), and key input goes on.
TEST_F(WaylandEngine, KeyInputWaitsForABusyCompositor) {
    std::string text(19000, 'k');
    ASSERT_EQ(quavel({"add", ";long", text}), 0);
    open_foot();
    ASSERT_EQ(qv_start(key_input_config().c_str()), 1) << qv_last_error();
    ASSERT_EQ(platform_active()->hold_input(1), 1);
    ASSERT_EQ(quavel({"expand", ";long"}), 0) << read_file(store_ + ".log");
    // The kept keys go to no window: an empty workspace has the focus.
    std::vector<std::string> ws = {"swaymsg", "-s", session_.swaysock, "workspace"};
    ws.push_back("2");
    ASSERT_EQ(run_as_user(&session_, ws), 0);
    ASSERT_TRUE(wait_until([&] { return sway_focused_pid_for_tests(&session_) == 0; }));
    ASSERT_EQ(kill(session_.sway.pid, SIGSTOP), 0);
    std::thread release([] { platform_active()->hold_input(0); });
    sleep(1);
    kill(session_.sway.pid, SIGCONT);
    release.join();
    EXPECT_EQ(platform_active()->display_lost(), 0) << "the connection ended";
    ws.back() = "1";
    ASSERT_EQ(run_as_user(&session_, ws), 0);
    ASSERT_TRUE(wait_until([&] { return sway_focused_pid_for_tests(&session_) > 0; }));
    ASSERT_EQ(run_as_user(&session_, {"wtype", "after\n"}), 0);
    EXPECT_EQ(typed_line("after\n"), "after\n");
    qv_stop();
}

// The worker reads what the compositor sends even while its own requests wait for room. Here sway
// is slowed down (paused most of the time) while the worker passes on a hold's keys, so those
// requests wait; meanwhile another client types through the seat and every key of it is an event
// for the worker's grab. A worker that stopped reading until its requests were sent filled sway's
// buffer towards it, and sway cut it off.
TEST_F(WaylandEngine, KeyInputReadsOnWhileItsRequestsWaitForRoom) {
    ASSERT_EQ(quavel({"add", ";kept", std::string(10000, 'k')}), 0);
    ASSERT_EQ(quavel({"add", ";other", std::string(19000, 'o')}), 0);
    open_foot();
    char err[256] = "";
    ASSERT_EQ(platform_select("wayland", err, sizeof err), 1) << err;
    ASSERT_EQ(platform_active()->keys_open(err, sizeof err), 1) << err;
    // Every key goes to no window (an empty workspace has the focus): typing keeps to its pace
    // for an unknown application, which a worker on a loaded machine keeps up with.
    std::vector<std::string> ws = {"swaymsg", "-s", session_.swaysock, "workspace", "2"};
    ASSERT_EQ(run_as_user(&session_, ws), 0);
    ASSERT_TRUE(wait_until([&] { return sway_focused_pid_for_tests(&session_) == 0; }));
    ASSERT_EQ(platform_active()->hold_input(1), 1);
    ASSERT_EQ(quavel({"expand", ";kept"}), 0);
    ASSERT_EQ(quavel({"expand", ";other"}, true), 0);
    key_event ev{};
    while (strcmp(ev.text, "o") != 0)
        ASSERT_EQ(platform_active()->keys_next(&ev, 10000), 1) << "the other client typed nothing";
    std::atomic<bool> released{false};
    std::thread release([&] {
        platform_active()->hold_input(0);
        released = true;
    });
    for (int i = 0; i < 500 && !released; i++) {
        kill(session_.sway.pid, SIGSTOP);
        usleep(60000);
        kill(session_.sway.pid, SIGCONT);
        usleep(2000);
    }
    kill(session_.sway.pid, SIGCONT);
    release.join();
    // What the other client still has to type is not needed.
    child_stop(&worker_);
    EXPECT_EQ(platform_active()->display_lost(), 0) << "the connection ended";
    platform_active()->keys_close();
    ws.back() = "1";
    ASSERT_EQ(run_as_user(&session_, ws), 0);
}

// A key the application had pressed before a hold and let go during it: its release is passed on
// at once. Kept until the hold ended, it left the application taking the key for held down, and
// the application repeated it meanwhile (a long expansion doubled the Return typed before it).
TEST_F(WaylandEngine, KeyLetGoDuringAHoldIsNotRepeated) {
    open_foot();
    char err[256] = "";
    ASSERT_EQ(platform_select("wayland", err, sizeof err), 1) << err;
    ASSERT_EQ(platform_active()->keys_open(err, sizeof err), 1) << err;
    pid_t typist = spawn_as_user(&session_, {"wtype", "-P", "Return", "-s", "300", "-p", "Return"});
    key_event ev{};
    while (strcmp(ev.text, "\n") != 0)
        ASSERT_EQ(platform_active()->keys_next(&ev, 10000), 1) << "the Return never came";
    ASSERT_EQ(platform_active()->hold_input(1), 1);
    ASSERT_TRUE(helper_exited(&session_, typist, 10000));
    usleep(1500000); // well past the application's repeat delay
    ASSERT_EQ(platform_active()->hold_input(0), 1);
    platform_active()->keys_close();
    ASSERT_EQ(run_as_user(&session_, {"wtype", "end\n"}), 0);
    EXPECT_EQ(typed_line("\nend\n"), "\nend\n");
}

// No clipboard manager keeps a Wayland clipboard: the one the worker gave back after a paste ends
// with it, and the stop says so (as on X11 without a manager); a stop that serves nothing is quiet.
TEST_F(WaylandEngine, StopWarnsThatTheClipboardGivenBackEndsWithTheWorker) {
    open_foot();
    std::string cfg = "{\"backend\":\"wayland\",\"store\":\"" + store_ + "\",\"poll_ms\":20}";
    ASSERT_EQ(qv_start(cfg.c_str()), 1) << qv_last_error();
    qv_stop();
    EXPECT_STREQ(qv_stop_notice(), "");
    copy("the user's own");
    ASSERT_EQ(qv_start(cfg.c_str()), 1) << qv_last_error();
    ASSERT_EQ(platform_active()->paste_text_utf8("pasted", PASTE_KEYS_CTRL_SHIFT_V, 0), 0);
    qv_stop();
    EXPECT_NE(strstr(qv_stop_notice(), "ends with the worker"), nullptr) << qv_stop_notice();
}

// Another virtual keyboard typing right after an on-demand expansion (the user's wtype) must not
// cost the expansion or its own keys: each text and each Return arrives.
TEST_F(WaylandEngine, ExpansionsInterleavedWithAnotherKeyboardArriveWhole) {
    ASSERT_EQ(quavel({"add", ";mx", "Grüße Ωμέγα"}), 0);
    open_foot();
    ASSERT_EQ(qv_start(key_input_config().c_str()), 1) << qv_last_error();
    std::string expected;
    for (int i = 0; i < 10; i++) {
        ASSERT_EQ(quavel({"expand", ";mx"}), 0);
        ASSERT_EQ(run_as_user(&session_, {"wtype", "-k", "Return"}), 0);
        expected += "Grüße Ωμέγα\n";
    }
    EXPECT_EQ(typed_line(expected), expected);
    qv_stop();
}

// Started while an input method (an IME) holds the seat, the worker says so and watches the
// clipboard; once the other one has gone it takes key input back by itself.
TEST_F(WaylandEngine, StartTakesKeyInputBackOnceTheSeatIsFree) {
    child_process holder;
    child_options o;
    o.out = child_io::pipe;
    ASSERT_TRUE(child_start(&holder, {QV_INPUT_METHOD_HOLDER}, o));
    std::string line;
    if (!child_read_line(&holder, &line, 10000)) child_stop(&holder);
    ASSERT_EQ(line, "ready") << "the other input method did not start";
    open_foot();
    ASSERT_EQ(quavel({"start", "--poll-ms", "20"}, true), 0);
    auto logged = [&](const char *what) {
        for (int i = 0; i < 6; i++)
            if (wait_until(
                    [&] { return read_file(store_ + ".log").find(what) != std::string::npos; }))
                return true;
        return false;
    };
    ASSERT_TRUE(logged("watching the clipboard until it is free")) << read_file(store_ + ".log");
    child_stop(&holder);
    ASSERT_TRUE(logged("free again: following the keys typed")) << read_file(store_ + ".log");
    ASSERT_EQ(run_as_user(&session_, {"wtype", "see you >>email"}), 0);
    ASSERT_TRUE(logged("expanded '>>email' in foot")) << read_file(store_ + ".log");
    ASSERT_EQ(run_as_user(&session_, {"wtype", "-k", "Return"}), 0);
    EXPECT_EQ(typed_line("see you someone@example.com\n"), "see you someone@example.com\n");
}

// The snippet options under sway as a user sees them, in a shell's line editor (readline) in foot,
// which writes the line once Return is typed: the caret where {cursor} stood (the next words land
// there), the case a trigger was typed in carried over, a word trigger typed fast firing only on
// the end of the word, and BackSpace right after an expansion giving the trigger back.
TEST_F(WaylandEngine, SnippetOptionsInALineEditor) {
    if (!have_program("bash")) GTEST_SKIP() << "bash is not installed";
    const char *bold = R"({"trigger":";b","text":"<b>{cursor}</b>"})";
    const char *sig = R"({"trigger":";sig","text":"best regards","case":"propagate"})";
    const char *btw = R"({"trigger":"btw","text":"by the way","word":true})";
    struct Case {
        const char *what, *snippet, *typed;
        const char *after; // typed once it has expanded (a key name in <>: pressed)
        const char *expected;
    } cases[] = {
        {"cursor", bold, "x ;b", "bold", "x <b>bold</b>"},
        {"first capital", sig, "Hi ;Sig", "!", "Hi Best regards!"},
        {"word typed fast", btw, "so btw, btwn", " ok", "so by the way, btwn ok"},
        {"undo, as typed", sig, "Hi ;SIG", "<BackSpace>", "Hi ;SIG"},
        {"undo with the caret inside", bold, "x ;b", "<BackSpace>", "x ;b"},
    };
    int fired = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        out_ = session_path(&session_, "line");
        std::string ready = out_ + ".ready";
        std::string why;
        ASSERT_GT(app_start(&session_,
                            {"foot", "-e", "bash", "--norc", "--noprofile", "-c",
                             ": > \"$1\"; IFS= read -e -r l && printf '%s\\n' \"$l\" > \"$0\"",
                             out_, ready},
                            ready, &why),
                  0)
            << why;
        ASSERT_EQ(qv_start(key_input_config().c_str()), 1) << qv_last_error();
        // Cases share snippets: each is added once.
        ASSERT_TRUE(qv_snippet_add(c.snippet) == 1 || strstr(qv_last_error(), "already exists"))
            << qv_last_error();
        ASSERT_EQ(run_as_user(&session_, {"wtype", "-d", "20", c.typed}), 0);
        ASSERT_TRUE(wait_until([&] { return expanded() == fired + 1; })) << expanded();
        fired++;
        std::string after = c.after;
        if (after[0] == '<')
            ASSERT_EQ(run_as_user(&session_, {"wtype", "-k", after.substr(1, after.size() - 2)}),
                      0);
        else
            ASSERT_EQ(run_as_user(&session_, {"wtype", "-d", "20", after}), 0);
        ASSERT_EQ(run_as_user(&session_, {"wtype", "-k", "Return"}), 0);
        std::string expected = std::string(c.expected) + "\n";
        EXPECT_EQ(typed_line(expected), expected);
        qv_stop();
    }
}
