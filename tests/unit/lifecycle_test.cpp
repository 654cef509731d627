// Configuration, start and stop, and the worker loop in clipboard and hotkey mode.
#include <string.h>

#include <functional>
#include <string>
#include <thread>

#include "support/fixture.h"

namespace {

// The log runs on across starts within one test, so tests that start twice compare with a running
// total or with a count taken beforehand.
size_t typed_count() {
    return td_typed_texts().size();
}

// Waits until the worker has finished n more poll cycles from now, so that it has seen whatever
// the script holds at this moment.
bool cycles_pass(int n) {
    // The worker's sleeps stand for its poll cycles. Counting from the present value keeps cycles
    // of earlier starts in the same test out of the sum.
    int start = td_get_counts().sleeps;
    return wait_until([&] { return td_get_counts().sleeps >= start + n; });
}

// The two ways of applying a configuration: qv_configure, and qv_start followed by qv_stop.
struct Applier {
    const char *name;
    // Returns 1 when the configuration was taken and 0 when it was refused, so both ways can share
    // one table of expectations.
    int (*apply)(const char *config);
};
// Hands back the result of the start, not of the stop. After a failed start nothing is stopped, so
// the tests look at exactly the state and message the failure left.
int start_then_stop(const char *config) {
    int r = qv_start(config);
    if (r) qv_stop();
    return r;
}
const Applier k_appliers[] = {{"qv_configure", qv_configure}, {"qv_start", start_then_stop}};

using LifecycleTest = EngineTest;

// An integer poll_ms is cut to 32 bits and then raised to at least 20: 4294967396 is 2^32 + 100
// and gives 100, -4294967246 gives 50, and 2147483648 turns negative and gives 20. Reals end at 20
// too. A string keeps the old value, but the minimum still applies to it, so 7 becomes 20. For
// mode, any string but the exact "hotkey" selects the clipboard, while a number leaves the mode
// alone.
TEST_F(LifecycleTest, NumericAndFlagCoercions) {
    struct Case {
        int32_t engine_state::*field;
        // A poll_ms of 7 lies below the minimum, which shows whether the configuration was
        // processed at all: a null or empty text leaves 7, while "{}" lifts it to 20.
        int32_t before;
        const char *config;
        int32_t after;
    } cases[] = {
        {&engine_state::poll_ms, 300, R"({"poll_ms":5})", 20},
        {&engine_state::poll_ms, 300, R"({"poll_ms":20})", 20},
        {&engine_state::poll_ms, 300, R"({"poll_ms":21})", 21},
        {&engine_state::poll_ms, 300, R"({"poll_ms":-1})", 20},
        {&engine_state::poll_ms, 300, R"({"poll_ms":250.5})", 20},
        {&engine_state::poll_ms, 300, R"({"poll_ms":1e2})", 20},
        {&engine_state::poll_ms, 300, R"({"poll_ms":4294967396})", 100},
        {&engine_state::poll_ms, 300, R"({"poll_ms":18446744073709551615})", 20},
        {&engine_state::poll_ms, 300, R"({"poll_ms":-4294967246})", 50},
        {&engine_state::poll_ms, 300, R"({"poll_ms":2147483648})", 20},
        {&engine_state::poll_ms, 300, R"({"poll_ms":"500"})", 300},
        {&engine_state::poll_ms, 7, R"({"poll_ms":"500"})", 20},
        {&engine_state::poll_ms, 300, R"({"poll_ms":40,"poll_ms":60})", 40},
        {&engine_state::poll_ms, 7, nullptr, 7},
        {&engine_state::poll_ms, 7, "", 7},
        {&engine_state::poll_ms, 7, "{}", 20},
        {&engine_state::poll_ms, 300, "{}", 300},
        {&engine_state::poll_ms, 7, R"({"Poll_ms":300})", 20},
        {&engine_state::dry_run, 0, R"({"dry_run":true})", 1},
        {&engine_state::dry_run, 1, R"({"dry_run":false})", 0},
        {&engine_state::dry_run, 0, R"({"dry_run":1})", 0},
        {&engine_state::dry_run, 0, R"({"dry_run":"true"})", 0},
        {&engine_state::dry_run, 1, R"({"dry_run":null})", 1},
        {&engine_state::mode, MODE_CLIPBOARD, R"({"mode":"hotkey"})", MODE_HOTKEY},
        {&engine_state::mode, MODE_HOTKEY, R"({"mode":"Hotkey"})", MODE_CLIPBOARD},
        {&engine_state::mode, MODE_HOTKEY, R"({"mode":""})", MODE_CLIPBOARD},
        {&engine_state::mode, MODE_HOTKEY, R"({"mode":"clipboard"})", MODE_CLIPBOARD},
        {&engine_state::mode, MODE_HOTKEY, R"({"mode":1})", MODE_HOTKEY},
        {&engine_state::mode, MODE_CLIPBOARD, R"({"mode":1})", MODE_CLIPBOARD},
    };
    for (const Applier &a : k_appliers) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(a.name) + " " + (c.config ? c.config : "(null)"));
            // The defaults come first so that nothing from the previous row remains; loaded after
            // the next line, they could overwrite the value under test.
            qv_load_defaults();
            E.*c.field = c.before;
            EXPECT_EQ(a.apply(c.config), 1) << qv_last_error();
            EXPECT_EQ(E.*c.field, c.after);
        }
    }
}

