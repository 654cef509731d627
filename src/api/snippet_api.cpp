// Snippet management: add, update, delete, export and import. Each change is made in the table
// and then the whole store is saved; a failed save keeps the change in memory.
#include <string.h>
#include <yyjson.h>

#include "core/engine.h"
#include "core/record_move.h"
#include "core/trigger_index.h"

namespace {

// Parses snippet JSON text and validates its root into a view that lies in the returned document
// (the caller frees it). NULL with the message set.
yyjson_doc *parse_snippet(const char *json, snippet_view *v) {
    // On success the caller owns the document and must keep it until the view has been stored,
    // since the view's slices point into it. On a failed validation it is freed here, and the
    // message is the one snippet_view_parse set.
    yyjson_doc *doc = jparse(json);
    if (!doc) {
        qv_set_err_internal("snippet json parse failed");
        return nullptr;
    }
    if (!snippet_view_parse(yyjson_doc_get_root(doc), v)) {
        yyjson_doc_free(doc);
        return nullptr;
    }
    return doc;
}

// The trigger of a view as a NUL-terminated key for lookups.
struct trigger_key {
    // Holds a trigger of at most 255 bytes plus its NUL; the constructor does no length check of
    // its own. Being a copy, it stays usable in error messages after the document is freed.
    char s[256];
    explicit trigger_key(const snippet_view &v) {
        memcpy(s, v.trigger, v.trigger_len);
        s[v.trigger_len] = '\0';
    }
};

} // namespace

extern "C" QV_API int qv_snippet_add(const char *json) {
    QV_LOCKED;
    engine_prologue();
    if (!json || !json[0]) {
        qv_set_err_internal("add: empty json");
        return 0;
    }
    snippet_view v;
    yyjson_doc *doc = parse_snippet(json, &v);
    if (!doc) return 0;
    trigger_key key(v);
    if (qv_snippet_find(key.s) >= 0) {
        yyjson_doc_free(doc);
        qv_set_err_internal("trigger already exists: %s", key.s);
        return 0;
    }
    if (E.snippet_count >= MAX_SNIPPETS) {
        yyjson_doc_free(doc);
        qv_set_err_internal("snippet limit reached");
        return 0;
    }
    snippet_put(E.snippet_count, &v);
    E.snippet_count++;
    trigger_index_appended(E.snippet_count - 1);
    yyjson_doc_free(doc);
    return qv_store_write();
}

extern "C" QV_API int qv_snippet_update(const char *trigger, const char *json) {
    QV_LOCKED;
    engine_prologue();
    if (!trigger || !trigger[0]) {
        qv_set_err_internal("update: null trigger");
        return 0;
    }
    int idx = qv_snippet_find(trigger);
    if (idx < 0) {
        qv_set_err_internal("no such trigger: %s", trigger);
        return 0;
    }
    if (!json || !json[0]) {
        qv_set_err_internal("update: empty json");
        return 0;
    }
    snippet_view v;
    yyjson_doc *doc = parse_snippet(json, &v);
    if (!doc) return 0;
    trigger_key key(v);
    // Keeping its own trigger needs no second scan of the table.
    if (strcmp(key.s, trigger) != 0 && qv_snippet_find(key.s) >= 0) {
        yyjson_doc_free(doc);
        qv_set_err_internal("trigger already exists: %s", key.s);
        return 0;
    }
    snippet_put(idx, &v);
    trigger_index_rewritten(idx);
    yyjson_doc_free(doc);
    return qv_store_write();
}

extern "C" QV_API int qv_snippet_delete(const char *trigger) {
    QV_LOCKED;
    engine_prologue();
    if (!trigger) {
        qv_set_err_internal("delete: null trigger");
        return 0;
    }
    int idx = qv_snippet_find(trigger);
    if (idx < 0) {
        qv_set_err_internal("no such trigger: %s", trigger);
        return 0;
    }
    // Close the gap record by record, moving only the bytes in use.
    for (int i = idx; i + 1 < E.snippet_count; i++) {
        snippet_move(&E.snippets[i], &E.snippets[i + 1]);
        EI.snip_opts[i] = EI.snip_opts[i + 1];
    }
    snippet_clear(&E.snippets[E.snippet_count - 1]);
    EI.snip_opts[E.snippet_count - 1] = snippet_opts{};
    E.snippet_count--;
    trigger_index_removed(idx);
    return qv_store_write();
}

extern "C" QV_API const char *qv_snippet_json(const char *trigger) {
    QV_LOCKED;
    engine_prologue();
    int idx = qv_snippet_find(trigger);
    if (idx < 0) {
        qv_set_err_internal("no such trigger: %s", trigger ? trigger : "");
        return nullptr;
    }
    yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
    if (!doc) return nullptr;
    yyjson_mut_val *root = yyjson_mut_obj(doc);
    if (!root) {
        yyjson_mut_doc_free(doc);
        return nullptr;
    }
    yyjson_mut_doc_set_root(doc, root);
    if (!json_add_snippet(doc, root, &E.snippets[idx], &EI.snip_opts[idx])) {
        yyjson_mut_doc_free(doc);
        return nullptr;
    }
    return result_json(doc);
}

extern "C" QV_API const char *qv_snippets_json(void) {
    QV_LOCKED;
    engine_prologue();
    yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
    if (!doc) return nullptr;
    yyjson_mut_val *root = yyjson_mut_obj(doc);
    yyjson_mut_val *arr = yyjson_mut_arr(doc);
    bool ok = root && arr && yyjson_mut_obj_add_val(doc, root, "snippets", arr);
    if (ok) yyjson_mut_doc_set_root(doc, root);
    for (int i = 0; ok && i < E.snippet_count; i++) {
        yyjson_mut_val *o = yyjson_mut_arr_add_obj(doc, arr);
        ok = o && json_add_snippet(doc, o, &E.snippets[i], &EI.snip_opts[i]);
    }
    if (!ok) {
        yyjson_mut_doc_free(doc);
        return nullptr;
    }
    return result_json(doc);
}

extern "C" QV_API int qv_snippet_import_ex(const char *json, int *replaced) {
    QV_LOCKED;
    engine_prologue();
    if (replaced) *replaced = 0;
    if (!json || !json[0]) {
        qv_set_err_internal("import: empty json");
        return 0;
    }
    yyjson_doc *doc;
    yyjson_val *root =
        jparse_root(json, 1, &doc, "import: bad json array", "import: expected JSON array");
    if (!root) return 0;
    int added = 0, swapped = 0;
    yyjson_arr_iter it;
    yyjson_arr_iter_init(root, &it);
    yyjson_val *el;
    while ((el = yyjson_arr_iter_next(&it))) {
        snippet_view v;
        if (!snippet_view_parse(el, &v)) continue;
        int idx = trigger_find(v.trigger, v.trigger_len);
        if (idx >= 0) {
            snippet_put(idx, &v);
            trigger_index_rewritten(idx);
            swapped++;
            continue;
        }
        if (E.snippet_count >= MAX_SNIPPETS) break;
        snippet_put(E.snippet_count, &v);
        E.snippet_count++;
        trigger_index_appended(E.snippet_count - 1);
        added++;
    }
    yyjson_doc_free(doc);
    if (replaced) *replaced = swapped;
    return qv_store_write() ? added : 0;
}

extern "C" QV_API int qv_snippet_import(const char *json) {
    return qv_snippet_import_ex(json, nullptr);
}
