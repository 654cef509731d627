// Template rendering: {date}, {time}, {year}, {clipboard}, {random6}; dates and times in a
// format and moved by an offset, other snippets' texts, and a command's output.
//
// Runs without the engine lock (it reads the clipboard through the platform); it takes the lock
// only to copy a nested snippet's text and the settings out. The {random6} generator is
// process-wide and has a lock of its own.
#include <stdio.h>
#include <string.h>

#include <locale.h>
#include <time.h>

#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "core/engine.h"
#include "core/platform_calls.h"
#include "core/shell_run.h"
#include "core/trigger_index.h"
#include "util/typeable_chars.h"

namespace {

constexpr size_t k_out_max = QV_RESULT_SIZE - 1;

std::mutex g_rng_mu;
uint32_t g_seed; // 0: not seeded
char g_r6[8];

// Draws the next {random6} value into out (7 bytes with the NUL).
void draw_random6(char out[8]) {
    std::lock_guard<std::mutex> g(g_rng_mu);
    uint32_t s = g_seed;
    if (s == 0) {
        struct tm tm;
        time_t t = 0;
        pf_now_local(&tm, &t);
        uint32_t m = (uint32_t)pf_now_millis();
        s = ((uint32_t)(uint64_t)t * 2654435761u) ^ m;
    }
    g_seed = s * 1103515245u + 12345u;
    snprintf(g_r6, sizeof g_r6, "%06u", (unsigned)(g_seed >> 16));
    memcpy(out, g_r6, sizeof g_r6);
}

} // namespace

void rng_reset(void) {
    std::lock_guard<std::mutex> g(g_rng_mu);
    g_seed = 0;
    memset(g_r6, 0, sizeof g_r6);
}

namespace {

constexpr int k_nest_max = 8; // {snippet:...} levels below the template rendered
// How long the list of a {choice:...} waits for the user; then nothing is typed.
constexpr int k_choice_wait_ms = 5 * 60 * 1000;

// What one rendering reads once and shares with the snippets it renders inside.
struct render_ctx {
    const char *clipboard;
    struct tm tm;
    char date[32], tim[32], year[16];
    bool shell_on;
    int shell_ms;
    std::string picker; // the command that shows a {choice:...}'s options; "" when none
    bool choices_on;    // not a dry run: the picker is asked
    const char *chain[k_nest_max + 1]; // the triggers being rendered, outermost first
    int depth;
    size_t cursor; // where the first {cursor} stood in the output, or npos
    size_t base;   // where the text being rendered (a nested snippet's) starts in the output
};

// "+3d", "-1w": *days or *months added; false for anything else. At most four digits, so that
// no unit overflows a field of struct tm.
bool parse_offset(const char *s, size_t n, int *days, int *months) {
    if (n < 3 || n > 6 || (s[0] != '+' && s[0] != '-')) return false;
    int v = 0;
    for (size_t i = 1; i + 1 < n; i++) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    if (s[0] == '-') v = -v;
    *days = *months = 0;
    switch (s[n - 1]) {
    case 'd':
        *days = v;
        return true;
    case 'w':
        *days = 7 * v;
        return true;
    case 'm':
        *months = v;
        return true;
    case 'y':
        *months = 12 * v;
        return true;
    default:
        return false;
    }
}

// The moment moved by the offset. A month or year ahead of the 31st is the last day of the month
// reached, not a day of the month after it. Normalised by timegm, which computes the weekday and
// the day of the year without moving the wall-clock time over a DST change; the zone fields of the
// local reading are kept for %Z and %z.
struct tm shifted(const struct tm &now, int days, int months) {
    struct tm t = now;
    if (months) {
        int m = t.tm_mon + months;
        int years = m >= 0 ? m / 12 : -((11 - m) / 12);
        t.tm_year += years;
        t.tm_mon = m - years * 12;
        static const int mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        int y = t.tm_year + 1900;
        int last =
            mdays[t.tm_mon] + (t.tm_mon == 1 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0));
        if (t.tm_mday > last) t.tm_mday = last;
    }
    t.tm_mday += days;
    int isdst = t.tm_isdst;
    long gmtoff = t.tm_gmtoff;
    const char *zone = t.tm_zone;
    timegm(&t);
    t.tm_isdst = isdst;
    t.tm_gmtoff = gmtoff;
    t.tm_zone = zone;
    return t;
}