// The rows build on each other, since the defaults are loaded only once: the number 7 must leave
// the text set by the row before it. An empty string is stored as such, and 200 characters are cut
// to 127, unlike an overlong store path, which is refused.
TEST_F(LifecycleTest, HotkeyText) {
    struct Case {
        std::string config, after;
    } cases[] = {
        {R"({"hotkey":"ctrl+alt+e"})", "ctrl+alt+e"},
        {R"({"hotkey":7})", "ctrl+alt+e"},
        {R"({"hotkey":""})", ""},
        {"{\"hotkey\":\"" + std::string(200, 'k') + "\"}", std::string(127, 'k')},
    };
    qv_load_defaults();
    for (const Case &c : cases) {
        EXPECT_EQ(qv_configure(c.config.c_str()), 1);
        EXPECT_EQ(E.hotkey, c.after) << c.config;
    }
}

// Everything is checked before anything is applied: the row with the unknown backend also carries
// a valid poll_ms, mode and store, and none of them may take effect. The long path is 5 bytes of
// "/tmp/" plus the field size less 5, so it fills the field and leaves no room for the final NUL.
// A single space is a parse error, although an empty text counts as no configuration.
TEST_F(LifecycleTest, RejectedConfigurationChangesNothing) {
    // One byte more than the field holds: cut, it would name another file.
    const std::string long_store = std::string(R"({"poll_ms":50,"store":"/tmp/)") +
                                   std::string(sizeof E.store_path - 5, 'a') + "\"}";
    struct Case {
        const char *config, *message;
    } cases[] = {
        {"[1]", "config must be a JSON object"},
        {R"("poll_ms")", "config must be a JSON object"},
        {R"({"poll_ms":50)", "config json parse failed"},
        {R"({"poll_ms":50,})", "config json parse failed"},
        {"/* c */ {}", "config json parse failed"},
        {"\xef\xbb\xbf{}", "config json parse failed"},
        {" ", "config json parse failed"},
        {R"({"poll_ms":50,"mode":"hotkey","store":"x.json","backend":"nope"})",
         "unknown backend: nope"},
        {long_store.c_str(), "store path too long (1024 bytes, at most 1023)"},
    };
    for (const Applier &a : k_appliers) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(a.name) + " " + c.config);
            qv_load_defaults();
            // Below the minimum of 20, so this also shows that a refused configuration does not
            // even correct the value already there.
            E.poll_ms = 7;
            FIELD_SET(E.dry_log, "kept");
            EXPECT_EQ(a.apply(c.config), 0);
            EXPECT_STREQ(qv_last_error(), c.message);
            EXPECT_EQ(E.poll_ms, 7);
            EXPECT_EQ(E.mode, MODE_CLIPBOARD);
            EXPECT_STREQ(E.store_path, "snippets.json");
            // A start empties the log only once its configuration has been accepted.
            EXPECT_STREQ(E.dry_log, "kept");
            EXPECT_EQ(qv_status(), 0);
        }
    }
}

