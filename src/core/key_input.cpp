// Expansion as the user types: the worker follows the keys the backend reports in a typed buffer,
// and when the buffer ends in a trigger, erases the trigger and inserts the snippet's text. In
// hotkey mode the same buffer is matched only when the hotkey is pressed (or a host asks for a
// pass), so that a trigger typed on its own never fires.
//
// The buffer is what the user types, passwords included: it lives in key memory (locked, left out
// of core dumps), goes nowhere but to the matcher, is wiped after every expansion, reset and stop,
// and nothing at all is buffered while an application whose rule blocks expansion has the focus:
// the backend is asked to drop those keys before it queues them. While the worker follows the
// keys the process is not dumpable, so that other processes of the user cannot read its memory.
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "core/engine.h"
#include "core/platform_calls.h"
#include "core/typed_buffer.h"
#include "util/key_memory.h"

namespace {

constexpr int k_key_wait_ms = 100; // how often the worker looks at the run flag between keys

// A trigger and its template, copied out of the table so that erasing and typing run unlocked.
struct chosen_snippet {
    char trigger[sizeof E.snippets[0].trigger];
    char typed[sizeof E.snippets[0].trigger]; // the trigger as the user typed it
    char tmpl[sizeof E.snippets[0].text];
    size_t trigger_len;
    // What the buffer holds behind the trigger, erased with it and typed again behind the
    // expansion: the spaces and tabs the hotkey passed over, or the character that ended a word.
    size_t behind;
    char tail[8]; // those bytes, when they are one character (a word's end)
    int case_form;
    int index; // the snippet's, when it was chosen
};

// Whether the buffer's last character ends a word behind a word trigger: any character that is
// not part of a word. Return only outside a terminal, where it has not handed the line on.
bool ends_word(const typed_buffer *b, const char *app) {
    if (b->len == 0 || word_char_before(b->text, b->len)) return false;
    return b->text[b->len - 1] != '\n' || terminal_paste_keys(app, nullptr) == PASTE_KEYS_DEFAULT;
}

// The snippet whose trigger the buffer ends with, as the matcher chooses it for the application.
// As the keys are typed the trigger must end the buffer exactly, or a word trigger the buffer
// but its last character, which ends the word; the first in table order of the two wins. The
// hotkey is pressed on purpose, once the word is typed: spaces and tabs behind the trigger are
// passed over then, as they are in a copied text, and any trigger may fire. Caller holds the
// lock.
bool choose_typed(const typed_buffer *b, const char *app, bool hotkey, chosen_snippet *out) {
    // A copy of typed keys: wiped on every way out.
    struct wiped {
        char s[TYPED_BUFFER_SIZE];
        ~wiped() { key_memory_wipe(s, sizeof s); }
    } copy;
    char *text = copy.s;
    watch_match m{-1, 0, 0}, w{-1, 0, 0};
    size_t end = b->len; // where the trigger ends in the buffer
    if (hotkey) {
        while (end > 0 && (b->text[end - 1] == ' ' || b->text[end - 1] == '\t'))
            end--;
        memcpy(text, b->text, end);
        text[end] = '\0';
        if (!watch_choose_as(text, app, WATCH_TYPED_ALL, &m)) return false;
    } else {
        if (!watch_choose_as(b->text, app, WATCH_TYPED, &m)) m.index = -1;
        if (ends_word(b, app)) {
            size_t cut = utf8_char_start(b->text, b->len);
            memcpy(text, b->text, cut);
            text[cut] = '\0';
            if (watch_choose_as(text, app, WATCH_TYPED_WORD, &w) &&
                (m.index < 0 || w.index < m.index)) {
                m = w;
                end = cut;
            }
        }
        if (m.index < 0) return false;
    }
    const snippet_rec *s = &E.snippets[m.index];
    size_t tlen = strnlen(s->trigger, sizeof s->trigger);
    // Typed text is in the user's script: a trigger inside a word of it (after a Cyrillic letter,
    // an accented one, a combining mark) is part of that word, not a trigger.
    if (word_char_before(b->text, m.start)) return false;
    snippet_copy_out(m.index, out->trigger, out->tmpl);
    memcpy(out->typed, b->text + m.start, tlen);
    out->typed[tlen] = '\0';
    out->trigger_len = tlen;
    out->behind = b->len - end;
    memset(out->tail, 0, sizeof out->tail);
    if (out->behind < sizeof out->tail) memcpy(out->tail, b->text + end, out->behind);
    out->case_form = m.case_form;
    out->index = m.index;
    return true;
}

// Adds ch to the buffer (none for the hotkey's pass over what was typed before it) and, when match
// is set, looks for the snippet that fires on it. Nothing is kept while a blocked application has
// the focus.
bool take_char(typed_buffer *b, const char *ch, const char *app, bool match, chosen_snippet *out) {
    QV_LOCKED;
    if (app_blocked(app)) {
        typed_clear(b);
        return false;
    }
    if (ch) typed_append(b, ch);
    return match && choose_typed(b, app, !ch, out);
}

// The worker's side of the key input: the buffer and what the loop needs between events.
struct key_loop {
    bool hotkey_mode;
    typed_buffer buf;
    // The user's keys that stood behind a trigger, in the document again behind its expansion
    // (or still there as typed, when it was not replaced), not followed yet: from pending_at on.
    typed_buffer pending;
    size_t pending_at;
    bool replayed; // the event next_key gave last came from pending
    // When the last characters the buffer took came (and their bytes), newest last, for a pass
    // asked for a hotkey pressed before some of them; forgotten whenever the buffer changes
    // otherwise.
    struct {
        uint64_t at;
        size_t bytes;
    } recent[16];
    size_t n_recent;
    char app_name[256];
    // The expansion just made, while the next key may still take it back: what the caret has
    // before and behind it of what went in, and what to type back (the trigger as typed and the
    // keys behind it).
    bool undo_armed;
    size_t undo_before, undo_behind;
    char undo_typed[sizeof E.snippets[0].trigger + TYPED_BUFFER_SIZE];
};

void recent_forget(key_loop *k) {
    key_memory_wipe(k->recent, sizeof k->recent);
    k->n_recent = 0;
}

// The buffer took a character at `at` (bytes long); older ones make room in the list.
void recent_note(key_loop *k, uint64_t at, size_t bytes) {
    const size_t cap = sizeof k->recent / sizeof k->recent[0];
    if (k->n_recent == cap) {
        memmove(k->recent, k->recent + 1, (cap - 1) * sizeof k->recent[0]);
        k->n_recent--;
    }
    k->recent[k->n_recent].at = at;
    k->recent[k->n_recent].bytes = bytes;
    k->n_recent++;
}

void undo_disarm(key_loop *k) {
    if (!k->undo_armed) return;
    k->undo_armed = false;
    key_memory_wipe(k->undo_typed, sizeof k->undo_typed);
}

// The next key to follow: the pending keys first, in order, as if just typed (they are in the
// document, behind the caret); then the backend's.
int next_key(key_loop *k, key_event *ev, int timeout_ms) {
    k->replayed = k->pending_at < k->pending.len;
    if (k->replayed) {
        const char *c = k->pending.text + k->pending_at;
        size_t n = utf8_char_len(c, k->pending.len - k->pending_at);
        memset(ev, 0, sizeof *ev);
        ev->kind = KEY_EVENT_CHAR;
        memcpy(ev->text, c, n);
        k->pending_at += n;
        if (k->pending_at >= k->pending.len) {
            typed_clear(&k->pending);
            k->pending_at = 0;
        }
        return 1;
    }
    return pf_keys_next(ev, timeout_ms);
}

// Takes the keys the user typed after the trigger that have already reached the application (a
// fast typist, or typing sent in one burst): they stand behind the trigger, so they are erased with
// it and typed again behind the expansion. false when the trigger can no longer be replaced: a
// BackSpace reached into it or the caret moved; after then holds what was typed since.
bool take_typed_after(key_loop *k, typed_buffer *after) {
    bool replaceable = true;
    key_event ev{};
    while (next_key(k, &ev, 0) == 1) {
        if (ev.kind == KEY_EVENT_CHAR && ev.text[0] == '\n') {
            // A terminal has handed the line on: what came before it is out of reach.
            replaceable = false;
            typed_clear(after);
        } else if (ev.kind == KEY_EVENT_CHAR) {
            ev.text[sizeof ev.text - 1] = '\0';
            typed_append(after, ev.text);
        } else if (ev.kind == KEY_EVENT_BACKSPACE && after->len > 0) {
            typed_backspace(after);
        } else if (ev.kind == KEY_EVENT_HOTKEY) {
            // Pressed again at once: it put nothing into the document.
        } else {
            replaceable = false;
            typed_clear(after);
        }
    }
    key_memory_wipe(&ev, sizeof ev);
    // More than the buffer holds cannot be typed again whole.
    if (utf8_char_count(after->text, after->len) > 64) replaceable = false;
    return replaceable;
}

} // namespace

