#include "import_check.h"

#include <string.h>

#include <algorithm>
#include <map>

#include "library.h"
#include "utf8.h"

namespace quavel_cli {

namespace {

// Entries named in one line at most; the rest are counted.
constexpr size_t k_named = 5;

std::string entry_name(size_t index, yyjson_val *el, const char *key = "trigger") {
    const char *trigger = yyjson_get_str(yyjson_obj_get(el, key));
    std::string name = std::to_string(index);
    if (trigger) name += " ('" + printable(trigger) + "')";
    return name;
}

std::string entries(const std::vector<std::string> &names, const std::string &noun = "snippet") {
    std::string out = noun + (names.size() == 1 ? " " : "s ");
    const size_t shown = std::min(names.size(), k_named);
    for (size_t i = 0; i < shown; i++)
        out += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
    if (names.size() > k_named) out += " and " + std::to_string(names.size() - k_named) + " more";
    return out;
}

} // namespace

std::string json_kind(yyjson_val *v) {
    if (yyjson_is_null(v)) return "null";
    if (yyjson_is_bool(v)) return "a boolean";
    if (yyjson_is_num(v)) return "a number";
    if (yyjson_is_arr(v)) return "an array";
    if (yyjson_is_obj(v)) return "an object";
    // A string is what remains after the other kinds, so a new kind has to be tested above this
    // line.
    return "a string";
}

namespace {

// Problems of one kind are told once, with the entries that have them, in order of first
// appearance; then the keys given more than once.
class problem_list {
public:
    explicit problem_list(std::string noun) : noun_(std::move(noun)) {}
    // A problem is the text before and after the entries it names.
    void note(const std::string &before, const std::string &after, const std::string &entry) {
        auto [it, fresh] = where_.try_emplace({before, after});
        if (fresh) order_.push_back({before, after});
        it->second.push_back(entry);
    }
    void key(const std::string &k, size_t index) {
        auto [pos, fresh] = positions_.try_emplace(k);
        if (fresh) key_order_.push_back(k);
        pos->second.push_back(index);
    }
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        for (const auto &p : order_)
            out.push_back(p.first + entries(where_[p], noun_) + p.second);
        for (const auto &k : key_order_) {
            const auto &at = positions_[k];
            if (at.size() < 2) continue;
            std::string line = "the last of " + std::to_string(at.size()) + " entries for '" +
                               printable(k) + "' wins (" + noun_ + "s ";
            for (size_t i = 0; i < at.size(); i++)
                line += (i == 0 ? "" : i + 1 == at.size() ? " and " : ", ") + std::to_string(at[i]);
            out.push_back(line + ")");
        }
        return out;
    }

private:
    using problem = std::pair<std::string, std::string>;
    std::string noun_;
    std::vector<problem> order_;
    std::map<problem, std::vector<std::string>> where_;
    std::vector<std::string> key_order_;
    std::map<std::string, std::vector<size_t>> positions_;
};

void unknown_members(problem_list &p, yyjson_val *el, const std::string &name,
                     const std::vector<std::string> &known) {
    yyjson_obj_iter members;
    yyjson_obj_iter_init(el, &members);
    while (yyjson_val *key = yyjson_obj_iter_next(&members)) {
        std::string member(yyjson_get_str(key), yyjson_get_len(key));
        if (std::find(known.begin(), known.end(), member) == known.end())
            p.note("unknown member '" + printable(member) + "' in ", ": ignored", name);
    }
}

const char *const k_inject_choices[] = {"type", "paste", "auto"};
const char *const k_paste_keys_choices[] = {"ctrl+v", "ctrl+shift+v", "shift+insert", "auto"};

template <size_t N> bool one_of(yyjson_val *v, const char *const (&choices)[N]) {
    const char *s = yyjson_get_str(v);
    for (const char *c : choices)
        if (s && strcmp(s, c) == 0) return true;
    return false;
}

// The forms of a flag the library reads: true, false, an integer, or the text 0, 1, true or false
// (letter case ignored, after leading blanks).
bool is_flag(yyjson_val *v) {
    if (yyjson_is_bool(v) || yyjson_is_int(v)) return true;
    const char *s = yyjson_get_str(v);
    if (!s) return false;
    s += strspn(s, " \t");
    std::string word(s);
    for (char &c : word)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return word == "0" || word == "1" || word == "true" || word == "false";
}

std::string text_refusal(yyjson_val *v, const char *name, size_t max) {
    if (!v) return "";
    if (!yyjson_is_str(v)) return std::string(name) + " is " + json_kind(v) + ", not text";
    const size_t len = yyjson_get_len(v);
    if (memchr(yyjson_get_str(v), '\0', len)) return std::string(name) + " holds a NUL byte";
    if (len > max) return std::string(name) + " too long (max " + std::to_string(max) + " bytes)";
    return "";
}

} // namespace

