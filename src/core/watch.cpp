// Trigger matching at word boundaries, and the watch pass under the application rules.
//
// A pass costs what the text's end costs, not what the table holds: the trigger index offers only
// the records whose trigger the end could be, the text's length and trailing whitespace are taken
// once per pass, and the rules once per pass for the application's block and prefix.
#include <string.h>

#include "core/engine.h"
#include "core/platform_calls.h"
#include "core/trigger_index.h"

namespace {

// The watched text, measured once.
struct watched_text {
    const char *s;
    size_t len;      // whole length
    size_t stripped; // length without any trailing whitespace
};

watched_text measure(const char *text) {
    watched_text w{text, strlen(text), 0};
    size_t l = w.len;
    while (l > 0 && is_trailing_ws((unsigned char)text[l - 1]))
        l--;
    w.stripped = l;
    return w;
}

// The bytes are the trigger's; folded: ASCII letters in either case.
bool same_bytes(const char *a, const char *trigger, size_t n, bool folded) {
    if (!folded) return memcmp(a, trigger, n) == 0;
    for (size_t i = 0; i < n; i++) {
        unsigned char x = (unsigned char)a[i], y = (unsigned char)trigger[i];
        if (x >= 'A' && x <= 'Z') x = (unsigned char)(x + 32);
        if (y >= 'A' && y <= 'Z') y = (unsigned char)(y + 32);
        if (x != y) return false;
    }
    return true;
}

// Where a trigger of tlen bytes ends the text at a word boundary, or NULL. Stripping whitespace
// never goes below the trigger's length, so the end of the match is max(stripped, tlen).
const char *match_measured(const watched_text &w, const char *trigger, size_t tlen,
                           bool folded = false) {
    if (tlen == 0 || tlen > w.len) return nullptr;
    size_t end = w.stripped > tlen ? w.stripped : tlen;
    const char *start = w.s + end - tlen;
    if (!same_bytes(start, trigger, tlen, folded)) return nullptr;
    if (end == tlen) return w.s;
    if (is_word_byte((unsigned char)start[-1])) return nullptr;
    return start;
}

bool eq_nocase_n(const char *a, size_t alen, const char *b) {
    for (size_t i = 0; i < alen; i++) {
        char x = a[i], y = b[i];
        if (!y) return false;
        if (x >= 'A' && x <= 'Z') x = (char)(x + 32);
        if (y >= 'A' && y <= 'Z') y = (char)(y + 32);
        if (x != y) return false;
    }
    return b[alen] == '\0';
}

// The application as the rules and filters compare it: whole, and without one final ".exe".
bool name_match_n(const char *name, size_t len, const watch_filter *n) {
    return eq_nocase_n(name, len, n->whole) || eq_nocase_n(name, len, n->bare);
}

bool name_match(const char *name, const watch_filter *n) {
    return name_match_n(name, strlen(name), n);
}

// The apps list admits the application: "" and "*" admit all; otherwise one comma-separated
// entry, leading blanks skipped, must match.
bool apps_admit(const char *apps, const watch_filter *n) {
    if (!apps[0] || (apps[0] == '*' && !apps[1])) return true;
    const char *p = apps;
    while (*p) {
        while (*p == ',')
            p++;
        while (*p == ' ' || *p == '\t')
            p++;
        const char *e = p;
        while (*e && *e != ',')
            e++;
        if (e > p && name_match_n(p, (size_t)(e - p), n)) return true;
        p = e;
    }
    return false;
}

} // namespace

namespace {

// The application's names in f, no prefix yet; false when none is named.
bool filter_names(watch_filter *f, const char *app) {
    f->whole = app && app[0] ? app : nullptr;
    f->prefix = nullptr;
    f->prefix_len = 0;
    if (!f->whole) return false;
    size_t len = strnlen(app, sizeof f->bare - 1);
    memcpy(f->bare, app, len);
    f->bare[len] = '\0';
    char *dot = strrchr(f->bare, '.');
    if (dot && ascii_casecmp_eq(dot, ".exe")) *dot = '\0';
    return true;
}

} // namespace

bool watch_filter_init(watch_filter *f, const char *app) {
    if (!filter_names(f, app)) return true;
    for (int r = 0; r < E.rule_count; r++) {
        const app_rule *rule = &E.rules[r];
        if (!name_match(rule->process, f)) continue;
        if (rule->allow == 0) return false; // a block is never lifted by another rule
        if (!f->prefix && rule->prefix[0]) {
            f->prefix = rule->prefix;
            f->prefix_len = strlen(f->prefix);
        }
    }
    return true;
}

bool watch_filter_admits(const watch_filter *f, const snippet_rec *s) {
    if (!f->whole) return true;
    if (!apps_admit(s->apps, f)) return false;
    return !f->prefix || (strnlen(s->trigger, sizeof s->trigger) >= f->prefix_len &&
                          memcmp(s->trigger, f->prefix, f->prefix_len) == 0);
}

extern "C" QV_API const char *qv_match_trailing_trigger(const char *text, const char *trigger) {
    if (!text || !trigger || !trigger[0]) return nullptr;
    watched_text w = measure(text);
    return match_measured(w, trigger, strlen(trigger));
}

bool app_blocked(const char *app) {
    watch_filter f;
    return !watch_filter_init(&f, app);
}

extern "C" QV_API int qv_app_blocked(const char *app) {
    QV_LOCKED;
    engine_prologue();
    return app_blocked(app) ? 1 : 0;
}