int replace_typed_trigger(const char *trigger, size_t trigger_len, const char *tmpl,
                          const char *app, const char *after, int dry, expand_form *form) {
    size_t after_len = after ? strlen(after) : 0;
    if (!dry) {
        // One BackSpace per character the trigger (and what followed it) took in the buffer.
        int count =
            (int)(utf8_char_count(trigger, trigger_len) + utf8_char_count(after, after_len));
        int r = pf_erase_chars(count, 0);
        if (r == TYPE_FAILED) {
            qv_set_err_internal("erasing the trigger failed");
            return -1;
        }
        // Not erased (another client holds the keyboard, a modifier stayed down): the trigger
        // stays as typed rather than the text landing beside it or as shortcuts.
        if (r == TYPE_SKIPPED) return 0;
    }
    bool untouched = false;
    // The keys typed behind the trigger go behind the text before the caret moves into it.
    form->caret_by_caller = true;
    int r = expand_and_type(trigger, tmpl, app, 1, dry, &untouched, form);
    if (dry) return r;
    // Nothing went in: the trigger is put back where it was erased, as it was typed.
    if (untouched) {
        form->has_cursor = false;
        form->chars = 0;
        std::string back(form->typed ? form->typed : trigger, trigger_len);
        if (pf_type_text(back.c_str(), 0) == TYPE_FAILED) {
            qv_set_err_internal("typing the trigger back failed: it is gone from the document");
            r = -1;
        }
        key_memory_wipe(back.data(), back.size());
    }
    // What the user typed was erased with the trigger: when it cannot be typed again it is lost,
    // and the user is told (what it was is not said: typed keys are never written anywhere).
    if (after_len > 0 && pf_type_text(after, 0) == TYPE_FAILED) {
        qv_set_err_internal("typing again the keys typed after the trigger failed: %d characters "
                            "are gone from the document",
                            (int)utf8_char_count(after, after_len));
        return -1;
    }
    // Left presses cross line ends as they do in editors, one per line feed.
    if (r == 1 && form->has_cursor) {
        size_t back = form->cursor_back + utf8_char_count(after, after_len);
        if (pf_press_keys(EDIT_KEY_LEFT, (int)back, 0) == 0) form->caret_back = back;
    }
    return r;
}