TEST_F(LifecycleTest, AlreadyRunning) {
    ASSERT_EQ(qv_start(R"({"poll_ms":30})"), 1);
    // The running check comes before the parsing; otherwise this text would give a parse error
    // instead.
    EXPECT_EQ(qv_start("not json at all"), 0);
    EXPECT_STREQ(qv_last_error(), "already running");
    // Clears the message left by qv_start, so the text compared next must have been set by
    // qv_configure itself.
    tl_err[0] = '\0';
    EXPECT_EQ(qv_configure(R"({"poll_ms":500})"), 0);
    EXPECT_STREQ(qv_last_error(), "already running");
    EXPECT_EQ(qv_stop(), 1);
    EXPECT_EQ(E.poll_ms, 30);
    EXPECT_EQ(qv_configure(R"({"poll_ms":500})"), 1);
    EXPECT_EQ(E.poll_ms, 500);
}

TEST_F(LifecycleTest, ConfigureNeverLaunches) {
    td_script s;
    // Any attempt to launch a worker would now fail, so the 1 returned below shows that none was
    // made.
    s.fail_launch = true;
    td_set(s);
    FIELD_SET(E.dry_log, "kept");
    EXPECT_EQ(qv_configure(R"({"mode":"hotkey"})"), 1);
    EXPECT_EQ(qv_status(), 0);
    EXPECT_EQ(E.mode, MODE_HOTKEY);
    EXPECT_EQ(E.worker_thread, 0u);
    EXPECT_STREQ(E.dry_log, "kept") << "only a start empties the log";
}

TEST_F(LifecycleTest, StartStopStatusCycles) {
    EXPECT_EQ(qv_stop(), 1) << "not running";
    EXPECT_EQ(qv_status(), 0);
    for (int round = 0; round < 3; round++) {
        // Planted anew in each round, so the empty log after the stop is the work of this round's
        // start.
        FIELD_SET(E.dry_log, "old lines\n");
        // The first round passes no configuration, which starts the worker on the settings already
        // in place.
        ASSERT_EQ(qv_start(round == 0 ? nullptr : R"({"poll_ms":20})"), 1) << qv_last_error();
        EXPECT_EQ(qv_status(), 1);
        EXPECT_NE(strstr(qv_stats_json(), "\"running\":true"), nullptr);
        EXPECT_EQ(qv_stop(), 1);
        EXPECT_EQ(qv_status(), 0);
        EXPECT_EQ(E.worker_thread, 0u);
        EXPECT_STREQ(E.dry_log, "") << "each start empties the log";
        EXPECT_NE(strstr(qv_stats_json(), "\"running\":false"), nullptr);
    }
    EXPECT_EQ(qv_stop(), 1);
}

// Unlike a refused configuration, a failed launch rolls nothing back: by the time the thread is
// created the settings are applied, the other store is loaded and the log is emptied. Only the
// running state and the thread handle return to their idle values.
TEST_F(LifecycleTest, FailedLaunchKeepsTheAppliedSettings) {
    write_file("other.json", R"({"snippets":[{"trigger":";o","text":"O"}]})");
    td_script s;
    s.fail_launch = true;
    td_set(s);
    FIELD_SET(E.dry_log, "old\n");
    EXPECT_EQ(qv_start(R"({"store":"other.json","poll_ms":40})"), 0);
    EXPECT_STREQ(qv_last_error(), "worker thread failed to start");
    EXPECT_EQ(qv_status(), 0);
    EXPECT_EQ(E.worker_thread, 0u);
    EXPECT_STREQ(E.store_path, "other.json");
    // The result is the snippet's index, so 0 means found in the first row. With the count of 1
    // below, it shows that the loaded store replaced the earlier table.
    EXPECT_EQ(qv_snippet_find(";o"), 0);
    EXPECT_EQ(E.snippet_count, 1);
    EXPECT_EQ(E.poll_ms, 40);
    EXPECT_STREQ(E.dry_log, "");
}