namespace {

// What a pass looks for, and the best record found so far.
struct choice {
    const watched_text *w;
    const watch_filter *filter;
    int mode;
    int best;
    const char *start;
};

// A record the index offers: the lowest index that matches and passes the filters wins.
bool consider(void *ctx, int i, size_t) {
    choice *c = (choice *)ctx;
    if (c->best >= 0 && i >= c->best) return false;
    const snippet_opts &o = EI.snip_opts[i];
    // As keys are typed, a word trigger waits for the character that ends the word; the others
    // fire at once. A copied text, or the hotkey, ends the word itself.
    if ((c->mode == WATCH_TYPED && o.word) || (c->mode == WATCH_TYPED_WORD && !o.word)) return true;
    const snippet_rec *s = &E.snippets[i];
    const char *at = match_measured(*c->w, s->trigger, strnlen(s->trigger, sizeof s->trigger),
                                    o.case_mode == CASE_PROPAGATE);
    if (!at) return true;
    if (!watch_filter_admits(c->filter, s)) return true;
    c->best = i;
    c->start = at;
    return false;
}

} // namespace

bool app_named(const char *app, const char *name) {
    watch_filter f;
    return filter_names(&f, app) && name_match(name, &f);
}

int rule_for_app(const char *app) {
    watch_filter f;
    if (!filter_names(&f, app)) return -1;
    for (int r = 0; r < E.rule_count; r++)
        if (name_match(E.rules[r].process, &f)) return r;
    return -1;
}

bool watch_choose_as(const char *text, const char *app, int mode, watch_match *out) {
    if (!text || !text[0]) return false;
    watch_filter filter;
    if (!watch_filter_init(&filter, app)) return false;
    watched_text w = measure(text);
    // Typed keys are matched where they end: whitespace typed behind a trigger is no part of it.
    if (mode != WATCH_COPIED) w.stripped = w.len;
    choice c{&w, &filter, mode, -1, nullptr};
    trigger_candidates(w.s, w.len, w.stripped, consider, &c);
    if (c.best < 0) return false;
    out->index = c.best;
    out->start = (size_t)(c.start - text);
    const snippet_rec *s = &E.snippets[c.best];
    out->case_form = EI.snip_opts[c.best].case_mode == CASE_PROPAGATE
                         ? case_form_of(c.start, s->trigger, strnlen(s->trigger, sizeof s->trigger))
                         : CASE_FORM_AS_WRITTEN;
    return true;
}

int watch_choose(const char *text, const char *app) {
    watch_match m;
    return watch_choose_as(text, app, WATCH_COPIED, &m) ? m.index : -1;
}

extern "C" QV_API int qv_watch_find(const char *text, const char *app) {
    QV_LOCKED;
    engine_prologue();
    return watch_choose(text, app);
}

extern "C" QV_API const char *qv_watch_text(const char *text, const char *app) {
    char *tmpl = thread_scratch(SCRATCH_TEMPLATE, sizeof E.snippets[0].text);
    render_extra extra{};
    int dry;
    {
        QV_LOCKED;
        engine_prologue();
        watch_match m;
        if (!tmpl || !watch_choose_as(text, app, WATCH_COPIED, &m)) {
            qv_set_err_internal(tmpl ? "watch: no snippet would fire" : "watch: out of memory");
            return nullptr;
        }
        const snippet_rec *s = &E.snippets[m.index];
        memcpy(tmpl, s->text, strnlen(s->text, sizeof s->text) + 1);
        extra.case_form = m.case_form;
        dry = E.dry_run;
    }
    return render_template(tmpl, dry, &extra);
}

extern "C" QV_API int qv_watch_pass_text(const char *text, const char *app) {
    if (!text || !text[0]) return 0;
    // The chosen snippet is copied out, so rendering and typing run without the lock while host
    // calls change the tables. The application name is copied as far as last_app keeps it: the
    // caller's text may lie in this thread's result buffer, which the rendering overwrites.
    char trigger[sizeof E.snippets[0].trigger];
    char *tmpl = thread_scratch(SCRATCH_TEMPLATE, sizeof E.snippets[0].text);
    if (!tmpl) {
        qv_set_err_internal("watch: out of memory");
        return -1;
    }
    char app_copy[sizeof E.last_app];
    app_copy[0] = '\0';
    if (app) FIELD_SET(app_copy, app);
    int dry;
    expand_form form{};
    {
        QV_LOCKED;
        watch_match m;
        if (!watch_choose_as(text, app, WATCH_COPIED, &m)) return 0;
        snippet_copy_out(m.index, trigger, tmpl);
        form.case_form = m.case_form;
        dry = E.dry_run;
    }
    int r = expand_and_type(trigger, tmpl, app ? app_copy : nullptr, 1, dry, nullptr, &form);
    // Kept for the host to show (qv_stats_json): the user would see nothing happen otherwise.
    if (r < 0) record_failure(trigger);
    return r;
}

extern "C" QV_API int qv_watch_pass(void) {
    return qv_watch_pass_at(0);
}

extern "C" QV_API int qv_watch_pass_at(uint64_t pressed_at) {
    // With key input the hotkey's pass is over what was typed, which only the worker holds.
    bool typed;
    {
        QV_LOCKED;
        typed = EI.key_input && E.mode == MODE_HOTKEY;
    }
    if (typed && running_get()) return key_input_ask_pass(pressed_at);
    char *clip = thread_scratch(SCRATCH_WATCH_CLIPBOARD, k_clip_size);
    if (!clip) {
        qv_set_err_internal("watch: out of memory");
        return -1;
    }
    char name[256];
    const char *text = pf_clipboard_text(clip, k_clip_size);
    if (!text || !text[0]) return 0;
    const char *app = pf_foreground_process(name, sizeof name);
    return qv_watch_pass_text(text, app);
}