// {date...} and {time...}: name is what stands between the braces. false when it is not one
// (then it stays as written); the value in out.
bool render_clock(const render_ctx &c, const char *name, size_t n, std::string &out) {
    bool is_date = n >= 4 && memcmp(name, "date", 4) == 0;
    bool is_time = n >= 4 && memcmp(name, "time", 4) == 0;
    if (!is_date && !is_time) return false;
    const char *rest = name + 4;
    size_t rn = n - 4;
    const char *colon = (const char *)memchr(rest, ':', rn);
    size_t off_len = colon ? (size_t)(colon - rest) : rn;
    int days = 0, months = 0;
    if (off_len && !parse_offset(rest, off_len, &days, &months)) return false;
    std::string fmt;
    if (colon) {
        fmt.assign(colon + 1, rn - off_len - 1);
        if (fmt.empty()) return false;
    } else {
        fmt = is_date ? "%Y-%m-%d" : "%H:%M:%S";
    }
    struct tm t = shifted(c.tm, days, months);
    // Month and day names follow LC_TIME without touching the process's locale.
    locale_t loc = newlocale(LC_TIME_MASK, "", (locale_t)0);
    if (!loc) loc = newlocale(LC_TIME_MASK, "C", (locale_t)0);
    char buf[1024];
    size_t len = loc ? strftime_l(buf, sizeof buf, fmt.c_str(), &t, loc) : 0;
    if (loc) freelocale(loc);
    if (len == 0 && !colon) return false;
    out.assign(buf, len);
    return true;
}

// Where a name that starts at s (just behind its '{', len bytes to the end) closes, or NULL. A
// command may hold braces of its own (${HOME}): they pair up inside it. Other names end at the
// first '}', within 64 bytes for the names without a colon.
const char *name_close(const char *s, size_t len) {
    if (len > 7 && memcmp(s, "choice:", 7) == 0) {
        size_t far = len < 4096 ? len : 4096;
        return (const char *)memchr(s, '}', far);
    }
    if (len > 6 && memcmp(s, "shell:", 6) == 0) {
        int open = 0;
        for (size_t i = 6; i < len; i++) {
            if (s[i] == '{') open++;
            if (s[i] == '}' && open-- == 0) return s + i;
        }
        return nullptr;
    }
    size_t room = len < 64 ? len : 64;
    const char *close = (const char *)memchr(s, '}', room);
    if (close) return close;
    bool long_name = (len > 8 && memcmp(s, "snippet:", 8) == 0) ||
                     (len > 4 && (memcmp(s, "date", 4) == 0 || memcmp(s, "time", 4) == 0));
    if (!long_name) return nullptr;
    size_t far = len < 1024 ? len : 1024;
    return (const char *)memchr(s, '}', far);
}

bool render_into(render_ctx &c, const char *tmpl, std::string &out);

// A worker stopping while the list is shown ends the list: its own thread would wait for the user.
thread_local bool g_worker_ran_at_choice;
bool worker_stopping(void) {
    return g_worker_ran_at_choice && !running_get();
}