TEST_F(LifecycleTest, StoreSwitchLoadsOnlyAnotherPath) {
    write_file("snippets.json", R"({"snippets":[{"trigger":";d","text":"D"}]})");
    ASSERT_EQ(qv_configure("{}"), 1);
    EXPECT_EQ(qv_snippet_find(";d"), 0) << "the first configuration reads the current store";

    write_file("a.json", R"({"snippets":[{"trigger":";a","text":"A"}],)"
                         R"("rules":[{"process":"code","allow":false}]})");
    ASSERT_EQ(qv_configure(R"({"store":"a.json"})"), 1);
    EXPECT_STREQ(E.store_path, "a.json");
    EXPECT_EQ(E.snippet_count, 1);
    EXPECT_EQ(qv_snippet_find(";a"), 0);
    ASSERT_EQ(E.rule_count, 1);
    // Process names are kept in upper case, whatever the store file says.
    EXPECT_STREQ(E.rules[0].process, "CODE");

    // Another program changes the file: the same path is not read again.
    write_file("a.json", R"({"snippets":[{"trigger":";b","text":"B"}]})");
    for (const Applier &a : k_appliers) {
        // The file now holds ";b", so finding ";a" after both calls proves that neither naming the
        // same path nor giving an empty one read it again.
        ASSERT_EQ(a.apply(R"({"store":"a.json"})"), 1) << a.name;
        ASSERT_EQ(a.apply(R"({"store":""})"), 1) << a.name;
        EXPECT_STREQ(E.store_path, "a.json");
        EXPECT_EQ(qv_snippet_find(";a"), 0) << a.name;
    }
    EXPECT_EQ(qv_store_reload(), 1);
    EXPECT_EQ(qv_snippet_find(";b"), 0) << "a reload reads it";
    EXPECT_EQ(E.rule_count, 1) << "a store without rules keeps them";

    // Switching to a file that does not exist succeeds and changes the path, while the tables
    // stay. Only the explicit reload below reports the missing file.
    ASSERT_EQ(qv_configure(R"({"store":"missing.json"})"), 1);
    EXPECT_STREQ(E.store_path, "missing.json");
    EXPECT_EQ(qv_snippet_find(";b"), 0) << "a missing store replaces nothing";
    EXPECT_EQ(qv_store_reload(), 0);
    EXPECT_STREQ(qv_last_error(), "cannot read store missing.json");
}

TEST_F(LifecycleTest, WorkerReturnsAtOnceWhenNotRunning) {
    // Called directly on the test's own thread: the loop must look at the running flag before its
    // first cycle, or this call would poll and sleep here.
    EXPECT_EQ(worker_fn(nullptr), nullptr);
    EXPECT_EQ(td_get_counts().clipboard_reads, 0);
    EXPECT_EQ(td_get_counts().sleeps, 0);
}

