// Scriptable hooks for tests; every access goes through one mutex, so tests may change the script
// while the worker polls.
#include "platform/test_double.h"

#include <stdio.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "quavel.h"
#include "util/utf8.h"

namespace {

// Guards every variable of the double, the two declared further down included. It is not
// recursive, so a hook must not call another function that locks it while holding it.
std::mutex g_mu;
td_script g_script;
td_counts g_counts;
// One log for typing, erasing, pasting, holding and editing keys, in call order, so a test can
// check how they interleave. After the text and dry_run come the erase count, the hold mark and
// the paste keys, then the editing key with its count; zero means the entry is not of that kind.
std::vector<td_typed> g_typed;
std::condition_variable g_keys_cv;
std::deque<key_event> g_keys;
bool g_keys_open = false;
bool g_keys_lost = false;
// True only while td_keys_next is blocked in its wait; td_keys_idle relies on it.
bool g_keys_waiting = false;
bool g_keys_held_back = false; // td_keys_hold_back: queued keys wait

// Cuts by bytes and always terminates when capacity is positive: "hello" into 4 bytes gives "hel".
// Callers hold g_mu, since s is a string of the live script.
char *copy_out(const std::string &s, char *dest, int capacity) {
    if (capacity <= 0) return dest;
    size_t n = s.size();
    if (n > (size_t)capacity - 1) n = (size_t)capacity - 1;
    memcpy(dest, s.data(), n);
    dest[n] = '\0';
    return dest;
}

uint64_t td_thread_launch(uint64_t *handle_out, void *(*body)(void *), void *body_arg) {
    {
        std::lock_guard<std::mutex> g(g_mu);
        // A scripted failure returns before any thread exists and leaves handle_out unwritten.
        if (g_script.fail_launch) return 0;
    }
    return posix_thread_launch(handle_out, body, body_arg);
}

int td_sleep(int ms) {
    {
        // Only the count is taken under the lock. Sleeping with it held would block the test
        // thread from changing the script meanwhile.
        std::lock_guard<std::mutex> g(g_mu);
        g_counts.sleeps++;
    }
    return posix_thread_sleep_ms(ms);
}

uint64_t td_now_millis(void) {
    std::lock_guard<std::mutex> g(g_mu);
    g_counts.now_millis_calls++;
    // With fixed_clock set, time stands still until a test writes a new millis.
    return g_script.fixed_clock ? g_script.millis : posix_now_millis();
}

void td_now_local(struct tm *local_tm, time_t *epoch_out) {
    std::lock_guard<std::mutex> g(g_mu);
    g_counts.now_local_calls++;
    if (!g_script.fixed_clock) {
        posix_now_local(local_tm, epoch_out);
        return;
    }
    // The epoch and the broken-down time are scripted separately and nothing derives one from the
    // other, so a test that needs them to agree sets both.
    if (epoch_out) *epoch_out = g_script.epoch;
    *local_tm = g_script.local;
}

int td_type(const char *text, int dry_run) {
    int delay;
    {
        std::lock_guard<std::mutex> g(g_mu);
        // Logged before the delay, so a test can see that typing has begun while it is still in
        // progress. Dry runs and calls that will fail are logged too.
        g_typed.push_back({text ? text : "", dry_run, 0, 0, 0});
        delay = g_script.type_delay_ms;
    }
    if (delay > 0) posix_thread_sleep_ms(delay);
    // The lock is taken again after the delay, so the result follows the script as it stands when
    // typing ends, not when it began.
    std::lock_guard<std::mutex> g(g_mu);
    // Fails one exact text while others get type_result; an empty type_failing matches nothing.
    if (text && !g_script.type_failing.empty() && g_script.type_failing == text) return TYPE_FAILED;
    return g_script.type_result;
}

char *td_clipboard(char *dest, int capacity) {
    std::lock_guard<std::mutex> g(g_mu);
    g_counts.clipboard_reads++;
    // An unanswered clipboard returns NULL just as an absent one does; td_unanswered is what lets
    // the caller tell them apart.
    if (!g_script.clipboard_present || g_script.clipboard_unanswered) {
        if (capacity > 1) dest[0] = '\0';
        return nullptr;
    }
    return copy_out(g_script.clipboard, dest, capacity);
}

// The text set becomes the double's clipboard, ours until a test sets another.
bool g_owned;

int td_set_clipboard_text(const char *text, char *, size_t) {
    std::lock_guard<std::mutex> g(g_mu);
    g_script.clipboard_present = true;
    g_script.clipboard = text;
    g_owned = true;
    return 1;
}

int td_owned(void) {
    std::lock_guard<std::mutex> g(g_mu);
    return g_owned ? 1 : 0;
}

int td_unanswered(void) {
    std::lock_guard<std::mutex> g(g_mu);
    return g_script.clipboard_unanswered ? 1 : 0;
}

char *td_process(char *dest, int capacity) {
    std::lock_guard<std::mutex> g(g_mu);
    g_counts.process_reads++;
    if (!g_script.process_present) {
        if (capacity > 1) dest[0] = '\0';
        return nullptr;
    }
    return copy_out(g_script.process, dest, capacity);
}

int td_hotkey(const char *) {
    std::lock_guard<std::mutex> g(g_mu);
    g_counts.hotkey_polls++;
    return g_script.hotkey_down ? 1 : 0;
}

bool g_was_down = false; // the hotkey as the last hotkey_presses call saw it

int td_hotkey_watch(const char *, char *err, size_t err_size) {
    std::lock_guard<std::mutex> g(g_mu);
    // A refusal returns before the count, so hotkey_watches counts only the watches that
    // succeeded.
    if (!g_script.hotkey_refusal.empty()) {
        snprintf(err, err_size, "%s", g_script.hotkey_refusal.c_str());
        return 0;
    }
    g_counts.hotkey_watches++;
    // Forgetting the earlier state makes a hotkey already down at this point count as a press on
    // the next td_hotkey_presses call.
    g_was_down = false;
    return 1;
}

int td_hotkey_presses(void) {
    std::lock_guard<std::mutex> g(g_mu);
    g_counts.hotkey_polls++;
    // Taps are presses already released, added to a press still held. With 2 taps and the hotkey
    // newly down this returns 3; the next call returns 0 if it is still down, because the taps
    // were consumed and g_was_down is set.
    int n = g_script.hotkey_taps;
    g_script.hotkey_taps = 0;
    if (g_script.hotkey_down && !g_was_down) n++;
    g_was_down = g_script.hotkey_down;
    return n;
}

void td_hotkey_unwatch(void) {
    std::lock_guard<std::mutex> g(g_mu);
    g_counts.hotkey_unwatches++;
}

int td_picker_watch(const char *hotkey, char *err, size_t err_size) {
    std::lock_guard<std::mutex> g(g_mu);
    if (!g_script.picker_refusal.empty()) {
        snprintf(err, err_size, "%s", g_script.picker_refusal.c_str());
        return 0;
    }
    // Keeps the name itself rather than a count, so a test can read which hotkey is watched;
    // unwatching empties it.
    g_counts.picker_watched = hotkey;
    return 1;
}

int td_picker_presses(void) {
    std::lock_guard<std::mutex> g(g_mu);
    int n = g_script.picker_taps;
    g_script.picker_taps = 0;
    return n;
}

void td_picker_unwatch(void) {
    std::lock_guard<std::mutex> g(g_mu);
    g_counts.picker_watched.clear();
}

int td_paste(const char *text, int keys, int dry_run) {
    std::lock_guard<std::mutex> g(g_mu);
    g_typed.push_back({text ? text : "", dry_run, 0, 0, keys});
    return g_script.paste_result;
}

int td_needs_remap(const char *) {
    std::lock_guard<std::mutex> g(g_mu);
    return g_script.needs_remap;
}

char *td_window_class(char *dest, int capacity) {
    std::lock_guard<std::mutex> g(g_mu);
    if (!g_script.class_present) {
        if (capacity > 1) dest[0] = '\0';
        return nullptr;
    }
    return copy_out(g_script.window_class, dest, capacity);
}

uint64_t td_generation(void) {
    std::lock_guard<std::mutex> g(g_mu);
    return g_script.clipboard_generation;
}

int td_keys_open(char *err, size_t err_size) {
    std::lock_guard<std::mutex> g(g_mu);
    if (!g_script.keys_available) {
        snprintf(err, err_size, "the test double has no keys");
        return 0;
    }
    g_keys_open = true;
    // A new open ends an earlier loss but keeps the queue, so keys pushed before the source was
    // opened are still delivered.
    g_keys_lost = false;
    return 1;
}

// Returns 1 with an event, 0 on timeout and -1 once the source is lost. wait_for releases g_mu
// while it blocks, which lets push_key and the tests get in, and it rechecks ready under the lock,
// so a spurious wakeup does not end the wait early.
int td_keys_next(key_event *ev, int timeout_ms) {
    std::unique_lock<std::mutex> g(g_mu);
    // A look without waiting (the worker in the middle of a replacement) is not idleness.
    auto ready = [] { return (!g_keys.empty() && !g_keys_held_back) || g_keys_lost; };
    if (!ready() && timeout_ms > 0) {
        g_keys_waiting = true;
        g_keys_cv.wait_for(g, std::chrono::milliseconds(timeout_ms), ready);
        g_keys_waiting = false;
    }
    // Checked before the loss: with two keys queued and the source lost, the calls return 1, 1,
    // then -1. Keys held back do not delay the -1.
    if (!g_keys.empty() && !g_keys_held_back) {
        *ev = g_keys.front();
        g_keys.pop_front();
        return 1;
    }
    return g_keys_lost ? -1 : 0;
}

void td_keys_close(void) {
    std::lock_guard<std::mutex> g(g_mu);
    g_keys_open = false;
    // Events not yet read are dropped, so the next open does not see them.
    g_keys.clear();
}

int td_erase(int count, int dry_run) {
    std::lock_guard<std::mutex> g(g_mu);
    g_typed.push_back({"", dry_run, count, 0, 0});
    // The scripted result is returned for a dry run as well; dry_run shows only in the log.
    return g_script.erase_result;
}

int td_press_keys(int key, int count, int dry_run) {
    std::lock_guard<std::mutex> g(g_mu);
    g_typed.push_back({"", dry_run, 0, 0, 0, key, count});
    // Shares erase_result with td_erase, so scripting a failed erase makes real editing keys fail
    // too.
    return dry_run ? TYPE_SKIPPED : g_script.erase_result;
}

void td_nothing(void) {}

void td_idle(void) {
    std::lock_guard<std::mutex> g(g_mu);
    g_counts.idles++;
}

void td_stopped(char *warning, size_t warning_size) {
    std::lock_guard<std::mutex> g(g_mu);
    g_counts.worker_stops++;
    // An empty stop_warning writes an empty line, which tells the caller there is nothing to
    // report.
    snprintf(warning, warning_size, "%s", g_script.stop_warning.c_str());
}

void td_typing_done(void) {
    std::lock_guard<std::mutex> g(g_mu);
    g_counts.typing_done++;
}

int td_hold(int on) {
    std::lock_guard<std::mutex> g(g_mu);
    // Letting go is logged as -1 because 0 already marks entries that are not holds.
    g_typed.push_back({"", 0, 0, on ? 1 : -1, 0});
    return 1;
}

int td_display_lost(void) {
    std::lock_guard<std::mutex> g(g_mu);
    return g_script.display_lost ? 1 : 0;
}

// Queues whether or not the source is open. The notification comes after the unlock, so the woken
// reader does not run straight into a held mutex.
void push_key(const key_event &ev) {
    {
        std::lock_guard<std::mutex> g(g_mu);
        g_keys.push_back(ev);
    }
    g_keys_cv.notify_all();
}

// interrupt_typing does nothing here, so a scripted typing delay runs to its end even when the
// worker is being stopped.
const platform_ops k_double = {
    .name = "test-double",
    .thread_launch = td_thread_launch,
    .thread_join = posix_thread_join,
    .thread_sleep_ms = td_sleep,
    .now_millis = td_now_millis,
    .now_local = td_now_local,
    .foreground_process_name = td_process,
    .foreground_window_class = td_window_class,
    .get_clipboard_text_utf8 = td_clipboard,
    .clipboard_generation = td_generation,
    .clipboard_unanswered = td_unanswered,
    .set_clipboard_text_utf8 = td_set_clipboard_text,
    .clipboard_owned = td_owned,
    .type_text_utf8 = td_type,
    .erase_chars = td_erase,
    .paste_text_utf8 = td_paste,
    .typing_needs_remap = td_needs_remap,
    .hold_input = td_hold,
    .keys_open = td_keys_open,
    .keys_next = td_keys_next,
    .keys_close = td_keys_close,
    .hotkey_pressed_now = td_hotkey,
    .hotkey_watch = td_hotkey_watch,
    .hotkey_presses = td_hotkey_presses,
    .hotkey_unwatch = td_hotkey_unwatch,
    .picker_hotkey_watch = td_picker_watch,
    .picker_hotkey_presses = td_picker_presses,
    .picker_hotkey_unwatch = td_picker_unwatch,
    .idle = td_idle,
    .interrupt_typing = td_nothing,
    .worker_stopped = td_stopped,
    .typing_done = td_typing_done,
    .display_lost = td_display_lost,
    .press_keys = td_press_keys,
};

} // namespace