std::string rule_key(yyjson_val *el) {
    const char *process = yyjson_get_str(yyjson_obj_get(el, "process"));
    std::string key = process ? process : "";
    for (char &c : key)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return key;
}

std::string rule_refusal(yyjson_val *el) {
    if (!yyjson_is_obj(el)) return "not a JSON object";
    yyjson_val *process = yyjson_obj_get(el, "process");
    if (!process || (yyjson_is_str(process) && yyjson_get_len(process) == 0))
        return "no process name";
    if (std::string why = text_refusal(process, "process", k_process_max); !why.empty()) return why;
    if (std::string why = text_refusal(yyjson_obj_get(el, "prefix"), "prefix", k_prefix_max);
        !why.empty())
        return why;
    yyjson_val *allow = yyjson_obj_get(el, "allow");
    if (allow && !is_flag(allow)) {
        std::string why = "allow is ";
        if (yyjson_is_str(allow))
            why.append("'").append(printable(yyjson_get_str(allow))).append("'");
        else
            why.append(json_kind(allow));
        return why.append(", not true, false, 0 or 1");
    }
    yyjson_val *inject = yyjson_obj_get(el, "inject");
    if (inject && !one_of(inject, k_inject_choices)) return "inject is not type, paste or auto";
    yyjson_val *keys = yyjson_obj_get(el, "paste_keys");
    if (keys && !one_of(keys, k_paste_keys_choices))
        return "paste_keys is not ctrl+v, ctrl+shift+v, shift+insert or auto";
    return "";
}

std::vector<std::string> rule_problems(yyjson_val *rules) {
    problem_list p("rule");
    const std::vector<std::string> known = record_members("rule");
    size_t index = 0;
    yyjson_arr_iter it;
    yyjson_arr_iter_init(rules, &it);
    while (yyjson_val *el = yyjson_arr_iter_next(&it)) {
        index++;
        if (!yyjson_is_obj(el)) continue; // refused whole by rule_refusal
        unknown_members(p, el, entry_name(index, el, "process"), known);
        if (std::string key = rule_key(el); !key.empty()) p.key(key, index);
    }
    return p.lines();
}

std::vector<std::string> import_problems(yyjson_val *list) {
    problem_list p("snippet");
    const std::vector<std::string> known = record_members("snippet");
    size_t index = 0;
    yyjson_arr_iter it;
    yyjson_arr_iter_init(list, &it);
    while (yyjson_val *el = yyjson_arr_iter_next(&it)) {
        index++;
        if (!yyjson_is_obj(el)) continue; // refused whole by the import's own check
        const std::string name = entry_name(index, el);
        unknown_members(p, el, name, known);
        if (!yyjson_obj_get(el, "text")) p.note("no text in ", ": imported empty", name);
        const char *trigger = yyjson_get_str(yyjson_obj_get(el, "trigger"));
        if (trigger) p.key(trigger, index);
    }
    return p.lines();
}

} // namespace quavel_cli