// {choice:A|B|C}: the option the user picks in the picker command's list (one line each on its
// standard input, the chosen line on its standard output). false with the message set when none
// can be had: no picker, an option that is empty or spans lines, the list cancelled (the picker
// exited non-zero or printed nothing), a line that is not an option. The user's input is let go
// while the list is shown, which takes the keyboard.
bool render_choice(const render_ctx &c, const char *body, size_t n, std::string &value) {
    std::string options(body, n), lines;
    std::vector<std::string> list;
    for (size_t pos = 0;;) {
        size_t bar = options.find('|', pos);
        list.push_back(options.substr(pos, bar == std::string::npos ? bar : bar - pos));
        if (bar == std::string::npos) break;
        pos = bar + 1;
    }
    for (const std::string &o : list) {
        if (o.empty() || o.find_first_of("\r\n") != std::string::npos) {
            qv_set_err_internal("render: {choice:%.60s}: every option is one line, not empty",
                                options.c_str());
            return false;
        }
        lines += o + "\n";
    }
    if (c.picker.empty()) {
        qv_set_err_internal("render: {choice:%.60s}: no picker is configured to choose with",
                            options.c_str());
        return false;
    }
    bool held = pf_input_held();
    if (held) pf_hold_input(false);
    shell_io io;
    io.input = &lines;
    io.give_up = worker_stopping;
    char err[200];
    std::string chosen;
    bool ran = shell_run(c.picker.c_str(), k_choice_wait_ms, 4096, chosen, err, sizeof err, &io);
    if (held) pf_hold_input(true);
    chosen = chosen.substr(0, chosen.find('\n'));
    if (!chosen.empty() && chosen.back() == '\r') chosen.pop_back();
    // dmenu and its kin exit 1 when the user cancels.
    if ((!ran && io.status > 0 && io.status != 127) || (ran && chosen.empty())) {
        qv_set_err_internal("render: {choice:%.60s}: nothing was chosen", options.c_str());
        return false;
    }
    if (!ran) {
        qv_set_err_internal("render: {choice:%.60s}: the picker %s", options.c_str(),
                            io.status == 127 ? "could not be run" : err);
        return false;
    }
    for (const std::string &o : list)
        if (o == chosen) {
            value = o;
            return true;
        }
    qv_set_err_internal("render: {choice:%.60s}: the picker chose a line that is not an option",
                        options.c_str());
    return false;
}

// {snippet:TRIGGER}: the other snippet's text, rendered. Absent trigger: stays as written (false
// with *failed clear); a loop or too deep a nesting sets *failed with the message.
bool render_nested(render_ctx &c, const char *trig, size_t n, std::string &value, bool *failed) {
    std::string tmpl, trigger(trig, n);
    {
        QV_LOCKED;
        int i = trigger_find(trig, n);
        if (i < 0) return false;
        tmpl = E.snippets[i].text;
    }
    for (int d = 0; d < c.depth; d++)
        if (strcmp(c.chain[d], trigger.c_str()) == 0) {
            qv_set_err_internal("render: {snippet:%s} uses itself", trigger.c_str());
            *failed = true;
            return false;
        }
    if (c.depth >= k_nest_max) {
        qv_set_err_internal("render: {snippet:%s} nests more than %d snippets deep",
                            trigger.c_str(), k_nest_max);
        *failed = true;
        return false;
    }
    c.chain[c.depth++] = trigger.c_str();
    bool ok = render_into(c, tmpl.c_str(), value);
    c.depth--;
    if (!ok) *failed = true;
    return ok;
}