TEST_F(LifecycleTest, UnchangedClipboardGenerationSparesThePollItsRead) {
    // The text is only prepared here and handed over after the start, so that the worker's
    // baseline is the clipboard without it.
    td_script s = td_get();
    s.clipboard_present = true;
    s.clipboard = "x >>addr";
    s.clipboard_generation = 7;
    ASSERT_EQ(qv_start(R"({"poll_ms":20})"), 1);
    // Waits for the baseline read. Were the text set earlier, the worker could take it for the
    // baseline and never fire on it.
    ASSERT_TRUE(wait_until([] { return td_get_counts().clipboard_reads >= 1; }));
    td_set(s);
    ASSERT_TRUE(wait_until([] { return typed_count() == 1; }));
    // Lets the cycle that fired finish, so that its own reads are not counted among those of the
    // idle polls.
    ASSERT_TRUE(cycles_pass(2));
    int reads = td_get_counts().clipboard_reads;
    ASSERT_TRUE(cycles_pass(5));
    EXPECT_EQ(td_get_counts().clipboard_reads, reads) << "same generation: nothing to read";

    s.clipboard = "y >>addr";
    s.clipboard_generation = 8;
    td_set(s);
    ASSERT_TRUE(wait_until([] { return typed_count() == 2; })) << "a new generation is read";

    s.clipboard_generation = 9; // the same text copied again: a new copy fires
    td_set(s);
    ASSERT_TRUE(wait_until([] { return typed_count() == 3; })) << "a new copy of the same text";

    s.clipboard_generation = 0; // the backend cannot tell: every poll reads
    td_set(s);
    // One cycle goes by before the count is taken, because the change from generation 9 to 0 falls
    // somewhere within a running cycle.
    ASSERT_TRUE(cycles_pass(1));
    reads = td_get_counts().clipboard_reads;
    ASSERT_TRUE(cycles_pass(3));
    EXPECT_GE(td_get_counts().clipboard_reads, reads + 3);
    EXPECT_EQ(typed_count(), 3u) << "without generations the same text is no change";
    qv_stop();
}

TEST_F(LifecycleTest, ClipboardModeRunsAPassOnEachChange) {
    // A pass over a non-empty text asks for the foreground process once: that counts the passes.
    auto passes = [] { return td_get_counts().process_reads; };
    td_set_clipboard("x >>addr");
    ASSERT_EQ(qv_start(R"({"poll_ms":20})"), 1);
    ASSERT_TRUE(cycles_pass(3));
    EXPECT_EQ(passes(), 0) << "what the clipboard held at the start is the baseline";
    // The trigger no longer ends the text, so this change runs a pass that types nothing. Together
    // with the next change that makes two passes but one typed text.
    td_set_clipboard("x >>addr!");
    ASSERT_TRUE(cycles_pass(2));
    td_set_clipboard("x >>addr");
    ASSERT_TRUE(wait_until([] { return typed_count() == 1; })) << "a later change fires";

    ASSERT_TRUE(cycles_pass(3));
    EXPECT_EQ(passes(), 2) << "unchanged text runs one pass";

    // With no text on the clipboard the worker keeps the last one it saw. The same text coming
    // back therefore equals it and starts no pass.
    td_set_clipboard(nullptr);
    ASSERT_TRUE(cycles_pass(2));
    td_set_clipboard("x >>addr");
    ASSERT_TRUE(cycles_pass(2));
    EXPECT_EQ(passes(), 2) << "no text in between is not another text";

    td_set_clipboard("plain words");
    ASSERT_TRUE(wait_until([&] { return passes() == 3; }));
    td_set_clipboard("x >>addr");
    ASSERT_TRUE(wait_until([] { return typed_count() == 2; }))
        << "back to an earlier text after another one";

    // Unlike an absent text, an empty one replaces the last text seen, so the earlier text counts
    // as a change when it returns.
    td_set_clipboard("");
    ASSERT_TRUE(cycles_pass(2));
    td_set_clipboard("x >>addr");
    ASSERT_TRUE(wait_until([] { return typed_count() == 3; })) << "the empty text is a text";
    ASSERT_TRUE(cycles_pass(2));
    qv_stop();
    EXPECT_EQ(typed_count(), 3u);
    EXPECT_EQ(td_get_counts().hotkey_polls, 0);
    EXPECT_EQ(E.expanded, 3);
}

