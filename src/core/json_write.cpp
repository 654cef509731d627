// The written form of a snippet and a rule, shared by the store and the listings, and the return
// of a built document as result text.
#include <stdlib.h>
#include <string.h>
#include <yyjson.h>

#include "core/engine.h"
#include "core/store_members.h"

bool json_add_snippet(yyjson_mut_doc *doc, yyjson_mut_val *obj, const snippet_rec *r,
                      const snippet_opts *opts) {
    return members_write(doc, obj, k_snippet_members, snippet_ref{r, opts});
}

bool json_add_rule(yyjson_mut_doc *doc, yyjson_mut_val *obj, const app_rule *r,
                   const rule_insert *ins) {
    return members_write(doc, obj, k_rule_members, rule_ref{r, ins});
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