namespace {

// The typed text's end as the key worker would take it (at most the buffer's worth of it).
bool typed_text_choose(const char *text, const char *app, chosen_snippet *out) {
    typed_buffer *b = (typed_buffer *)key_memory_alloc(sizeof(typed_buffer));
    typed_buffer on_stack; // only when the system gives no memory to lock
    typed_buffer &t = b ? *b : on_stack;
    typed_clear(&t);
    typed_append_text(&t, text);
    bool found;
    {
        QV_LOCKED;
        found = !app_blocked(app) && choose_typed(&t, app, false, out);
    }
    typed_clear(&t);
    key_memory_free(b, sizeof(typed_buffer));
    return found;
}

} // namespace

extern "C" QV_API int qv_typed_find(const char *text, const char *app, int *erase) {
    if (erase) *erase = 0;
    {
        QV_LOCKED;
        engine_prologue();
    }
    if (!text || !text[0]) return -1;
    static thread_local chosen_snippet chosen;
    int index = -1;
    if (typed_text_choose(text, app, &chosen)) {
        if (erase)
            *erase = (int)(utf8_char_count(chosen.trigger, chosen.trigger_len) +
                           utf8_char_count(chosen.tail, strlen(chosen.tail)));
        index = chosen.index;
    }
    key_memory_wipe(&chosen, sizeof chosen);
    return index;
}

