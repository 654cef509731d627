// On-demand expansion, the expansion record and the dry-run log, and the statistics.
#include <stdio.h>
#include <string.h>
#include <yyjson.h>

#include "core/engine.h"
#include "core/platform_calls.h"

void record_expansion(const char *trigger, const char *text, const char *app) {
    QV_LOCKED;
    E.expanded++;
    E.today++;
    if (trigger) FIELD_SET(E.last_trigger, trigger);
    if (app) {
        // A process name is any bytes; the statistics list it as JSON text, so each byte that
        // does not begin a UTF-8 character is shown as '?'.
        char name[sizeof E.last_app];
        size_t n = 0;
        for (const char *p = app; *p;) {
            size_t len = utf8_seq_len(p, strnlen(p, 4));
            if (n + (len ? len : 1) > sizeof name - 1) break; // cut before a whole character
            if (len) {
                memcpy(name + n, p, len);
            } else {
                name[n] = '?';
                len = 1;
            }
            n += len;
            p += len;
        }
        name[n] = '\0';
        FIELD_SET(E.last_app, name);
    }
    if (text) FIELD_SET(E.last_expanded, text);
}

void dry_log_append(const char *line) {
    QV_LOCKED;
    const size_t cap = sizeof E.dry_log;
    size_t L = strnlen(E.dry_log, cap);
    size_t N = strlen(line);
    if (L + N + 1 >= cap) {
        // Drop the older half at once, so most appends are a single copy.
        if (L > cap / 2) {
            memmove(E.dry_log, E.dry_log + cap / 2, L - cap / 2);
            L -= cap / 2;
        } else {
            L = 0;
        }
        E.dry_log[L] = '\0';
    }
    size_t take = N < cap - 1 - L ? N : cap - 1 - L;
    memcpy(E.dry_log + L, line, take);
    E.dry_log[L + take] = '\0';
}

void snippet_copy_out(int index, char *trigger, char *tmpl) {
    const snippet_rec *s = &E.snippets[index];
    memcpy(trigger, s->trigger, strnlen(s->trigger, sizeof s->trigger) + 1);
    memcpy(tmpl, s->text, strnlen(s->text, sizeof s->text) + 1);
}

int expand_and_type(const char *trigger, const char *tmpl, const char *app, int watched,
                    bool *untouched) {
    if (untouched) *untouched = false;
    const char *out = render_template(tmpl);
    if (!out) {
        if (untouched) *untouched = true;
        return -1; // out of memory: the message is set
    }
    int dry;
    {
        QV_LOCKED;
        dry = E.dry_run;
    }
    int r = insert_rendered(out, app, dry, watched);
    if (r == INSERT_NOT_PASTED) {
        qv_set_err_internal("paste failed: the clipboard could not be read, or the application "
                            "did not fetch the text");
        if (untouched) *untouched = true;
        return -1;
    }
    if (r == TYPE_FAILED) {
        qv_set_err_internal("SendInput failed");
        return -1;
    }
    // The log line and the count are one step for readers of the statistics.
    QV_LOCKED;
    if (r == TYPE_SKIPPED || dry) {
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
    }
    int r = expand_and_type(trig, tmpl, nullptr, 0);
    // A running worker gives borrowed keys back once typing is idle; without one nobody would.
    if (!running_get()) pf_typing_done();
    return r == 1;
}

extern "C" QV_API const char *qv_last_expanded(void) {
    QV_LOCKED;
    return qv_tb_internal(E.last_expanded);
}

extern "C" QV_API const char *qv_stats_json(void) {
    yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
    if (!doc) return nullptr;
    {
        QV_LOCKED;
        yyjson_mut_val *root = yyjson_mut_obj(doc);
        bool ok = root != nullptr;
        if (ok) yyjson_mut_doc_set_root(doc, root);
        // Strings are copied, so the document is written after the lock is released.
        ok = ok && yyjson_mut_obj_add_int(doc, root, "expanded", E.expanded) &&
             yyjson_mut_obj_add_int(doc, root, "today", E.today) &&
             yyjson_mut_obj_add_strcpy(doc, root, "last_trigger", E.last_trigger) &&
             yyjson_mut_obj_add_strcpy(doc, root, "last_app", E.last_app) &&
             yyjson_mut_obj_add_bool(doc, root, "running", running_get() != 0) &&
             yyjson_mut_obj_add_int(doc, root, "snippets", E.snippet_count);
        if (!ok) {
            yyjson_mut_doc_free(doc);
            return nullptr;
        }
    }
    return result_json(doc);
}
