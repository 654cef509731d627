// The application-rule calls: setting, importing a backup's rules, removing and listing them.
#include <stdio.h>
#include <string.h>
#include <yyjson.h>

#include "core/engine.h"

namespace {

// The rule kept for process, or -1: the name is compared as it is stored (cut to the field at a
// character boundary, ASCII letter case ignored), so that a name sets and removes the same rule.
int rule_slot(const char *process) {
    char name[sizeof E.rules[0].process] = {};
    FIELD_SET(name, process);
    for (int i = 0; i < E.rule_count; i++)
        if (ascii_casecmp_eq(E.rules[i].process, name)) return i;
    return -1;
}

// Whether two process names name one rule once stored (cut to the field, ASCII case ignored).
bool same_name(const char *a, const char *b) {
    char x[sizeof E.rules[0].process] = {}, y[sizeof E.rules[0].process] = {};
    FIELD_SET(x, a);
    FIELD_SET(y, b);
    return ascii_casecmp_eq(x, y);
}

// Reads a rule object for process into a record and its insertion settings: 1, or 0 with the
// message (the process name is checked by the caller).
int rule_parse(const char *process, yyjson_val *root, app_rule *rule, rule_insert *ins) {
    // Read as anything else, a mistyped "allow" would let expansions through or block silently.
    if (jflag(root) < 0) {
        qv_set_err_internal("rule: allow must be true, false, 0 or 1");
        return 0;
    }
    rule_from_json(rule, process, root);
    *ins = rule_insert{};
    return rule_insert_parse(root, ins);
}

// Puts the rule in the slot of its process, or after the others: false when the table is full.
bool rule_place(const char *process, const app_rule *rule, const rule_insert *ins, bool *replaced) {
    int slot = rule_slot(process);
    *replaced = slot >= 0;
    if (slot < 0) {
        if (E.rule_count >= MAX_RULES) return false;
        slot = E.rule_count++;
    }
    rule_copy(&E.rules[slot], rule);
    EI.rule_ins[slot] = *ins;
    return true;
}

} // namespace

extern "C" QV_API int qv_rule_set(const char *process, const char *json) {
    QV_LOCKED;
    engine_prologue();
    if (!process || !process[0]) {
        qv_set_err_internal("rule: null process");
        return 0;
    }
    // A rule holding anything but UTF-8 would make every later save fail.
    if (!utf8_valid(process)) {
        qv_set_err_internal("rule: process name is not valid UTF-8");
        return 0;
    }
    if (!json) json = "{}";
    yyjson_doc *doc;
    yyjson_val *root =
        jparse_root(json, 0, &doc, "rule json parse failed", "rule must be a JSON object");
    if (!root) return 0;
    app_rule rule;
    rule_insert ins;
    int ok = rule_parse(process, root, &rule, &ins);
    yyjson_doc_free(doc);
    if (!ok) return 0;
    bool replaced;
    if (!rule_place(process, &rule, &ins, &replaced)) {
        qv_set_err_internal("rule limit reached");
        return 0;
    }
    return qv_store_write();
}

extern "C" QV_API int qv_rules_import(const char *json, int *replaced) {
    QV_LOCKED;
    engine_prologue();
    if (replaced) *replaced = 0;
    if (!json) {
        qv_set_err_internal("rules import: null json");
        return 0;
    }
    yyjson_doc *doc;
    yyjson_val *root = jparse_root(json, 1, &doc, "rules import: bad json array",
                                   "rules import: expected JSON array");
    if (!root) return 0;
    // Every rule is read before any is set: one that cannot be read changes nothing.
    size_t index = 0, fresh = 0;
    yyjson_arr_iter it;
    yyjson_arr_iter_init(root, &it);
    while (yyjson_val *el = yyjson_arr_iter_next(&it)) {
        index++;
        const char *process = yyjson_is_obj(el) ? jstr(el, "process") : nullptr;
        app_rule rule;
        rule_insert ins;
        if (!process || !process[0] || !rule_parse(process, el, &rule, &ins)) {
            char why[QV_ERROR_SIZE];
            snprintf(why, sizeof why, "%s",
                     process && process[0] ? qv_last_error() : "no process name");
            yyjson_doc_free(doc);
            qv_set_err_internal("rules import: rule %zu: %s", index, why);
            return 0;
        }
        // A process given twice counts once; its last rule is the one kept.
        bool earlier = false;
        yyjson_arr_iter prior;
        yyjson_arr_iter_init(root, &prior);
        for (size_t k = 1; k < index && !earlier; k++) {
            const char *p = jstr(yyjson_arr_iter_next(&prior), "process");
            earlier = p && same_name(p, process);
        }
        if (!earlier && rule_slot(process) < 0) fresh++;
    }
    if (fresh > (size_t)(MAX_RULES - E.rule_count)) {
        yyjson_doc_free(doc);
        qv_set_err_internal("rule limit reached");
        return 0;
    }
    int added = 0, swapped = 0;
    yyjson_arr_iter_init(root, &it);
    while (yyjson_val *el = yyjson_arr_iter_next(&it)) {
        const char *process = jstr(el, "process");
        app_rule rule;
        rule_insert ins;
        rule_parse(process, el, &rule, &ins);
        bool was;
        rule_place(process, &rule, &ins, &was);
        (was ? swapped : added)++;
    }
    yyjson_doc_free(doc);
    if (replaced) *replaced = swapped;
    return qv_store_write() ? added : 0;
}

extern "C" QV_API int qv_rule_remove(const char *process) {
    QV_LOCKED;
    engine_prologue();
    if (!process || !process[0]) {
        qv_set_err_internal("rule: null process");
        return 0;
    }
    int slot = rule_slot(process);
    if (slot < 0) {
        qv_set_err_internal("no such rule: %s", process);
        return 0;
    }
    for (int i = slot; i + 1 < E.rule_count; i++) {
        rule_copy(&E.rules[i], &E.rules[i + 1]);
        EI.rule_ins[i] = EI.rule_ins[i + 1];
    }
    memset(&E.rules[E.rule_count - 1], 0, sizeof E.rules[0]);
    EI.rule_ins[E.rule_count - 1] = rule_insert{};
    E.rule_count--;
    return qv_store_write();
}

extern "C" QV_API const char *qv_rules_json(void) {
    QV_LOCKED;
    engine_prologue();
    yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
    if (!doc) return nullptr;
    yyjson_mut_val *root = yyjson_mut_arr(doc);
    if (root) {
        yyjson_mut_doc_set_root(doc, root);
        for (int i = 0; i < E.rule_count; i++) {
            yyjson_mut_val *o = yyjson_mut_arr_add_obj(doc, root);
            // A rule that cannot be listed whole for lack of memory is left as far as it got.
            if (o) json_add_rule(doc, o, &E.rules[i], &EI.rule_ins[i]);
        }
    }
    return result_json(doc);
}
