#include "json.h"

#include <stdlib.h>

#include "failure.h"

namespace quavel_cli {

std::string text_position(std::string_view text, size_t pos) {
    size_t line = 1, column = 1;
    for (size_t i = 0; i < pos && i < text.size(); i++) {
        if (text[i] == '\n')
            line++, column = 1;
        else if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80)
            column++; // characters, not bytes: what an editor shows
    }
    return std::to_string(line) + ":" + std::to_string(column);
}

json_doc json_doc::parse(std::string_view text, const std::string &what) {
    yyjson_read_err err;
    yyjson_doc *d =
        yyjson_read_opts(const_cast<char *>(text.data()), text.size(), 0, nullptr, &err);
    if (!d) fail(what + ":" + text_position(text, err.pos) + ": not valid JSON: " + err.msg);
    return json_doc(d);
}

json_object::json_object() : doc_(yyjson_mut_doc_new(nullptr)), root_(nullptr) {
    if (!doc_) fail("out of memory");
    root_ = yyjson_mut_obj(doc_);
    // The writer starts from the document's root, so without this call text() would have nothing
    // to write.
    yyjson_mut_doc_set_root(doc_, root_);
}

json_object::~json_object() {
    yyjson_mut_doc_free(doc_);
}

json_object &json_object::str(const char *key, std::string_view value) {
    // The value is copied into the document but the key is not: it must outlive this object, as a
    // string literal does. Adding the same key again appends a second member.
    yyjson_mut_obj_add_strncpy(doc_, root_, key, value.data(), value.size());
    return *this;
}

json_object &json_object::boolean(const char *key, bool value) {
    yyjson_mut_obj_add_bool(doc_, root_, key, value);
    return *this;
}

json_object &json_object::integer(const char *key, int64_t value) {
    yyjson_mut_obj_add_sint(doc_, root_, key, value);
    return *this;
}

json_object &json_object::null(const char *key) {
    yyjson_mut_obj_add_null(doc_, root_, key);
    return *this;
}

json_object &json_object::strings(const char *key, const std::vector<std::string> &values) {
    yyjson_mut_val *arr = yyjson_mut_arr(doc_);
    for (const auto &v : values)
        yyjson_mut_arr_add_strncpy(doc_, arr, v.data(), v.size());
    yyjson_mut_obj_add_val(doc_, root_, key, arr);
    return *this;
}

json_object &json_object::value(const char *key, yyjson_val *v) {
    // A deep copy owned by doc_, so the document of v may be freed afterwards. If there is no
    // copy, the member is left out.
    yyjson_mut_val *copy = yyjson_val_mut_copy(doc_, v);
    if (copy) yyjson_mut_obj_add_val(doc_, root_, key, copy);
    return *this;
}

std::string json_object::text() const {
    size_t len = 0;
    // yyjson allocates the text with malloc when no allocator is given, so it is released with
    // free once copied.
    char *s = yyjson_mut_write(doc_, 0, &len);
    if (!s) fail("cannot write JSON (a value is not valid UTF-8)");
    std::string out(s, len);
    free(s);
    return out;
}

std::string json_text(yyjson_val *v) {
    size_t len = 0;
    char *s = yyjson_val_write(v, 0, &len);
    if (!s) fail("cannot write JSON (a value is not valid UTF-8)");
    std::string out(s, len);
    free(s);
    return out;
}

std::string json_get_str(yyjson_val *obj, const char *key) {
    const char *s = yyjson_get_str(yyjson_obj_get(obj, key));
    // A missing member and an empty string look the same to the caller.
    return s ? s : "";
}

int64_t json_get_int(yyjson_val *obj, const char *key) {
    yyjson_val *v = yyjson_obj_get(obj, key);
    // yyjson keeps non-negative integers as unsigned and negative ones as signed, so both are
    // tested: 5 takes this line and -5 the next. A real number such as 1.5 gives 0.
    if (yyjson_is_uint(v)) return static_cast<int64_t>(yyjson_get_uint(v));
    return yyjson_is_sint(v) ? yyjson_get_sint(v) : 0;
}

bool json_get_bool(yyjson_val *obj, const char *key) {
    // Only a JSON true gives true; a missing member, a number or a string gives false.
    return yyjson_get_bool(yyjson_obj_get(obj, key));
}

} // namespace quavel_cli