// In the second round the clipboard goes back to "x >>addr" while the first worker last saw "y
// >>addr". A baseline carried over from one worker to the next would take that for a change and
// fire.
TEST_F(LifecycleTest, EachStartTakesItsOwnBaseline) {
    for (size_t round = 1; round <= 2; round++) {
        td_set_clipboard("x >>addr");
        ASSERT_EQ(qv_start(R"({"poll_ms":20})"), 1);
        ASSERT_TRUE(cycles_pass(3));
        EXPECT_EQ(typed_count(), round - 1) << "the text there at the start never fires";
        td_set_clipboard(round == 1 ? "y >>addr" : "z >>addr");
        ASSERT_TRUE(wait_until([&] { return typed_count() == round; }));
        qv_stop();
    }
}

// A clipboard owner that does not answer tells nothing: the first answer is the baseline, however
// many reads failed before it, and an unanswered read in between is no change. Both with a backend
// that tells copies apart and one that cannot.
TEST_F(LifecycleTest, UnansweredReadsAreNeitherBaselineNorChange) {
    // Generation 0 stands for a backend that cannot tell copies apart, so changes must be found by
    // comparing texts; 5 stands for one that can.
    for (uint64_t generation : {uint64_t{0}, uint64_t{5}}) {
        SCOPED_TRACE("generation " + std::to_string(generation));
        td_script s = td_get();
        s.clipboard_present = true;
        s.clipboard = "x >>addr";
        // The owner silent (its generation unknown meanwhile) or answering.
        auto owner = [&](bool silent) {
            // Works on the shared script by reference, so a later edit of its text goes out
            // together with the state set here.
            s.clipboard_unanswered = silent;
            s.clipboard_generation = silent ? 0 : generation;
            td_set(s);
        };
        // The owner must be silent before the start, or the first poll would already get its
        // baseline.
        owner(true);
        // The second generation runs in the same test, and the log still holds what the first one
        // typed.
        size_t before = typed_count();
        ASSERT_EQ(qv_start(R"({"poll_ms":20})"), 1);
        ASSERT_TRUE(cycles_pass(3));
        owner(false);
        ASSERT_TRUE(cycles_pass(3));
        EXPECT_EQ(typed_count(), before) << "the text there before the first answer never fires";

        owner(true);
        ASSERT_TRUE(cycles_pass(3));
        owner(false);
        ASSERT_TRUE(cycles_pass(3));
        EXPECT_EQ(typed_count(), before) << "a silent owner in between is no change";

        s.clipboard = "y >>addr";
        // Generation 5 becomes 6, while 0 stays 0, where the new text alone has to show the
        // change.
        s.clipboard_generation = generation ? generation + 1 : 0;
        td_set(s);
        ASSERT_TRUE(wait_until([&] { return typed_count() == before + 1; }))
            << "a later copy fires";
        qv_stop();
    }
}

// What the backend has to tell the user about a stop (the clipboard it served ends with the
// worker) is the stop's notice, while the stop still returns 1 as hosts expect. The next stop
// with nothing to say empties it, and a stop without a worker asks the backend nothing.
TEST_F(LifecycleTest, StopPassesTheBackendsWarningOn) {
    td_script s = td_get();
    s.stop_warning = "the clipboard ends with the worker";
    td_set(s);
    ASSERT_EQ(qv_start(R"({"poll_ms":20})"), 1);
    EXPECT_EQ(qv_stop(), 1);
    EXPECT_STREQ(qv_stop_notice(), "the clipboard ends with the worker");
    EXPECT_EQ(td_get_counts().worker_stops, 1);

    s.stop_warning.clear();
    td_set(s);
    ASSERT_EQ(qv_start(R"({"poll_ms":20})"), 1);
    EXPECT_EQ(qv_stop(), 1);
    EXPECT_STREQ(qv_stop_notice(), "");
    // This stop finds no worker, so the count below stays at 2 after three stops.
    EXPECT_EQ(qv_stop(), 1) << "no worker";
    EXPECT_EQ(td_get_counts().worker_stops, 2);
}

