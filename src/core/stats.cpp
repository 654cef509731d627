// The statistics of expansions (counts and the last expansion, qv_stats_json, qv_last_expanded)
// and the dry-run log.
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <yyjson.h>

#include "core/engine.h"
#include "core/platform_calls.h"

namespace {

// Copies text into field (field_size bytes), cut before a whole character; each byte that does not
// begin a UTF-8 character is shown as '?', as the statistics list it as JSON text (a process name
// is any bytes, and a message may cut a command inside a character).
void copy_as_json_text(char *field, size_t field_size, const char *text) {
    char out[QV_ERROR_SIZE > 256 ? QV_ERROR_SIZE : 256];
    size_t cap = field_size < sizeof out ? field_size : sizeof out;
    size_t n = 0;
    for (const char *p = text; *p;) {
        size_t len = utf8_seq_len(p, strnlen(p, 4));
        if (n + (len ? len : 1) > cap - 1) break;
        if (len) {
            memcpy(out + n, p, len);
        } else {
            out[n] = '?';
            len = 1;
        }
        n += len;
        p += len;
    }
    out[n] = '\0';
    field_set(field, field_size, out);
}

} // namespace

void record_expansion(const char *trigger, const char *text, const char *app) {
    QV_LOCKED;
    E.expanded++;
    E.today++;
    if (trigger) FIELD_SET(E.last_trigger, trigger);
    if (app) copy_as_json_text(E.last_app, sizeof E.last_app, app);
    if (text) FIELD_SET(E.last_expanded, text);
}

void record_failure(const char *trigger) {
    char error[QV_ERROR_SIZE];
    snprintf(error, sizeof error, "%s", qv_last_error());
    time_t now = 0;
    now_local(nullptr, &now);
    QV_LOCKED;
    EI.failed++;
    expansion_failure &f = EI.failures[EI.failures_next];
    EI.failures_next = (EI.failures_next + 1) % k_failures_kept;
    f.at = (int64_t)now;
    copy_as_json_text(f.trigger, sizeof f.trigger, trigger ? trigger : "");
    copy_as_json_text(f.error, sizeof f.error, error[0] ? error : "failed for a reason not given");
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

extern "C" QV_API const char *qv_last_expanded(void) {
    QV_LOCKED;
    return qv_tb_internal(E.last_expanded);
}

extern "C" QV_API const char *qv_stats_json(void) {
    yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
    if (!doc) return nullptr;
    // Asked of the backend before the lock: it may call the desktop.
    char typing[256], focus[256];
    pf_describe(typing, sizeof typing, focus, sizeof focus);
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
             yyjson_mut_obj_add_int(doc, root, "snippets", E.snippet_count) &&
             yyjson_mut_obj_add_int(doc, root, "failed", EI.failed);
        // The failures kept, the oldest first.
        yyjson_mut_val *list = ok ? yyjson_mut_obj_add_arr(doc, root, "failures") : nullptr;
        ok = ok && list;
        int kept = EI.failed < k_failures_kept ? (int)EI.failed : k_failures_kept;
        for (int i = 0; ok && i < kept; i++) {
            int at = (EI.failures_next - kept + i + k_failures_kept) % k_failures_kept;
            const expansion_failure &f = EI.failures[at];
            yyjson_mut_val *one = yyjson_mut_arr_add_obj(doc, list);
            ok = one && yyjson_mut_obj_add_int(doc, one, "at", f.at) &&
                 yyjson_mut_obj_add_strcpy(doc, one, "trigger", f.trigger) &&
                 yyjson_mut_obj_add_strcpy(doc, one, "error", f.error);
        }
        // Backends that have something to say of themselves (gnome).
        if (ok && typing[0]) ok = yyjson_mut_obj_add_strcpy(doc, root, "typing", typing);
        if (ok && focus[0]) ok = yyjson_mut_obj_add_strcpy(doc, root, "focus", focus);
        if (!ok) {
            yyjson_mut_doc_free(doc);
            return nullptr;
        }
    }
    return result_json(doc);
}
