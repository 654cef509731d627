// Readers for members of parsed JSON objects: the first member with the key decides.
#include <string.h>
#include <yyjson.h>

#include "core/engine.h"

// The cast only satisfies yyjson's signature: with flags 0 the input is not modified. The returned
// document owns its strings, so text may go away first.
yyjson_doc *jparse(const char *text) {
    return yyjson_read_opts((char *)text, strlen(text), 0, nullptr, nullptr);
}

// On success the caller must free *doc, which owns the returned root. On failure *doc is null and
// the error is set, so there is nothing to free.
yyjson_val *jparse_root(const char *text, int want_array, yyjson_doc **doc, const char *parse_msg,
                        const char *shape_msg) {
    *doc = jparse(text);
    if (!*doc) {
        qv_set_err_internal("%s", parse_msg);
        return nullptr;
    }
    yyjson_val *root = yyjson_doc_get_root(*doc);
    if (want_array ? !yyjson_is_arr(root) : !yyjson_is_obj(root)) {
        yyjson_doc_free(*doc);
        *doc = nullptr;
        qv_set_err_internal("%s", shape_msg);
        return nullptr;
    }
    return root;
}

yyjson_val *jget(yyjson_val *object, const char *key) {
    if (!object || !yyjson_is_obj(object)) return nullptr;
    size_t klen = strlen(key);
    yyjson_obj_iter it;
    yyjson_obj_iter_init(object, &it);
    yyjson_val *k;
    while ((k = yyjson_obj_iter_next(&it))) {
        if (yyjson_get_len(k) == klen && memcmp(yyjson_get_str(k), key, klen) == 0)
            return yyjson_obj_iter_get_val(k);
    }
    return nullptr;
}

// Null for a missing member and for one that is not a string. The text belongs to the document and
// ends with it.
const char *jstr(yyjson_val *object, const char *key) {
    yyjson_val *v = jget(object, key);
    return yyjson_is_str(v) ? yyjson_get_str(v) : nullptr;
}

void rule_from_json(app_rule *out, const char *process, yyjson_val *obj) {
    memset(out, 0, sizeof *out);
    FIELD_SET(out->process, process);
    // ASCII letters only, whatever the locale: a multi-byte name must stay valid UTF-8.
    ascii_upper(out->process);
    out->allow = jflag(obj) == 1;
    const char *prefix = jstr(obj, "prefix");
    if (prefix) FIELD_SET(out->prefix, prefix);
}

int flag_parse(yyjson_val *v) {
    if (yyjson_is_true(v)) return 1;
    if (yyjson_is_false(v)) return 0;
    if (yyjson_is_uint(v)) return yyjson_get_uint(v) != 0;
    if (yyjson_is_sint(v)) return yyjson_get_sint(v) != 0;
    if (!yyjson_is_str(v)) return -1;
    const char *s = yyjson_get_str(v);
    while (*s == ' ' || *s == '\t')
        s++;
    if (s[0] == '0' && s[1] == '\0') return 0;
    if (s[0] == '1' && s[1] == '\0') return 1;
    if (ascii_casecmp_eq(s, "true")) return 1;
    if (ascii_casecmp_eq(s, "false")) return 0;
    return -1;
}

int jflag(yyjson_val *object) {
    yyjson_val *v = jget(object, "allow");
    return v ? flag_parse(v) : 1;
}