// The hotkey is checked when the worker starts: a refusal fails the start with the backend's
// reason, and nothing runs; an accepted one is watched until the stop.
TEST_F(LifecycleTest, HotkeyRefusedAtStartNamesTheReason) {
    td_script s = td_get();
    s.hotkey_refusal = "hotkey ctrl+alt+nokey: no key is named \"nokey\"";
    td_set(s);
    EXPECT_EQ(qv_start(R"({"mode":"hotkey","hotkey":"ctrl+alt+nokey"})"), 0);
    EXPECT_STREQ(qv_last_error(), "hotkey ctrl+alt+nokey: no key is named \"nokey\"");
    EXPECT_EQ(qv_status(), 0);
    EXPECT_EQ(td_get_counts().hotkey_polls, 0);

    // Resets the script to its defaults, which removes the refusal.
    td_set(td_script{});
    // No mode is given here: hotkey mode is still in force from the refused start, whose settings
    // were applied before the hotkey was checked. The watch count of 1 below relies on that.
    ASSERT_EQ(qv_start(R"({"poll_ms":20,"hotkey":"ctrl+e"})"), 1);
    EXPECT_EQ(td_get_counts().hotkey_watches, 1);
    qv_stop();
    EXPECT_EQ(td_get_counts().hotkey_unwatches, 1);
    ASSERT_EQ(qv_start(R"({"poll_ms":20,"mode":"clipboard"})"), 1);
    qv_stop();
    EXPECT_EQ(td_get_counts().hotkey_watches, 1) << "clipboard mode watches no hotkey";
}

// The picker hotkey is the host's: watched from start to stop, its presses handed over once, never
// a pass of the worker's; a backend that refuses it or cannot watch one fails the start.
TEST_F(LifecycleTest, PickerHotkeyIsWatchedForTheHost) {
    td_set_clipboard("x >>addr");
    EXPECT_EQ(qv_picker_presses(), 0);
    ASSERT_EQ(qv_start(R"({"poll_ms":20,"mode":"hotkey","hotkey":"ctrl+e",)"
                       R"("picker_hotkey":"super+period"})"),
              1);
    EXPECT_EQ(td_get_counts().picker_watched, "super+period");
    td_tap_picker_hotkey(2);
    EXPECT_EQ(qv_picker_presses(), 2);
    EXPECT_EQ(qv_picker_presses(), 0) << "each press is handed over once";
    ASSERT_TRUE(cycles_pass(2));
    EXPECT_EQ(typed_count(), 0u) << "the worker leaves the picker's presses to the host";
    qv_stop();
    EXPECT_EQ(td_get_counts().picker_watched, "");
    td_tap_picker_hotkey(1);
    EXPECT_EQ(qv_picker_presses(), 0) << "nothing is watched without a worker";

    td_script s = td_get();
    s.picker_refusal = "hotkey super+period is taken by another application";
    td_set(s);
    EXPECT_EQ(qv_start(nullptr), 0);
    EXPECT_STREQ(qv_last_error(), "picker hotkey super+period is taken by another application");
    EXPECT_EQ(qv_status(), 0);
    EXPECT_EQ(td_get_counts().hotkey_unwatches, td_get_counts().hotkey_watches)
        << "the hotkey watched first is let go";

    platform_install(platform_inert_ops());
    EXPECT_EQ(qv_start(nullptr), 0);
    EXPECT_STREQ(qv_last_error(), "backend inert cannot watch the picker hotkey");
    ASSERT_EQ(qv_start(R"({"picker_hotkey":""})"), 1) << "an empty one is none";
    qv_stop();
}

// Presses latched by the backend between two polls each fire once.
TEST_F(LifecycleTest, LatchedHotkeyPressesEachFire) {
    td_set_clipboard("x >>addr");
    ASSERT_EQ(qv_start(R"({"poll_ms":20,"mode":"hotkey","hotkey":"ctrl+e"})"), 1);
    ASSERT_TRUE(cycles_pass(2));
    // Three presses arrive at once. A worker that looked only at whether the key is down at each
    // poll would see one press at most.
    td_tap_hotkey(3);
    ASSERT_TRUE(wait_until([] { return typed_count() == 3; }));
    // Gives a surplus pass time to show up before the final count.
    ASSERT_TRUE(cycles_pass(3));
    qv_stop();
    EXPECT_EQ(typed_count(), 3u);
}