const platform_ops *td_ops(void) {
    return &k_double;
}

// Puts everything back to its defaults before the table becomes active, so nothing scripted or
// logged by an earlier test carries over. g_keys_waiting is left alone, since the waiting call
// sets and clears it itself.
void td_install(void) {
    {
        std::lock_guard<std::mutex> g(g_mu);
        g_script = td_script{};
        g_counts = td_counts{};
        g_typed.clear();
        g_keys.clear();
        g_keys_open = g_keys_lost = g_keys_held_back = false;
        g_was_down = false;
        g_owned = false;
    }
    platform_install(&k_double);
}

// Replaces the whole script, pending taps included. To change one field, start from td_get; taps
// the worker consumes between the two calls are put back by the older copy.
void td_set(const td_script &s) {
    std::lock_guard<std::mutex> g(g_mu);
    g_script = s;
}

td_script td_get(void) {
    std::lock_guard<std::mutex> g(g_mu);
    return g_script;
}

// Null means a clipboard without text. Ownership ends, as if another client had taken the
// clipboard. clipboard_generation does not move by itself, so a test of pollers that skip
// unchanged text must set it through the script.
void td_set_clipboard(const char *text) {
    std::lock_guard<std::mutex> g(g_mu);
    g_script.clipboard_present = text != nullptr;
    g_script.clipboard = text ? text : "";
    g_owned = false;
}