extern "C" QV_API int qv_typed_expand(const char *text, const char *app) {
    {
        QV_LOCKED;
        engine_prologue();
    }
    if (!text || !text[0]) return 0;
    static thread_local chosen_snippet chosen;
    if (!typed_text_choose(text, app, &chosen)) {
        key_memory_wipe(&chosen, sizeof chosen);
        return 0;
    }
    int dry;
    char app_copy[sizeof E.last_app] = "";
    if (app) FIELD_SET(app_copy, app);
    {
        QV_LOCKED;
        dry = E.dry_run;
    }
    expand_form form{};
    form.case_form = chosen.case_form;
    form.tail = chosen.tail;
    // The host puts the text in when it sees fit (an input method commits it later): a caret moved
    // now would move before the text is there.
    form.caret_by_caller = true;
    int r = expand_and_type(chosen.trigger, chosen.tmpl, app ? app_copy : nullptr, 0, dry, nullptr,
                            &form);
    key_memory_wipe(&chosen, sizeof chosen);
    if (!running_get()) pf_typing_done();
    return r;
}

int key_input_open(void) {
    char err[QV_ERROR_SIZE];
    err[0] = '\0';
    if (pf_keys_open(err, sizeof err)) return 1;
    qv_set_err_internal("key input: %s", err[0] ? err : "not available");
    return 0;
}

