// Helpers of the management-call tests: table snapshots, filling the tables without the calls
// under test, zero checks behind the NUL, and JSON built by the JSON library (so that any bytes
// can be given as snippet fields).
#pragma once

#include <stdio.h>
#include <string.h>
#include <yyjson.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "support/fixture.h"

struct Row {
    std::string trigger, text, folder, apps;
    bool operator==(const Row &) const = default;
};

inline std::ostream &operator<<(std::ostream &os, const Row &r) {
    return os << "{" << r.trigger << " | " << r.text.substr(0, 40) << " | " << r.folder << " | "
              << r.apps << "}";
}

// The records in use, read straight from E.
inline std::vector<Row> table() {
    std::vector<Row> t;
    for (int i = 0; i < E.snippet_count; i++) {
        const snippet_rec &r = E.snippets[i];
        t.push_back({r.trigger, r.text, r.folder, r.apps});
    }
    return t;
}

inline bool all_zero(const void *p, size_t n) {
    const char *c = (const char *)p;
    return n == 0 || (c[0] == 0 && memcmp(c, c + 1, n - 1) == 0);
}

// True when field holds a NUL and nothing but zeros behind it.
inline bool zero_behind_nul(const char *field, size_t size) {
    const char *nul = (const char *)memchr(field, 0, size);
    return nul && all_zero(nul, size - (size_t)(nul - field));
}

inline ::testing::AssertionResult zeros_behind(const snippet_rec &r) {
    if (!zero_behind_nul(r.trigger, sizeof r.trigger))
        return ::testing::AssertionFailure() << "trigger";
    if (!zero_behind_nul(r.text, sizeof r.text)) return ::testing::AssertionFailure() << "text";
    if (!zero_behind_nul(r.folder, sizeof r.folder))
        return ::testing::AssertionFailure() << "folder";
    if (!zero_behind_nul(r.apps, sizeof r.apps)) return ::testing::AssertionFailure() << "apps";
    return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult table_zeros_behind() {
    for (int i = 0; i < E.snippet_count; i++) {
        auto res = zeros_behind(E.snippets[i]);
        if (!res) return res << " of record " << i;
    }
    for (int i = E.snippet_count; i < MAX_SNIPPETS; i++)
        if (!all_zero(&E.snippets[i], sizeof E.snippets[i]))
            return ::testing::AssertionFailure() << "unused slot " << i << " is not all zero";
    return ::testing::AssertionSuccess();
}

inline std::string trig(int i) {
    char b[16];
    snprintf(b, sizeof b, "t%04d", i);
    return b;
}

// Writes the record at index directly (the calls under test are not involved).
inline void put_at(int index, const Row &r) {
    snippet_rec &s = E.snippets[index];
    FIELD_SET(s.trigger, r.trigger.c_str());
    FIELD_SET(s.text, r.text.c_str());
    FIELD_SET(s.folder, r.folder.c_str());
    FIELD_SET(s.apps, r.apps.c_str());
    qv_snippets_changed();
}

inline void put(const Row &r) {
    put_at(E.snippet_count++, r);
}

// Makes the table hold n records t0000.. after the defaults and the store read.
inline void fill_to(int n) {
    qv_snippet_count();
    for (int i = n; i < E.snippet_count; i++)
        snippet_clear(&E.snippets[i]);
    for (int i = 0; i < n; i++)
        put_at(i, {trig(i), "text " + std::to_string(i), "f", "*"});
    E.snippet_count = n;
}

inline yyjson_mut_val *row_val(yyjson_mut_doc *d, const Row &r) {
    yyjson_mut_val *o = yyjson_mut_obj(d);
    yyjson_mut_obj_add_strncpy(d, o, "trigger", r.trigger.data(), r.trigger.size());
    yyjson_mut_obj_add_strncpy(d, o, "text", r.text.data(), r.text.size());
    yyjson_mut_obj_add_strncpy(d, o, "folder", r.folder.data(), r.folder.size());
    yyjson_mut_obj_add_strncpy(d, o, "apps", r.apps.data(), r.apps.size());
    return o;
}

inline std::string write_doc(yyjson_mut_doc *d) {
    size_t len = 0;
    char *s = yyjson_mut_write(d, 0, &len);
    std::string out = s ? std::string(s, len) : std::string("<write failed>");
    free(s);
    yyjson_mut_doc_free(d);
    return out;
}

inline std::string snippet_obj(const Row &r) {
    yyjson_mut_doc *d = yyjson_mut_doc_new(nullptr);
    yyjson_mut_doc_set_root(d, row_val(d, r));
    return write_doc(d);
}

inline std::string array_of(const std::vector<Row> &rows) {
    yyjson_mut_doc *d = yyjson_mut_doc_new(nullptr);
    yyjson_mut_val *a = yyjson_mut_arr(d);
    for (const Row &r : rows)
        yyjson_mut_arr_append(a, row_val(d, r));
    yyjson_mut_doc_set_root(d, a);
    return write_doc(d);
}

// The "snippets" array of a list document, as text.
inline std::string list_array(const std::string &list) {
    const std::string head = "{\"snippets\":";
    if (list.compare(0, head.size(), head) != 0 || list.back() != '}') return "<not a list>";
    return list.substr(head.size(), list.size() - head.size() - 1);
}

// Parses text as strict JSON; the caller frees the document (nullptr when not valid).
inline yyjson_doc *parse_strict(const std::string &s) {
    return yyjson_read(s.data(), s.size(), 0);
}

// The store file's snippet triggers, in order ("<bad store>" when it cannot be read).
inline std::vector<std::string> store_triggers(const std::string &path = "snippets.json") {
    std::vector<std::string> out;
    yyjson_doc *d = parse_strict(read_file(path));
    yyjson_val *arr = d ? yyjson_obj_get(yyjson_doc_get_root(d), "snippets") : nullptr;
    if (!arr) out.push_back("<bad store>");
    size_t i, n;
    yyjson_val *el;
    yyjson_arr_foreach(arr, i, n, el) out.push_back(yyjson_get_str(yyjson_obj_get(el, "trigger")));
    yyjson_doc_free(d);
    return out;
}
