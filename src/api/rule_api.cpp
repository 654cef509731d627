// The application-rule calls: setting, removing and listing the rules.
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
    // Read as anything else, a mistyped "allow" would let expansions through or block silently.
    if (jflag(root) < 0) {
        yyjson_doc_free(doc);
        qv_set_err_internal("rule: allow must be true, false, 0 or 1");
        return 0;
    }
    app_rule rule;
    rule_from_json(&rule, process, root);
    rule_insert ins{};
    int ok = rule_insert_parse(root, &ins);
    yyjson_doc_free(doc);
    if (!ok) return 0;

    int slot = rule_slot(process);
    if (slot < 0) {
        if (E.rule_count >= MAX_RULES) {
            qv_set_err_internal("rule limit reached");
            return 0;
        }
        slot = E.rule_count++;
    }
    rule_copy(&E.rules[slot], &rule);
    EI.rule_ins[slot] = ins;
    return qv_store_write();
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