namespace {

// Passes asked for by hosts (qv_watch_pass) in hotkey mode, done by the worker, which owns the
// buffer: each asker waits until a pass begun after its request has ended.
std::mutex g_ask_mu;
std::condition_variable g_ask_cv;
uint64_t g_asked, g_done;
int g_ask_result;
uint64_t g_ask_pressed_at; // of the latest request, 0: now

bool pass_asked(uint64_t *upto, uint64_t *pressed_at) {
    std::lock_guard<std::mutex> g(g_ask_mu);
    *upto = g_asked;
    *pressed_at = g_ask_pressed_at;
    return g_asked > g_done;
}

void pass_done(uint64_t upto, int result) {
    {
        std::lock_guard<std::mutex> g(g_ask_mu);
        g_done = upto;
        g_ask_result = result;
    }
    g_ask_cv.notify_all();
}

// Erases the chosen trigger and inserts its snippet, with the keys typed behind it kept behind it:
// replace_typed_trigger's result, or 0 when the trigger could no longer be replaced.
int replace_chosen(key_loop *k, chosen_snippet *chosen, const char *app) {
    undo_disarm(k);
    // What stood behind the trigger in the buffer (blanks the hotkey passed over, the character
    // that ended a word) is erased with it and typed again behind the expansion, as keys typed
    // after it are.
    char behind[TYPED_BUFFER_SIZE];
    memcpy(behind, k->buf.text + k->buf.len - chosen->behind, chosen->behind);
    behind[chosen->behind] = '\0';
    // What the expansion types is not the user's: matching starts afresh behind it, with what
    // the user typed after the trigger.
    typed_clear(&k->buf);
    // Read once: the erasing, the typing and the keys typed again behind it agree on it.
    int dry, undo_off;
    {
        QV_LOCKED;
        dry = E.dry_run;
        undo_off = EI.undo_off;
    }
    expand_form form{};
    form.case_form = chosen->case_form;
    form.typed = chosen->typed;
    int r = 0;
    if (dry) {
        key_memory_wipe(behind, sizeof behind);
        // Nothing is erased or typed, so the keys that follow are handled as usual.
        r = replace_typed_trigger(chosen->trigger, chosen->trigger_len, chosen->tmpl, app, nullptr,
                                  dry, &form);
    } else {
        typed_append_text(&k->buf, behind);
        key_memory_wipe(behind, sizeof behind); // typed keys: not left behind
        size_t own = k->buf.len;                // what stood behind the trigger in the buffer
        if (take_typed_after(k, &k->buf)) {
            // What came before the hold stands behind the trigger; what came while it was being
            // taken too. Keys typed during the hold arrive behind the expansion.
            pf_hold_input(true);
            if (take_typed_after(k, &k->buf))
                r = replace_typed_trigger(chosen->trigger, chosen->trigger_len, chosen->tmpl, app,
                                          k->buf.text, dry, &form);
            pf_hold_input(false);
        }
        // BackSpace as the very next key takes the expansion back; keys typed behind the trigger
        // before it went in came first, so then it cannot.
        if (r == 1 && !undo_off && k->buf.len == own) {
            size_t after = utf8_char_count(k->buf.text, k->buf.len);
            k->undo_armed = true;
            k->undo_behind = form.caret_back;
            k->undo_before = form.chars + after - form.caret_back;
            snprintf(k->undo_typed, sizeof k->undo_typed, "%s%s", chosen->typed, k->buf.text);
        }
        // The user's keys taken behind the trigger are the user's: followed now, in order, so
        // that a trigger among them fires as well (keys sent all at once, back to back).
        if (r >= 0) {
            memcpy(&k->pending, &k->buf, sizeof k->buf);
            k->pending_at = 0;
        }
        typed_clear(&k->buf);
    }
    // Kept for the host to show (qv_stats_json): the user would see nothing happen otherwise.
    if (r < 0) record_failure(chosen->trigger);
    key_memory_wipe(chosen->typed, sizeof chosen->typed);
    key_memory_wipe(chosen->tail, sizeof chosen->tail);
    memset(chosen->tmpl, 0, sizeof chosen->tmpl);
    return r;
}

// BackSpace right after an expansion: it has taken one character before the caret; the rest of
// the expansion goes (BackSpaces before the caret, Deletes behind it) and the trigger, with the
// keys that stood behind it, is typed back. Keys the user typed behind the BackSpace before this
// could act stand at the caret: erased too and typed again behind the trigger. 1, 0 when it could
// no longer be taken back (a key moved the caret meanwhile), -1 when erasing or typing failed.
int undo_expansion(key_loop *k) {
    typed_clear(&k->buf);
    int r = 0;
    bool taken = false;
    if (take_typed_after(k, &k->buf)) {
        pf_hold_input(true);
        if (take_typed_after(k, &k->buf)) {
            taken = true;
            size_t after = utf8_char_count(k->buf.text, k->buf.len);
            r = pf_erase_chars((int)(k->undo_before - 1 + after), 0);
            if (r == 0) r = pf_press_keys(EDIT_KEY_DELETE, (int)k->undo_behind, 0);
            if (r == 0) r = pf_type_text(k->undo_typed, 0);
            if (r == 0 && k->buf.len) r = pf_type_text(k->buf.text, 0);
        }
        pf_hold_input(false);
    }
    if (!taken || r == TYPE_FAILED || r == TYPE_SKIPPED) {
        if (taken) qv_set_err_internal("taking the expansion back failed");
        typed_clear(&k->buf);
        undo_disarm(k);
        return taken ? -1 : 0;
    }
    // The keys behind it are followed as typed; the trigger is the user's text again, to go on
    // typing behind (and to fire again).
    memcpy(&k->pending, &k->buf, sizeof k->buf);
    k->pending_at = 0;
    typed_clear(&k->buf);
    typed_append_text(&k->buf, k->undo_typed);
    undo_disarm(k);
    return 1;
}

// Follows one event: 1 when it expanded a snippet, 0 when not, -1 when the expansion failed.
int on_key(key_loop *k, key_event *ev) {
    // Too large for comfort on every stack frame of the loop; one per worker.
    static thread_local chosen_snippet chosen;
    // The keys that stood behind the trigger, followed again, are no new key.
    if (k->undo_armed && !k->replayed) {
        if (ev->kind == KEY_EVENT_BACKSPACE && k->undo_before > 0) return undo_expansion(k);
        undo_disarm(k);
    }
    if (ev->kind == KEY_EVENT_BACKSPACE) {
        typed_backspace(&k->buf);
        recent_forget(k);
        return 0;
    }
    if (ev->kind == KEY_EVENT_HOTKEY && !k->hotkey_mode) return 0;
    if (ev->kind != KEY_EVENT_CHAR && ev->kind != KEY_EVENT_HOTKEY) {
        typed_clear(&k->buf);
        recent_forget(k);
        return 0;
    }
    const char *app = pf_foreground_process(k->app_name, sizeof k->app_name);
    bool found;
    if (ev->kind == KEY_EVENT_HOTKEY) {
        recent_forget(k);
        found = take_char(&k->buf, nullptr, app, true, &chosen);
    } else {
        ev->text[sizeof ev->text - 1] = '\0';
        size_t before = k->buf.len;
        found = take_char(&k->buf, ev->text, app, !k->hotkey_mode, &chosen);
        size_t bytes = strlen(ev->text);
        if (!found && k->buf.len == before + bytes)
            recent_note(k, ev->at, bytes);
        else
            recent_forget(k);
    }
    return found ? replace_chosen(k, &chosen, app) : 0;
}

// A pass a host asked for: the keys typed until now are followed first; the characters that came
// after the hotkey's press (pressed_at, 0: none) are taken off the buffer's end and stand behind
// the trigger, as keys typed after it; then the buffer is matched as the hotkey matches it. false
// when the source is gone.
bool asked_pass(key_loop *k, uint64_t upto, uint64_t pressed_at) {
    key_event ev{};
    int r;
    while ((r = next_key(k, &ev, 0)) == 1)
        on_key(k, &ev);
    key_memory_wipe(&ev, sizeof ev);
    if (r < 0) return false;
    size_t later = 0;
    for (size_t i = k->n_recent; pressed_at && i > 0 && k->recent[i - 1].at > pressed_at; i--)
        later += k->recent[i - 1].bytes;
    if (later && later <= k->buf.len && k->pending_at >= k->pending.len) {
        typed_clear(&k->pending);
        typed_append_text(&k->pending, k->buf.text + k->buf.len - later);
        k->pending_at = 0;
        key_memory_wipe(k->buf.text + k->buf.len - later, later);
        k->buf.len -= later;
    }
    recent_forget(k);
    key_event hotkey{};
    hotkey.kind = KEY_EVENT_HOTKEY;
    pass_done(upto, on_key(k, &hotkey));
    return true;
}

} // namespace

