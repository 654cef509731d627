// What a load of the store could not take whole: entries skipped or cut, entries beyond a table's
// capacity, members the engine does not know. The next save would delete them, so the load notes
// them, and the save first keeps the former file aside (as it does for an unusable store).
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <yyjson.h>

#include "core/engine.h"
#include "core/store_members.h"

namespace {

// Appends one item to the summary while it fits, counting those that do not.
void note(load_losses *l, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void note(load_losses *l, const char *fmt, ...) {
    l->count++;
    char item[160];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(item, sizeof item, fmt, ap);
    va_end(ap);
    size_t used = strlen(l->text), len = strlen(item), sep = used ? 2 : 0;
    // Room is kept for the " and N more" that follows a summary that had to stop.
    if (l->untold == 0 && used + sep + len + 16 < l->room) {
        memcpy(l->text + used, ", ", sep);
        memcpy(l->text + used + sep, item, len + 1);
        return;
    }
    l->untold++;
}

// The first member that the table would not keep as it is written, noted; at most one per entry.
template <class Ref>
void note_members(load_losses *l, yyjson_val *obj, const char *what, size_t pos,
                  const member_table<Ref> &t) {
    const char *key = "";
    const char *why = members_loss(obj, t, &key);
    if (!why) return;
    if (why[0])
        note(l, "%s %zu: '%.32s' %s", what, pos, key, why);
    else
        note(l, "%s %zu: member '%.32s'", what, pos, key);
}

} // namespace

void losses_note_root(load_losses *l, yyjson_val *root) {
    bool seen_snippets = false, seen_rules = false;
    yyjson_obj_iter it;
    yyjson_obj_iter_init(root, &it);
    while (yyjson_val *k = yyjson_obj_iter_next(&it)) {
        const char *key = yyjson_get_str(k);
        yyjson_val *v = yyjson_obj_iter_get_val(k);
        bool is_snippets = strcmp(key, "snippets") == 0, is_rules = strcmp(key, "rules") == 0;
        if (!is_snippets && !is_rules) {
            note(l, "member '%.32s'", key);
        } else if (is_snippets ? seen_snippets : seen_rules) {
            note(l, "a second '%s'", key); // the first one is read
        } else if (!yyjson_is_arr(v)) {
            note(l, "'%s' that is not an array", key);
        }
        seen_snippets = seen_snippets || is_snippets;
        seen_rules = seen_rules || is_rules;
    }
}

void losses_note_snippet(load_losses *l, yyjson_val *el, size_t pos, bool taken) {
    if (!taken) {
        const char *trigger = yyjson_is_obj(el) ? jstr(el, "trigger") : nullptr;
        if (trigger && trigger[0])
            note(l, "snippet %zu '%.*s': %s", pos, (int)utf8_cut_len(trigger, strlen(trigger), 24),
                 trigger, qv_last_error());
        else
            note(l, "snippet %zu: %s", pos, qv_last_error());
        return;
    }
    note_members(l, el, "snippet", pos, k_snippet_members);
}

void losses_note_rule(load_losses *l, yyjson_val *el, size_t pos, bool taken) {
    if (!taken) {
        note(l, "rule %zu: %s", pos, yyjson_is_obj(el) ? "no process name" : "not a JSON object");
        return;
    }
    note_members(l, el, "rule", pos, k_rule_members);
}

void losses_note_overflow(load_losses *l, const char *what, size_t extra, int capacity) {
    if (extra) note(l, "%zu %s beyond the %d the table holds", extra, what, capacity);
}