void td_set_process(const char *name) {
    std::lock_guard<std::mutex> g(g_mu);
    g_script.process_present = name != nullptr;
    g_script.process = name ? name : "";
}

void td_set_type_result(int r) {
    std::lock_guard<std::mutex> g(g_mu);
    g_script.type_result = r;
}

void td_set_hotkey(bool down) {
    std::lock_guard<std::mutex> g(g_mu);
    g_script.hotkey_down = down;
}

void td_tap_hotkey(int times) {
    // Adds to taps not yet collected, so two calls of 1 are reported as 2 presses by one read.
    std::lock_guard<std::mutex> g(g_mu);
    g_script.hotkey_taps += times;
}

void td_tap_picker_hotkey(int times) {
    std::lock_guard<std::mutex> g(g_mu);
    g_script.picker_taps += times;
}

// Returns a copy, so the test can inspect it while the worker goes on appending.
std::vector<td_typed> td_typed_texts(void) {
    std::lock_guard<std::mutex> g(g_mu);
    return g_typed;
}

td_counts td_get_counts(void) {
    std::lock_guard<std::mutex> g(g_mu);
    return g_counts;
}

void td_clear_log(void) {
    std::lock_guard<std::mutex> g(g_mu);
    g_typed.clear();
    // The counts also hold picker_watched, so the watched picker hotkey reads as empty afterwards.
    // The script and the queued keys stay.
    g_counts = td_counts{};
}

