// The written form of a snippet and a rule, shared by the store and the listings, and the return
// of a built document as result text.
#include <stdlib.h>
#include <string.h>
#include <yyjson.h>

#include "core/engine.h"
#include "core/platform_calls.h"

namespace {

// Values refer to the records' text in place; nothing is copied before writing.
bool add_field(yyjson_mut_doc *doc, yyjson_mut_val *obj, const char *key, const char *field,
               size_t size) {
    return yyjson_mut_obj_add_strn(doc, obj, key, field, strnlen(field, size));
}
#define ADD_FIELD(doc, obj, key, field) add_field((doc), (obj), (key), (field), sizeof(field))

} // namespace

bool json_add_snippet(yyjson_mut_doc *doc, yyjson_mut_val *obj, const snippet_rec *r) {
    return ADD_FIELD(doc, obj, "trigger", r->trigger) && ADD_FIELD(doc, obj, "text", r->text) &&
           ADD_FIELD(doc, obj, "folder", r->folder) && ADD_FIELD(doc, obj, "apps", r->apps);
}

bool json_add_rule(yyjson_mut_doc *doc, yyjson_mut_val *obj, const app_rule *r,
                   const rule_insert *ins) {
    // The insertion settings are written only when not auto: absent reads as auto, and a rule
    // that never had them keeps its written form.
    return ADD_FIELD(doc, obj, "process", r->process) &&
           yyjson_mut_obj_add_int(doc, obj, "allow", r->allow) &&
           ADD_FIELD(doc, obj, "prefix", r->prefix) &&
           (ins->inject == INJECT_AUTO ||
            yyjson_mut_obj_add_str(doc, obj, "inject", inject_name(ins->inject))) &&
           (ins->paste_keys == PASTE_KEYS_DEFAULT ||
            yyjson_mut_obj_add_str(doc, obj, "paste_keys", paste_keys_name(ins->paste_keys)));
}

const char *result_json(yyjson_mut_doc *doc) {
    size_t len = 0;
    char *json = yyjson_mut_write_opts(doc, 0, nullptr, &len, nullptr);
    yyjson_mut_doc_free(doc);
    if (!json) return nullptr;
    const char *res = result_text(json, len);
    free(json);
    return res;
}
