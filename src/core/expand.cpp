// On-demand expansion, and the step every expansion takes: render, insert, log and count.
#include <stdio.h>
#include <string.h>

#include <string>

#include "core/engine.h"
#include "core/platform_calls.h"
#include "util/key_memory.h"
#include "util/typeable_chars.h"

void snippet_copy_out(int index, char *trigger, char *tmpl) {
    const snippet_rec *s = &E.snippets[index];
    memcpy(trigger, s->trigger, strnlen(s->trigger, sizeof s->trigger) + 1);
    memcpy(tmpl, s->text, strnlen(s->text, sizeof s->text) + 1);
}

int expand_and_type(const char *trigger, const char *tmpl, const char *app, int watched,
                    int dry_run, bool *untouched, expand_form *form) {
    if (untouched) *untouched = false;
    render_extra extra{};
    if (form) extra.case_form = form->case_form;
    const char *out = render_template(tmpl, dry_run, &extra);
    if (form) {
        form->has_cursor = extra.has_cursor;
        form->cursor_back = extra.cursor_back;
        form->chars = out ? typeable_chars(out).size() : 0;
    }
    if (!out) {
        if (untouched) *untouched = true;
        return -1; // out of memory: the message is set
    }
    uint64_t said = err_serial();
    // A host that puts text in whole has the character that ended a word typed with it.
    std::string with_tail;
    if (form && form->tail && form->tail[0]) {
        with_tail = std::string(out) + form->tail;
        if (extra.has_cursor) form->cursor_back += utf8_char_count(form->tail, strlen(form->tail));
        extra.cursor_back = form->cursor_back;
    }
    int r = insert_rendered(with_tail.empty() ? out : with_tail.c_str(), app, dry_run, watched);
    key_memory_wipe(with_tail.data(), with_tail.size()); // a key the user typed
    if (r == INSERT_NOT_PASTED) {
        qv_set_err_internal("paste failed: the clipboard could not be read, or the application "
                            "did not fetch the text");
        if (untouched) *untouched = true;
        return -1;
    }
    if (r == TYPE_FAILED) {
        // A backend that refused the text (too long to type) has said why.
        if (err_serial() == said) qv_set_err_internal("SendInput failed");
        return -1;
    }
    // The caret goes back to where {cursor} stood; an application that has no such key leaves
    // it behind the text.
    if (extra.has_cursor && !(form && form->caret_by_caller) && r != TYPE_SKIPPED && !dry_run)
        pf_press_keys(EDIT_KEY_LEFT, (int)extra.cursor_back, 0);
    // The log line and the count are one step for readers of the statistics.
    QV_LOCKED;
    if (r == TYPE_SKIPPED || dry_run) {
        const size_t size = 65792; // the longest trigger and text with the words around them
        if (char *line = thread_scratch(SCRATCH_LOG_LINE, size)) {
            if (watched)
                snprintf(line, size, "[dry_run] would type for trigger '%s': %s\n", trigger, out);
            else
                snprintf(line, size, "[dry_run] expand '%s': %s\n", trigger, out);
            dry_log_append(line);
        }
    }
    record_expansion(trigger, out, app);
    return 1;
}

extern "C" QV_API int qv_expand(const char *trigger) {
    // The template is copied out under the lock; rendering and typing run without it. So is the
    // trigger (the same bytes as the caller's): the caller's text may lie in this thread's result
    // buffer, which the rendering overwrites.
    char trig[sizeof E.snippets[0].trigger];
    char *tmpl = thread_scratch(SCRATCH_TEMPLATE, sizeof E.snippets[0].text);
    int dry;
    {
        QV_LOCKED;
        engine_prologue();
        if (!trigger || !trigger[0]) {
            qv_set_err_internal("expand: null trigger");
            return 0;
        }
        if (!tmpl) {
            qv_set_err_internal("expand: out of memory");
            return 0;
        }
        int i = qv_snippet_find(trigger);
        if (i < 0) {
            qv_set_err_internal("no such trigger: %s", trigger);
            return 0;
        }
        snippet_copy_out(i, trig, tmpl);
        dry = E.dry_run;
    }
    int r = expand_and_type(trig, tmpl, nullptr, 0, dry);
    // A running worker gives borrowed keys back once typing is idle; without one nobody would.
    if (!running_get()) pf_typing_done();
    return r == 1;
}