// Queues one event per character, as a keyboard would: "aé" gives an event of one byte and one of
// two.
void td_key_chars(const char *utf8) {
    for (const char *p = utf8; *p;) {
        key_event ev{};
        ev.kind = KEY_EVENT_CHAR;
        // strnlen keeps the length check within the string when fewer than 4 bytes remain before
        // the terminator.
        size_t n = utf8_char_len(p, strnlen(p, 4));
        memcpy(ev.text, p, n);
        p += n;
        push_key(ev);
    }
}

void td_key_backspace(void) {
    key_event ev{};
    ev.kind = KEY_EVENT_BACKSPACE;
    push_key(ev);
}

void td_key_reset(int cause) {
    key_event ev{};
    ev.kind = KEY_EVENT_RESET;
    ev.cause = cause;
    push_key(ev);
}

void td_key_hotkey(void) {
    key_event ev{};
    ev.kind = KEY_EVENT_HOTKEY;
    push_key(ev);
}

void td_keys_lose(void) {
    {
        std::lock_guard<std::mutex> g(g_mu);
        g_keys_lost = true;
    }
    // Wakes a reader blocked in td_keys_next, which would otherwise notice the loss only at its
    // timeout.
    g_keys_cv.notify_all();
}

// Lets a test queue several keys unseen and release them together; switching it off wakes a
// waiting reader.
void td_keys_hold_back(bool on) {
    {
        std::lock_guard<std::mutex> g(g_mu);
        g_keys_held_back = on;
    }
    g_keys_cv.notify_all();
}

bool td_keys_open_now(void) {
    std::lock_guard<std::mutex> g(g_mu);
    return g_keys_open;
}

bool td_keys_idle(void) {
    std::lock_guard<std::mutex> g(g_mu);
    // An empty queue is not enough, since the worker may still be handling the last key it took.
    // Only when it is also back in a blocking wait has it finished; a look with timeout 0 does not
    // count.
    return g_keys.empty() && g_keys_waiting;
}
