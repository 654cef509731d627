// start (the worker in the foreground), status, stop.
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "commands.h"
#include "config_file.h"
#include "engine_presence.h"
#include "failure.h"
#include "hotkey.h"
#include "instance.h"
#include "json.h"
#include "library.h"
#include "picker.h"
#include "quavel.h"
#include "store_location.h"
#include "store_watch.h"
#include "utf8.h"

namespace quavel_cli {

namespace {

constexpr long k_tick_ms = 125;  // statistics poll
constexpr int k_watch_every = 2; // store check every second tick: ~250 ms
constexpr int k_seat_every = 40; // another try for the seat's input method: ~5 s
constexpr int k_stop_timeout_ms = 10000;

uint64_t monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

// When the hotkey that ran `quavel trigger` went down, from the low 32 bits of the clock the
// signal carries; 0 (now) for a plain signal or a time that is not a recent one.
uint64_t trigger_pressed_at(const siginfo_t &info) {
    if (info.si_code != SI_QUEUE) return 0;
    uint64_t now = monotonic_ms();
    uint32_t ago = (uint32_t)now - (uint32_t)info.si_value.sival_int;
    return ago < 10000 && ago < now ? now - ago : 0;
}

struct start_opts {
    std::string mode, hotkey, backend = "auto";
    std::string picker_hotkey; // opens the snippet list (quavel pick) from the worker
    int poll_ms = 0;
    bool dry_run = false;
    int shell = -1, undo = -1;      // from the configuration file only
    std::string inject, paste_keys; // from the configuration file only
    bool key_input = false;  // the worker follows the keys typed (typing, and hotkey where it can)
    bool by_engine = false;  // quavel's input method engine follows them, not the worker
    std::string config_path; // the configuration file read, "" when there was none
    // The options given on the command line, which override the configuration file.
    CLI::Option *mode_opt = nullptr, *hotkey_opt = nullptr, *poll_opt = nullptr,
                *backend_opt = nullptr, *picker_opt = nullptr;
};

// The configuration file's settings for what the command line left unsaid. The file was checked
// whole as it was read: the worker never starts on a value it would have to guess at.
void apply_config(start_opts &o) {
    config_file cf = config_file::load();
    if (!cf.exists) return;
    o.config_path = cf.path;
    auto take = [&cf](const char *key, CLI::Option *given, std::string &to) {
        const std::string *v = cf.get(key);
        if (v && (!given || given->count() == 0)) to = *v;
    };
    take("mode", o.mode_opt, o.mode);
    take("hotkey", o.hotkey_opt, o.hotkey);
    take("backend", o.backend_opt, o.backend);
    take("picker-hotkey", o.picker_opt, o.picker_hotkey);
    std::string poll;
    take("poll-ms", o.poll_opt, poll);
    if (!poll.empty()) o.poll_ms = std::stoi(poll);
    o.shell = cf.flag("shell");
    o.undo = cf.flag("undo");
    take("inject", nullptr, o.inject);
    take("paste-keys", nullptr, o.paste_keys);
}

// What the worker reads: the keys typed, or the clipboard.
const char *input_name(const start_opts &o) {
    return o.key_input ? "keys" : "clipboard";
}

// A watched expansion that failed, as the library keeps it.
struct failure_seen {
    int64_t at = 0;
    std::string trigger, error;
};

// The failures a statistics object keeps, the oldest first.
std::vector<failure_seen> failures_of(yyjson_val *stats) {
    std::vector<failure_seen> out;
    yyjson_arr_iter it;
    if (!yyjson_arr_iter_init(yyjson_obj_get(stats, "failures"), &it)) return out;
    while (yyjson_val *f = yyjson_arr_iter_next(&it))
        out.push_back(
            {json_get_int(f, "at"), json_get_str(f, "trigger"), json_get_str(f, "error")});
    return out;
}

struct stats_view {
    int64_t expanded = 0;
    std::string last_trigger, last_app;
    int64_t failed = 0;
    std::vector<failure_seen> failures;
};

stats_view read_stats(const std::string &json) {
    json_doc doc = json_doc::parse(json, "the library's statistics");
    return stats_view{json_get_int(doc.root(), "expanded"),
                      json_get_str(doc.root(), "last_trigger"),
                      json_get_str(doc.root(), "last_app"), json_get_int(doc.root(), "failed"),
                      failures_of(doc.root())};
}

// Each failure since the last look, one line each on standard error (the journal, under the
// user unit): otherwise the user sees nothing happen and cannot learn why.
void report_failures(int64_t count, const stats_view &now) {
    int64_t told = 0;
    size_t from = now.failures.size() > (size_t)count ? now.failures.size() - (size_t)count : 0;
    for (size_t i = from; i < now.failures.size(); i++, told++)
        note("expansion of '" + printable(now.failures[i].trigger) +
             "' failed: " + now.failures[i].error);
    if (count > told) note(std::to_string(count - told) + " more expansions failed before these");
}

// "2027-01-02 14:05:09", local time.
std::string local_time_text(int64_t at) {
    time_t t = (time_t)at;
    tm local{};
    char text[32] = "";
    if (localtime_r(&t, &local)) strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

void report_expansions(int64_t count, const stats_view &now) {
    std::string what = "'" + printable(now.last_trigger) + "'";
    if (!now.last_app.empty()) what += " in " + printable(now.last_app);
    if (count == 1)
        note("expanded " + what);
    else
        note("expanded " + std::to_string(count) + " snippets, the last " + what);
}

std::string state_document(const start_opts &o, const std::string &store,
                           const std::string &backend, const std::string &stats_json) {
    json_doc stats = json_doc::parse(stats_document(stats_json), "the library's statistics");
    json_object st;
    st.integer("pid", getpid())
        .str("store", store)
        .str("backend", backend)
        .str("mode", o.mode)
        .str("hotkey", o.hotkey)
        .str("input", input_name(o))
        .boolean("input_method_engine", o.by_engine)
        .str("picker_hotkey", o.picker_hotkey)
        .str("config", o.config_path)
        .boolean("dry_run", o.dry_run)
        .integer("poll_ms", E.poll_ms)
        .value("stats", stats.root());
    return st.text();
}

// Where the backend can watch it, the picker hotkey is the worker's from its start on (a key
// another program holds fails the start); elsewhere a key binding of the desktop does its work.
void watch_picker_hotkey(start_opts &o, const std::string &backend) {
    if (o.picker_hotkey.empty()) return;
    if (backend == "x11") {
        json_object c;
        c.str("picker_hotkey", o.picker_hotkey);
        if (!qv_configure(c.text().c_str())) fail_library("cannot start the worker");
        return;
    }
    warn("the " + backend + " backend cannot watch the picker hotkey: bind " + o.picker_hotkey +
         " to `quavel pick` in the " +
         (backend == "wayland"
              ? "compositor (sway: bindsym " + o.picker_hotkey + " exec quavel pick)"
              : std::string("desktop's keyboard settings")));
    o.picker_hotkey.clear();
}

// A press of the picker hotkey: the list, then the snippet chosen expanded where the focus is
// (the list's window gives it back as it closes). What goes wrong is told; the worker runs on.
void pick_for_the_worker() {
    try {
        const std::vector<snippet> snippets = all_snippets();
        if (snippets.empty()) {
            warn("no snippets to pick from");
            return;
        }
        int index = choose_snippet(snippets, true);
        if (index < 0) return;
        if (!qv_expand(snippets[index].trigger.c_str()))
            warn("pick " + printable(snippets[index].trigger) + ": " + qv_last_error());
    } catch (const failure &f) {
        warn(f.what());
    }
}

int cmd_start(const global_options &g, start_opts o) {
    apply_config(o);
    // Typing is the default wherever the backend can see keys; asked for by name, it must run.
    const bool typing_chosen = o.mode == "typing";
    if (o.mode.empty()) o.mode = o.hotkey.empty() ? "typing" : "hotkey";
    if (o.mode == "hotkey" && o.hotkey.empty())
        usage_fail("start: hotkey mode needs --hotkey KEYS (for example ctrl+alt+e)" +
                   (o.config_path.empty() ? std::string() : " or hotkey in " + o.config_path));
    if (!o.hotkey.empty()) {
        std::string problem = hotkey_problem(o.hotkey);
        if (!problem.empty()) usage_fail("--hotkey: " + problem);
    }
    if (!o.picker_hotkey.empty()) {
        std::string problem = hotkey_problem(o.picker_hotkey);
        if (!problem.empty()) usage_fail("--picker-hotkey: " + problem);
        if (same_hotkey(o.picker_hotkey, o.hotkey))
            usage_fail("--picker-hotkey: " + o.picker_hotkey + " is the hotkey already");
    }

    // Signals are taken with sigtimedwait in the loop below; blocked before the library makes
    // any thread, so that the worker inherits the mask and never receives them itself.
    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGINT);
    sigaddset(&sigs, SIGTERM);
    sigaddset(&sigs, SIGHUP);
    sigaddset(&sigs, SIGUSR1); // `quavel trigger`: one pass now
    pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

    const std::string store = resolve_store_path(g.store);
    instance_lock instance = instance_lock::acquire(store);
    // Taken before the first read, so that a save in between is seen as a change.
    store_watch watch(store);

    engine_settings settings;
    settings.dry_run = o.dry_run;
    // The library's "mode" is the hotkey or the clipboard; key input is a setting of its own.
    settings.mode = o.mode == "hotkey" ? "hotkey" : "clipboard";
    settings.hotkey = o.hotkey;
    settings.poll_ms = o.poll_ms;
    settings.shell = o.shell;
    settings.undo = o.undo;
    settings.inject = o.inject;
    settings.paste_keys = o.paste_keys;
    settings.picker = find_picker();
    session s(g, store_use::read, settings);
    s.release_lock(); // this process never saves; edits by others must not wait for it
    const std::string backend = select_backend(o.backend, without_desktop::fail);
    watch_picker_hotkey(o, backend);
    // Typing, and the hotkey wherever the keys can be seen, follow the keys; where they cannot,
    // the clipboard takes their place (the hotkey then expands the copied text).
    o.key_input = o.mode != "clipboard" && qv_start(R"({"key_input":true})");
    // An input method (an IME) holds the seat: the keys are followed again once it is free.
    bool seat_taken = false;
    // On GNOME and KDE the keys are seen by quavel's input method engine alone, while it is the
    // selected input source: the worker then has nothing to watch (the clipboard would expand
    // what the user copies, which typing mode never does). Looked at again now and then, as the
    // user may select it or another source at any time.
    const bool engine_desktop = backend == "gnome" || backend == "kde";
    const bool engine_wanted = engine_desktop && o.mode == "typing";
    if (!o.key_input) {
        std::string why = qv_last_error();
        seat_taken = o.mode == "typing" &&
                     why.find("another input method holds the seat") != std::string::npos;
        if (engine_wanted && engine_selected(store)) {
            o.key_input = o.by_engine = true;
        } else {
            const bool help = engine_wanted && engine_installed();
            if (typing_chosen) {
                if (help)
                    note("to expand as you type, select quavel's input method engine: " +
                         engine_selection_help(backend));
                fail_library("cannot start the worker");
            }
            if (!qv_start(R"({"key_input":false})")) fail_library("cannot start the worker");
            if (o.mode == "typing") {
                warn(why + (seat_taken ? "; watching the clipboard until it is free"
                                       : "; watching the clipboard instead"));
                o.mode = "clipboard";
                if (help)
                    note("to expand as you type, select quavel's input method engine: " +
                         engine_selection_help(backend) +
                         " (quavel follows the keys once it is selected)");
            } else if (o.mode == "hotkey") {
                warn(why + "; the hotkey expands the copied text instead");
            }
        }
    }

    std::string stats_json = library_text(qv_stats_json(), "statistics");
    int64_t seen = read_stats(stats_json).expanded;
    int64_t failed_seen = read_stats(stats_json).failed;
    std::string published = state_document(o, store, backend, stats_json);
    instance.publish(published);
    note("running with the " + backend + " backend in " + o.mode + " mode" +
         (o.mode == "hotkey"
              ? " (" + o.hotkey + ", on the " + (o.key_input ? "keys typed" : "copied text") + ")"
              : "") +
         (o.dry_run ? ", dry run" : "") + "; store " + store +
         "; stop with Ctrl-C or `quavel stop`");
    if (o.by_engine) note("input: keys, followed by quavel's input method engine");
    if (backend == "wayland" && o.key_input)
        note("following the keys as the seat's input method: an input method (IME) started now "
             "cannot have the seat until quavel stops");
    if (backend == "wayland" && o.mode == "hotkey")
        warn("on Wayland quavel cannot watch a hotkey: bind it in the compositor to `quavel "
             "trigger` (sway: bindsym " +
             o.hotkey + " exec quavel trigger)");
    if (backend == "gnome" && o.mode == "hotkey") {
        // On the portal's route the backend binds the desktop's global shortcut and says so.
        const char *stats = qv_stats_json();
        if (stats && strstr(stats, "the hotkey is the desktop's global shortcut"))
            note("the hotkey is the desktop's global shortcut (" + o.hotkey +
                 " asked for; GNOME's keyboard settings may change it)");
        else
            warn("on GNOME quavel cannot watch a hotkey: bind it to `quavel trigger` as a custom "
                 "shortcut in GNOME's keyboard settings");
    }

    int status = exit_ok;
    for (long tick = 1;; tick++) {
        timespec wait{0, k_tick_ms * 1000000L};
        siginfo_t info{};
        int sig = sigtimedwait(&sigs, &info, &wait);
        if (sig == SIGINT || sig == SIGTERM) break;
        // A failed expansion is told with the others below; what failed before one was chosen
        // (memory ran out) is told here.
        if (sig == SIGUSR1 && qv_watch_pass_at(trigger_pressed_at(info)) < 0) {
            const char *after = qv_stats_json();
            if (!after || read_stats(after).failed == failed_seen)
                warn(std::string(qv_last_error()));
        }
        if (!o.picker_hotkey.empty() && qv_picker_presses() > 0) pick_for_the_worker();
        if (seat_taken && tick % k_seat_every == 0) {
            qv_stop();
            if (qv_start(R"({"key_input":true})")) {
                seat_taken = false;
                o.key_input = true;
                o.mode = "typing";
                note("the seat's input method is free again: following the keys typed");
                seen = read_stats(library_text(qv_stats_json(), "statistics")).expanded;
            } else if (!qv_start(R"({"key_input":false})")) {
                note("the worker could not start again: " + std::string(qv_last_error()));
                status = exit_failure;
                break;
            }
        }
        if (engine_wanted && tick % k_seat_every == 0 && o.by_engine != engine_selected(store)) {
            if (o.by_engine) {
                if (!qv_start(R"({"key_input":false})")) {
                    note("the worker could not start: " + std::string(qv_last_error()));
                    status = exit_failure;
                    break;
                }
                o.by_engine = o.key_input = false;
                o.mode = "clipboard";
                note("quavel's input method engine is no longer selected: watching the clipboard "
                     "until it is again");
            } else {
                qv_stop();
                o.by_engine = o.key_input = true;
                o.mode = "typing";
                note("input: keys, followed by quavel's input method engine");
            }
            seen = read_stats(library_text(qv_stats_json(), "statistics")).expanded;
        }
        bool reload = sig == SIGHUP;
        if (tick % k_watch_every == 0 && watch.changed()) reload = true;
        if (reload && !qv_store_reload()) warn(std::string(qv_last_error()));

        const char *now_json = qv_stats_json();
        if (now_json) {
            stats_json = now_json;
            stats_view now = read_stats(stats_json);
            if (now.expanded > seen) report_expansions(now.expanded - seen, now);
            seen = now.expanded;
            if (now.failed > failed_seen) report_failures(now.failed - failed_seen, now);
            failed_seen = now.failed;
            std::string doc = state_document(o, store, backend, stats_json);
            if (doc != published) {
                instance.publish(doc);
                published = doc;
            }
        }
        if (!o.by_engine && !qv_status()) {
            std::string why = qv_last_error();
            note("the worker ended by itself" + (why.empty() ? std::string() : ": " + why));
            status = exit_failure;
            break;
        }
    }
    // The stop hands the clipboard given back after a paste to the clipboard manager; the user
    // hears when nothing will keep it.
    qv_stop();
    if (qv_stop_notice()[0]) {
        warn(qv_stop_notice());
        instance.leave_stop_notice(qv_stop_notice());
    }
    note("stopped");
    return status;
}

int cmd_status(const global_options &g, bool json) {
    const std::string store = resolve_store_path(g.store);
    instance_probe p = probe_instance(store);
    if (json) {
        // The same members whether or not a worker runs: what is not known is null.
        json_object out;
        out.boolean("running", p.running).str("store", store);
        if (p.running && p.pid > 0)
            out.integer("pid", p.pid);
        else
            out.null("pid");
        if (p.running && !p.state_json.empty()) {
            json_doc state = json_doc::parse(p.state_json, "the worker's state file");
            out.value("state", state.root());
        } else {
            out.null("state");
        }
        print_line(out.text());
        return p.running ? exit_ok : exit_failure;
    }
    if (!p.running) {
        print_user_text("not running (store " + store + ")");
        return exit_failure;
    }
    std::string text = "running (pid " + std::to_string(p.pid) + ")\nstore:    " + store;
    if (!p.state_json.empty()) {
        json_doc state = json_doc::parse(p.state_json, "the worker's state file");
        yyjson_val *root = state.root();
        yyjson_val *stats = yyjson_obj_get(root, "stats");
        text += "\nbackend:  " + json_get_str(root, "backend") +
                "\nmode:     " + json_get_str(root, "mode");
        if (json_get_str(root, "mode") == "hotkey")
            text += " (" + json_get_str(root, "hotkey") + ")";
        text += "\ninput:    " + json_get_str(root, "input");
        if (!json_get_str(root, "picker_hotkey").empty())
            text += "\npicker:   " + json_get_str(root, "picker_hotkey") + " (shows the list)";
        if (json_get_bool(root, "input_method_engine"))
            text += " (quavel's input method engine follows them)";
        const std::string config = json_get_str(root, "config");
        text += "\nconfig:   " + (config.empty() ? std::string("none") : config);
        // What the backend says of itself (gnome): how keys are sent, what names applications.
        if (!json_get_str(stats, "typing").empty())
            text += "\ntyping:   " + json_get_str(stats, "typing");
        if (!json_get_str(stats, "focus").empty())
            text += "\nfocus:    " + json_get_str(stats, "focus");
        text += std::string("\ndry run:  ") + (json_get_bool(root, "dry_run") ? "yes" : "no") +
                "\nexpanded: " + std::to_string(json_get_int(stats, "expanded"));
        // Failed expansions, with the last one's reason: what the user looks for when a
        // trigger seemed to do nothing.
        text += "\nfailed:   " + std::to_string(json_get_int(stats, "failed"));
        std::vector<failure_seen> failures = failures_of(stats);
        if (!failures.empty()) {
            const failure_seen &last = failures.back();
            text += " (the last: '" + printable(last.trigger) + "' at " + local_time_text(last.at) +
                    ": " + last.error + ")";
        }
        text += "\nsnippets: " + std::to_string(json_get_int(stats, "snippets"));
    }
    print_user_text(text);
    return exit_ok;
}

int cmd_stop(const global_options &g) {
    const std::string store = resolve_store_path(g.store);
    instance_probe p = probe_instance(store);
    if (!p.running) fail("not running (store " + store + ")");
    if (p.pid <= 0) fail("the running worker has not written its pid yet; try again");
    if (kill(p.pid, SIGTERM) != 0 && errno != ESRCH)
        fail("cannot signal pid " + std::to_string(p.pid) + ": " + errno_text(errno));
    if (!wait_for_instance_exit(store, k_stop_timeout_ms))
        fail("pid " + std::to_string(p.pid) + " did not stop within " +
             std::to_string(k_stop_timeout_ms / 1000) + " s");
    // What the worker said as it stopped (the clipboard it served ends with it) is for the user
    // who stopped it.
    std::string notice = take_stop_notice(store);
    if (!notice.empty()) warn(notice);
    print_line("stopped (pid " + std::to_string(p.pid) + ")");
    return exit_ok;
}

// For a compositor key binding, where no client may watch the keys itself (Wayland): the running
// worker does one pass, as when its hotkey is pressed. The binding ran this as the key went down:
// the signal carries when, so that keys typed while this starts are not taken for the trigger's.
int cmd_trigger(const global_options &g) {
    sigval pressed{};
    pressed.sival_int = (int)(uint32_t)monotonic_ms();
    const std::string store = resolve_store_path(g.store);
    instance_probe p = probe_instance(store);
    if (!p.running) fail("not running (store " + store + ")");
    if (p.pid <= 0) fail("the running worker has not written its pid yet; try again");
    if (sigqueue(p.pid, SIGUSR1, pressed) != 0)
        fail("cannot signal pid " + std::to_string(p.pid) + ": " + errno_text(errno));
    return exit_ok;
}

} // namespace

void add_worker_commands(command_context &ctx) {
    const global_options &g = ctx.globals;
    action &run = ctx.selected;

    auto so = std::make_shared<start_opts>();
    auto *start =
        ctx.app.add_subcommand("start", "Run the worker in the foreground until SIGINT or SIGTERM");
    so->mode_opt =
        start
            ->add_option("--mode", so->mode,
                         "typing (default where keys can be seen), clipboard, or hotkey (default "
                         "with --hotkey)")
            ->check(CLI::IsMember({"typing", "clipboard", "hotkey"}));
    so->hotkey_opt =
        start->add_option("--hotkey", so->hotkey, "Keys such as ctrl+alt+e, super+space, shift+F12")
            ->type_name("KEYS");
    so->poll_opt =
        start->add_option("--poll-ms", so->poll_ms, "Poll period in milliseconds (20-60000)")
            ->check(CLI::Range(20, 60000));
    so->picker_opt = start
                         ->add_option("--picker-hotkey", so->picker_hotkey,
                                      "Keys that open the snippet list (quavel pick), on X11")
                         ->type_name("KEYS");
    start->add_flag("--dry-run", so->dry_run, "Type nothing; report what would be typed");
    so->backend_opt =
        start
            ->add_option("--backend", so->backend,
                         "auto (default), gnome, kde, wayland, x11 or inert")
            ->check(CLI::IsMember({"auto", "gnome", "kde", "wayland", "x11", "inert"}));
    start->callback([&g, &run, so] { run = [&g, so] { return cmd_start(g, *so); }; });

    auto json = std::make_shared<bool>(false);
    auto *status = ctx.app.add_subcommand(
        "status", "Tell whether the worker runs for this store (exit 0) or not (exit 1)");
    status->add_flag("--json", *json,
                     "Print {\"running\",\"store\",\"pid\",\"state\"} (null when not known)");
    status->callback([&g, &run, json] { run = [&g, json] { return cmd_status(g, *json); }; });

    auto *stop = ctx.app.add_subcommand("stop", "Stop the worker running for this store");
    stop->callback([&g, &run] { run = [&g] { return cmd_stop(g); }; });

    auto *trigger = ctx.app.add_subcommand(
        "trigger",
        "Make the running worker do one pass now, as its hotkey would (for key bindings)");
    trigger->callback([&g, &run] { run = [&g] { return cmd_trigger(g); }; });
}

} // namespace quavel_cli