// Renders tmpl into out (at most k_out_max bytes). false with the message set when a nested
// snippet or a command failed: nothing is to be typed then.
bool render_into(render_ctx &c, const char *tmpl, std::string &out) {
    out.clear();
    size_t tlen = strlen(tmpl);
    size_t i = 0;
    std::string value;
    while (i < tlen && out.size() < k_out_max) {
        char ch = tmpl[i];
        if (ch != '{') {
            out += ch;
            i++;
            continue;
        }
        const char *name = tmpl + i + 1;
        const char *close = name_close(name, tlen - i - 1);
        bool have = false;
        if (close) {
            size_t nlen = (size_t)(close - name);
            auto is = [&](const char *w) {
                return strlen(w) == nlen && memcmp(name, w, nlen) == 0;
            };
            auto starts = [&](const char *w) {
                size_t wl = strlen(w);
                return nlen > wl && memcmp(name, w, wl) == 0;
            };
            have = true;
            if (is("cursor") && c.cursor == std::string::npos) {
                // Only the first counts, in whichever nested snippet it stands; the others stay.
                c.cursor = c.base + out.size();
                value.clear();
            } else if (is("date"))
                value = c.date;
            else if (is("time"))
                value = c.tim;
            else if (is("year"))
                value = c.year;
            else if (is("clipboard") && c.clipboard)
                value = c.clipboard;
            else if (is("random6")) {
                char r6[8];
                draw_random6(r6);
                value = r6;
            } else if (starts("snippet:")) {
                bool failed = false;
                size_t base = c.base;
                c.base += out.size();
                have = render_nested(c, name + 8, nlen - 8, value, &failed);
                c.base = base;
                if (failed) return false;
            } else if (starts("choice:")) {
                // A dry run shows the options instead of asking.
                have = c.choices_on;
                if (have && !render_choice(c, name + 7, nlen - 7, value)) return false;
            } else if (starts("shell:")) {
                have = c.shell_on;
                if (have) {
                    std::string cmd(name + 6, nlen - 6);
                    char err[200];
                    if (!shell_run(cmd.c_str(), c.shell_ms, k_out_max, value, err, sizeof err)) {
                        qv_set_err_internal("render: {shell:%.60s}: %s", cmd.c_str(), err);
                        return false;
                    }
                    size_t b = value.find_first_not_of(" \t\r\n");
                    size_t e = value.find_last_not_of(" \t\r\n");
                    value = b == std::string::npos ? std::string() : value.substr(b, e - b + 1);
                }
            } else {
                have = render_clock(c, name, nlen, value);
            }
        }
        if (!have) {
            out += ch;
            i++;
            continue;
        }
        if (out.size() + value.size() > k_out_max) {
            tlen = i; // a value that does not fit whole ends the output before it
            break;
        }
        out += value;
        i = (size_t)(close - tmpl) + 1;
    }
    // Literal bytes stopped at the limit inside a character: end before that character. The
    // first byte left out goes behind the output for the cut to see.
    if (out.size() == k_out_max && i < tlen) {
        out += tmpl[i];
        out.resize(utf8_cut_len(out.data(), out.size(), k_out_max));
    }
    return true;
}

} // namespace

const char *render_template(const char *tmpl, int dry_run, render_extra *extra) {
    if (!tmpl) return nullptr;
    char *clip = thread_scratch(SCRATCH_RENDER_CLIPBOARD, k_clip_size);
    if (!clip) {
        qv_set_err_internal("render: out of memory");
        return nullptr;
    }
    render_ctx c{};
    c.clipboard = pf_clipboard_text(clip, k_clip_size);
    pf_now_local(&c.tm, nullptr);
    snprintf(c.date, sizeof c.date, "%04d-%02d-%02d", c.tm.tm_year + 1900, c.tm.tm_mon + 1,
             c.tm.tm_mday);
    snprintf(c.tim, sizeof c.tim, "%02d:%02d:%02d", c.tm.tm_hour, c.tm.tm_min, c.tm.tm_sec);
    snprintf(c.year, sizeof c.year, "%04d", c.tm.tm_year + 1900);
    {
        QV_LOCKED;
        // A dry run shows the command instead of running it.
        c.shell_on = EI.shell_on && !dry_run;
        c.shell_ms = EI.shell_timeout_ms > 0 ? EI.shell_timeout_ms : 2000;
        c.picker = EI.picker;
        c.choices_on = !dry_run;
    }
    g_worker_ran_at_choice = running_get() != 0;
    c.cursor = std::string::npos;
    try {
        std::string out;
        out.reserve(256);
        if (!render_into(c, tmpl, out)) return nullptr;
        if (extra) {
            // Case maps a character to one character: counted before, the caret's place holds.
            // A nested text that did not fit took its {cursor} with it.
            if (c.cursor != std::string::npos && c.cursor > out.size()) c.cursor = out.size();
            extra->has_cursor = c.cursor != std::string::npos;
            extra->cursor_back =
                extra->has_cursor ? typeable_chars(out.c_str() + c.cursor).size() : 0;
            out = case_applied(out, extra->case_form, k_out_max);
        }
        memcpy(tl_buf, out.data(), out.size());
        tl_buf[out.size()] = '\0';
    } catch (const std::bad_alloc &) {
        qv_set_err_internal("render: out of memory");
        return nullptr;
    }
    return tl_buf;
}

extern "C" QV_API const char *qv_render(const char *tmpl) {
    if (!tmpl) {
        qv_set_err_internal("render: null template");
        return nullptr;
    }
    int dry;
    {
        QV_LOCKED;
        dry = E.dry_run;
    }
    return render_template(tmpl, dry);
}
