#include "library.h"

#include <stdlib.h>

#include "failure.h"
#include "json.h"
#include "quavel.h"

namespace quavel_cli {

namespace {

snippet snippet_at(int index) {
    auto field = [index](const char *name) {
        const char *v = qv_snippet_field(index, name);
        return std::string(v ? v : "");
    };
    return snippet{field("trigger"), field("text"), field("folder"),
                   field("apps"),    field("case"), field("word") == "true"};
}

bool ascii_iequal(const std::string &a, const std::string &b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
        // Unsigned bytes keep UTF-8 bytes above 127 outside both ranges, so only a-z fold: "Kitty"
        // equals "KITTY", but "é" differs from "É".
        unsigned char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x -= 32;
        if (y >= 'a' && y <= 'z') y -= 32;
        if (x != y) return false;
    }
    return true;
}

} // namespace

std::vector<snippet> all_snippets() {
    std::vector<snippet> out;
    int n = qv_snippet_count();
    // A negative count cast to size_t would request a huge reservation.
    out.reserve(n > 0 ? static_cast<size_t>(n) : 0);
    for (int i = 0; i < n; i++)
        out.push_back(snippet_at(i));
    return out;
}

std::optional<snippet> find_snippet(const std::string &trigger) {
    int index = qv_snippet_find(trigger.c_str());
    if (index < 0) return std::nullopt;
    return snippet_at(index);
}

std::string snippet_json(const snippet &s) {
    json_object o;
    o.str("trigger", s.trigger).str("text", s.text).str("folder", s.folder).str("apps", s.apps);
    // Options at their default are left out, as the library writes them.
    if (s.case_mode != "exact") o.str("case", s.case_mode);
    if (s.word) o.boolean("word", true);
    return o.text();
}

std::vector<rule> all_rules() {
    std::string text = library_text(qv_rules_json(), "cannot list the rules");
    json_doc doc = json_doc::parse(text, "the library's rule list");
    std::vector<rule> out;
    yyjson_arr_iter it;
    yyjson_arr_iter_init(doc.root(), &it);
    while (yyjson_val *el = yyjson_arr_iter_next(&it)) {
        // The library leaves the insertion settings out while they are auto.
        rule r{json_get_str(el, "process"), json_get_int(el, "allow") != 0,
               json_get_str(el, "prefix")};
        // Assigned only when present, so that an absent member keeps the struct's "auto".
        if (yyjson_obj_get(el, "inject")) r.inject = json_get_str(el, "inject");
        if (yyjson_obj_get(el, "paste_keys")) r.paste_keys = json_get_str(el, "paste_keys");
        out.push_back(r);
    }
    return out;
}

bool rule_applies(const rule &r, const std::string &app) {
    if (ascii_iequal(r.process, app)) return true;
    return app.size() > 4 && ascii_iequal(app.substr(app.size() - 4), ".exe") &&
           ascii_iequal(r.process, app.substr(0, app.size() - 4));
}

std::string rules_document() {
    std::string text = library_text(qv_rules_json(), "cannot list the rules");
    json_doc doc = json_doc::parse(text, "the library's rule list");
    yyjson_mut_doc *out = yyjson_mut_doc_new(nullptr);
    if (!out) fail("out of memory");
    // The parsed document is immutable; the copy belongs to out and can be edited.
    yyjson_mut_val *list = yyjson_val_mut_copy(out, doc.root());
    yyjson_mut_val *root = yyjson_mut_obj(out);
    if (!list || !root || !yyjson_mut_obj_add_val(out, root, "rules", list)) {
        yyjson_mut_doc_free(out);
        fail("out of memory");
    }
    yyjson_mut_doc_set_root(out, root);
    size_t i, n;
    yyjson_mut_val *r;
    yyjson_mut_arr_foreach(list, i, n, r) {
        yyjson_mut_val *allow = yyjson_mut_obj_get(r, "allow");
        // Numbers become booleans in place, 0 to false and 1 to true; a non-integer "allow" stays
        // as it is.
        if (yyjson_mut_is_int(allow)) yyjson_mut_set_bool(allow, yyjson_mut_get_sint(allow) != 0);
    }
    size_t len = 0;
    char *json = yyjson_mut_write(out, 0, &len);
    // The written text is a separate allocation, so it outlives the document and needs its own
    // free().
    yyjson_mut_doc_free(out);
    if (!json) fail("cannot write JSON (a value is not valid UTF-8)");
    std::string result(json, len);
    free(json);
    return result;
}

std::optional<rule> find_rule(const std::string &process) {
    // The first match wins, and it is returned as a copy because the list dies with the loop.
    for (auto &r : all_rules())
        if (ascii_iequal(r.process, process)) return r;
    return std::nullopt;
}

std::string library_text(const char *result, const std::string &context) {
    if (!result) fail_library(context);
    return result;
}

// The statistics as the command prints them: what is not known (no expansion yet, no application
// named) is null, as everywhere in the command's JSON, where the library writes "".
std::string stats_document(const std::string &stats) {
    json_doc doc = json_doc::parse(stats, "the statistics");
    json_object out;
    yyjson_obj_iter it;
    yyjson_obj_iter_init(doc.root(), &it);
    while (yyjson_val *k = yyjson_obj_iter_next(&it)) {
        yyjson_val *v = yyjson_obj_iter_get_val(k);
        if (yyjson_is_str(v) && yyjson_get_len(v) == 0)
            out.null(yyjson_get_str(k));
        else
            out.value(yyjson_get_str(k), v);
    }
    return out.text();
}

std::vector<std::string> record_members(const char *kind) {
    json_doc doc = json_doc::parse(library_text(qv_record_members(kind), "cannot list the members"),
                                   "the library's member list");
    std::vector<std::string> names;
    yyjson_arr_iter it;
    yyjson_arr_iter_init(doc.root(), &it);
    while (yyjson_val *v = yyjson_arr_iter_next(&it))
        names.push_back(yyjson_get_str(v) ? yyjson_get_str(v) : "");
    return names;
}

} // namespace quavel_cli
