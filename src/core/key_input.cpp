// Expansion as the user types: the worker follows the keys the backend reports in a typed buffer,
// and when the buffer ends in a trigger, erases the trigger and inserts the snippet's text.
//
// The buffer is what the user types, passwords included: it lives on the worker's stack, goes
// nowhere but to the matcher, is wiped after every expansion, reset and stop, and nothing at all
// is buffered while an application whose rule blocks expansion has the focus.
#include <string.h>

#include "core/engine.h"
#include "core/typed_buffer.h"
#include "platform/platform_ops.h"

namespace {

constexpr int k_key_wait_ms = 100; // how often the worker looks at the run flag between keys

// A trigger and its template, copied out of the table so that erasing and typing run unlocked.
struct chosen_snippet {
    char trigger[sizeof E.snippets[0].trigger];
    char tmpl[sizeof E.snippets[0].text];
    size_t trigger_len;
};

// Adds ch to the buffer and looks for the snippet that fires on it: the matcher's choice for the
// application, provided its trigger ends exactly at the character just typed (a trigger matched
// only through trailing whitespace fired, or was passed over, at its own last character).
bool take_char(typed_buffer *b, const char *ch, const char *app, chosen_snippet *out) {
    QV_LOCKED;
    if (app_blocked(app)) {
        typed_clear(b);
        return false;
    }
    typed_append(b, ch);
    int i = watch_choose(b->text, app);
    if (i < 0) return false;
    const snippet_rec *s = &E.snippets[i];
    size_t tlen = strnlen(s->trigger, sizeof s->trigger);
    if (!typed_ends_with(b, s->trigger, tlen)) return false;
    snippet_copy_out(i, out->trigger, out->tmpl);
    out->trigger_len = tlen;
    return true;
}

// Takes the keys the user typed after the trigger that have already reached the application (a
// fast typist, or typing sent in one burst): they stand behind the trigger, so they are erased with
// it and typed again behind the expansion. false when the trigger can no longer be replaced: a
// BackSpace reached into it or the caret moved; after then holds what was typed since.
bool take_typed_after(typed_buffer *after) {
    const platform_ops *ops = platform_active();
    bool replaceable = true;
    key_event ev{};
    while (ops->keys_next(&ev, 0) == 1) {
        if (ev.kind == KEY_EVENT_CHAR && ev.text[0] == '\n') {
            // A terminal has handed the line on: what came before it is out of reach.
            replaceable = false;
            typed_clear(after);
        } else if (ev.kind == KEY_EVENT_CHAR) {
            ev.text[sizeof ev.text - 1] = '\0';
            typed_append(after, ev.text);
        } else if (ev.kind == KEY_EVENT_BACKSPACE && after->len > 0) {
            typed_backspace(after);
        } else {
            replaceable = false;
            typed_clear(after);
        }
    }
    // More than the buffer holds cannot be typed again whole.
    if (utf8_char_count(after->text, after->len) > 64) replaceable = false;
    return replaceable;
}

} // namespace

int replace_typed_trigger(const char *trigger, size_t trigger_len, const char *tmpl,
                          const char *app, const char *after) {
    int dry;
    {
        QV_LOCKED;
        dry = E.dry_run;
    }
    size_t after_len = after ? strlen(after) : 0;
    if (!dry) {
        // One BackSpace per character the trigger (and what followed it) took in the buffer.
        int count = utf8_char_count(trigger, trigger_len) + utf8_char_count(after, after_len);
        int r = platform_active()->erase_chars(count, 0);
        if (r == TYPE_FAILED) {
            qv_set_err_internal("erasing the trigger failed");
            return -1;
        }
        // Not erased (another client holds the keyboard, a modifier stayed down): the trigger
        // stays as typed rather than the text landing beside it or as shortcuts.
        if (r == TYPE_SKIPPED) return 0;
    }
    int r = expand_and_type(trigger, tmpl, app, 1);
    if (!dry && after_len > 0) type_text_utf8(after, 0);
    return r;
}

int key_input_open(void) {
    char err[QV_ERROR_SIZE];
    err[0] = '\0';
    if (platform_active()->keys_open(err, sizeof err)) return 1;
    qv_set_err_internal("key input: %s", err[0] ? err : "not available");
    return 0;
}

void key_input_run(void) {
    const platform_ops *ops = platform_active();
    typed_buffer buf;
    typed_clear(&buf);
    // Too large for comfort on every stack frame of the loop; one per worker.
    static thread_local chosen_snippet chosen;
    char app_name[256];
    while (running_get()) {
        key_event ev{};
        int r = ops->keys_next(&ev, k_key_wait_ms);
        if (r < 0) {
            qv_set_err_internal("key input ended: the display is gone");
            running_set(0);
            break;
        }
        if (r == 0) continue;
        if (ev.kind == KEY_EVENT_BACKSPACE) {
            typed_backspace(&buf);
            continue;
        }
        if (ev.kind != KEY_EVENT_CHAR) {
            typed_clear(&buf);
            continue;
        }
        ev.text[sizeof ev.text - 1] = '\0';
        const char *app = foreground_process_name(app_name, sizeof app_name);
        if (!take_char(&buf, ev.text, app, &chosen)) continue;
        // What the expansion types is not the user's: matching starts afresh behind it, with what
        // the user typed after the trigger.
        typed_clear(&buf);
        bool dry;
        {
            QV_LOCKED;
            dry = E.dry_run != 0;
        }
        if (dry) {
            // Nothing is erased or typed, so the keys that follow are handled as usual.
            replace_typed_trigger(chosen.trigger, chosen.trigger_len, chosen.tmpl, app, nullptr);
        } else {
            // What came before the hold stands behind the trigger; what came while it was being
            // taken too. Keys typed during the hold arrive behind the expansion.
            if (take_typed_after(&buf)) {
                ops->hold_input(1);
                if (take_typed_after(&buf))
                    replace_typed_trigger(chosen.trigger, chosen.trigger_len, chosen.tmpl, app,
                                          buf.text);
                ops->hold_input(0);
            }
        }
        memset(chosen.tmpl, 0, sizeof chosen.tmpl);
    }
    typed_clear(&buf);
    ops->keys_close();
}