TEST_F(LifecycleTest, HotkeyFiresOncePerPress) {
    td_set_clipboard("x >>addr");
    // Already down before the start, and it still fires: the state of the hotkey at the start is
    // no baseline, unlike the clipboard's text.
    td_set_hotkey(true);
    ASSERT_EQ(qv_start(R"({"poll_ms":20,"mode":"hotkey","hotkey":"ctrl+e"})"), 1);
    ASSERT_TRUE(wait_until([] { return typed_count() == 1; }));
    ASSERT_TRUE(wait_until([] { return td_get_counts().hotkey_polls >= 10; }));
    EXPECT_EQ(typed_count(), 1u) << "held for ten polls: one pass";

    td_set_hotkey(false);
    // A poll has to see the key up before it goes down again; otherwise the two presses would look
    // like one long one and the second pass would not come.
    ASSERT_TRUE(cycles_pass(2));
    EXPECT_EQ(typed_count(), 1u);
    td_set_hotkey(true);
    ASSERT_TRUE(wait_until([] { return typed_count() == 2; })) << "pressed again";
    ASSERT_TRUE(cycles_pass(3));
    qv_stop();
    EXPECT_EQ(typed_count(), 2u);
    // Hotkey mode reads the clipboard only inside its passes (one read there, one to render).
    EXPECT_EQ(td_get_counts().clipboard_reads, 4);
}

// The worker gives the backend its idle step while it waits, whatever it watches: the backend's
// moment to give back what typing borrowed (X11: spare keycodes), which nothing else would.
TEST_F(LifecycleTest, WorkerGivesTheBackendItsIdleStepInEveryMode) {
    for (const char *config : {R"({"poll_ms":20,"mode":"clipboard"})",
                               R"({"poll_ms":20,"mode":"hotkey","hotkey":"ctrl+e"})",
                               R"({"poll_ms":20,"mode":"clipboard","key_input":true})"}) {
        SCOPED_TRACE(config);
        int before = td_get_counts().idles;
        ASSERT_EQ(qv_start(config), 1) << qv_last_error();
        EXPECT_TRUE(wait_until([&] { return td_get_counts().idles >= before + 3; }));
        qv_stop();
    }
}

// A display that went away ends the worker in either mode, with the reason, instead of leaving
// it to poll a dead connection; a new start after it works.
TEST_F(LifecycleTest, LostDisplayEndsTheWorker) {
    for (const char *config : {R"({"poll_ms":20,"mode":"clipboard"})",
                               R"({"poll_ms":20,"mode":"hotkey","hotkey":"ctrl+e"})"}) {
        SCOPED_TRACE(config);
        td_set(td_script{});
        td_set_clipboard("x >>addr");
        ASSERT_EQ(qv_start(config), 1) << qv_last_error();
        ASSERT_TRUE(cycles_pass(2));
        EXPECT_EQ(qv_status(), 1);
        // Starts from the current script, so the clipboard text stays and the lost display is the
        // only thing that changes.
        td_script s = td_get();
        s.display_lost = true;
        td_set(s);
        EXPECT_TRUE(wait_until([] { return qv_status() == 0; }));
        EXPECT_STREQ(qv_last_error(), "watching ended: the display is gone");
        // The worker ended by itself, but its thread still has to be joined before the new start
        // below.
        qv_stop(); // joins the ended worker
        EXPECT_EQ(typed_count(), 0u);
        // Brings the display back; with it still lost, the new worker would end as well.
        td_set(td_script{});
        ASSERT_EQ(qv_start(config), 1) << qv_last_error();
        qv_stop();
    }
}

} // namespace
