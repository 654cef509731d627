// Small owners around yyjson documents: the command parses what the library and the user give it,
// and builds the JSON texts that it hands to the library.
#pragma once

#include <yyjson.h>

#include <string>
#include <string_view>
#include <vector>

namespace quavel_cli {

// A parsed, immutable document. Strict standard JSON: what the library itself accepts.
class json_doc {
public:
    // Parses text; on failure calls fail() with "<what>:LINE:COLUMN: not valid JSON: <reason>",
    // as compilers name a place (lines and columns count from 1, columns in characters).
    static json_doc parse(std::string_view text, const std::string &what);
    json_doc(const json_doc &) = delete;
    json_doc &operator=(const json_doc &) = delete;
    json_doc(json_doc &&o) noexcept : doc_(o.doc_) { o.doc_ = nullptr; }
    ~json_doc() { yyjson_doc_free(doc_); }
    yyjson_val *root() const { return yyjson_doc_get_root(doc_); }

private:
    explicit json_doc(yyjson_doc *d) : doc_(d) {}
    yyjson_doc *doc_;
};

// Builds one flat JSON object member by member; strings are copied in.
class json_object {
public:
    json_object();
    json_object(const json_object &) = delete;
    json_object &operator=(const json_object &) = delete;
    ~json_object();
    json_object &str(const char *key, std::string_view value);
    json_object &boolean(const char *key, bool value);
    json_object &integer(const char *key, int64_t value);
    json_object &null(const char *key);
    json_object &strings(const char *key, const std::vector<std::string> &values);
    // Adds a copy of a parsed value (an object or array from another document).
    json_object &value(const char *key, yyjson_val *v);
    // The minified text; fails when a string is not valid UTF-8 (checked earlier by callers).
    std::string text() const;

private:
    yyjson_mut_doc *doc_;
    yyjson_mut_val *root_;
};

// "LINE:COLUMN" of byte pos of text.
std::string text_position(std::string_view text, size_t pos);

// The minified text of a parsed value.
std::string json_text(yyjson_val *v);

// Member readers that tolerate absence and wrong types.
std::string json_get_str(yyjson_val *obj, const char *key);
int64_t json_get_int(yyjson_val *obj, const char *key);
bool json_get_bool(yyjson_val *obj, const char *key);

} // namespace quavel_cli