int key_input_ask_pass(uint64_t pressed_at) {
    std::unique_lock<std::mutex> g(g_ask_mu);
    uint64_t mine = ++g_asked;
    g_ask_pressed_at = pressed_at;
    // A worker that ends meanwhile does no pass: nothing was expanded.
    while (g_done < mine && running_get())
        g_ask_cv.wait_for(g, std::chrono::milliseconds(50));
    return g_done >= mine ? g_ask_result : 0;
}

namespace {

// The worker's test for the backend's key source (key_filter.h).
bool blocked_now(void) {
    char app[256];
    const char *name = pf_foreground_process(app, sizeof app);
    QV_LOCKED;
    return app_blocked(name);
}

} // namespace

void key_input_run(void) {
    // Not dumpable while the keys are followed: no core dump, and other processes of the user
    // cannot read the process's memory (/proc/PID/mem, ptrace) without the right to trace any
    // process. As it was again afterwards, for the host.
    int dumpable = prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    pf_keys_filter(blocked_now);
    key_loop *loop = (key_loop *)key_memory_alloc(sizeof(key_loop));
    key_loop on_stack{}; // only when the system gives no memory to lock
    key_loop &k = loop ? *loop : on_stack;
    {
        QV_LOCKED;
        k.hotkey_mode = E.mode == MODE_HOTKEY;
    }
    typed_clear(&k.buf);
    {
        // Asked of an earlier worker, whose asker gave up when it ended.
        std::lock_guard<std::mutex> g(g_ask_mu);
        g_done = g_asked;
    }
    bool gone = false;
    while (running_get() && !gone) {
        uint64_t upto, pressed_at;
        if (k.hotkey_mode && pass_asked(&upto, &pressed_at)) {
            gone = !asked_pass(&k, upto, pressed_at);
            continue;
        }
        key_event ev{};
        int r = next_key(&k, &ev, k_key_wait_ms);
        if (r < 0) gone = true;
        if (r == 1) on_key(&k, &ev);
        key_memory_wipe(&ev, sizeof ev);
        pf_idle();
    }
    if (gone) {
        qv_set_err_internal("key input ended: the display is gone");
        running_set(0);
    }
    undo_disarm(&k);
    typed_clear(&k.buf);
    typed_clear(&k.pending);
    recent_forget(&k);
    pf_keys_close();
    pf_keys_filter(nullptr);
    key_memory_free(loop, sizeof(key_loop));
    if (dumpable > 0) prctl(PR_SET_DUMPABLE, dumpable, 0, 0, 0);
}
