/*
 * Collects what an import would drop or override and words it as one line per problem.
 * import_problems walks the array once, filing unknown members by problem and positions by
 * trigger, and builds the lines only afterwards, when all entries of a problem are known. Each map
 * finds its group while a vector beside it keeps the order of first appearance, which the sorted
 * map would lose.
 */
#include "import_check.h"

#include <algorithm>
#include <map>

#include "utf8.h"

namespace quavel_cli {

namespace {

// Entries named in one line at most; the rest are counted.
constexpr size_t k_named = 5;

// A missing trigger, or one that is not a string, gives a null pointer and leaves just the
// position, as in "3" instead of "3 ('sig')".
std::string entry_name(size_t index, yyjson_val *el) {
    const char *trigger = yyjson_get_str(yyjson_obj_get(el, "trigger"));
    std::string name = std::to_string(index);
    if (trigger) name += " ('" + printable(trigger) + "')";
    return name;
}

// Three names read "snippets 1, 2 and 3". Seven read "snippets 1, 2, 3, 4, 5 and 2 more": the loop
// stops before the last name, so its own " and " is not used.
std::string entries(const std::vector<std::string> &names) {
    std::string out = names.size() == 1 ? "snippet " : "snippets ";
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

std::vector<std::string> import_problems(yyjson_val *list) {
    // Problems of one kind are told once, with the entries that have them, in order of first
    // appearance.
    // A problem is the text before and after the entries it names.
    using problem = std::pair<std::string, std::string>;
    std::vector<problem> order;
    std::map<problem, std::vector<std::string>> where;
    auto note = [&](const std::string &before, const std::string &after, const std::string &entry) {
        // try_emplace leaves an existing list alone and tells whether the problem is new, so order
        // gets each problem once.
        auto [it, fresh] = where.try_emplace({before, after});
        if (fresh) order.push_back({before, after});
        it->second.push_back(entry);
    };
    std::vector<std::string> trigger_order;
    std::map<std::string, std::vector<size_t>> positions;

    size_t index = 0;
    yyjson_arr_iter it;
    yyjson_arr_iter_init(list, &it);
    while (yyjson_val *el = yyjson_arr_iter_next(&it)) {
        // Counted before the check for an object, so that skipped elements still take a number and
        // positions match the file.
        index++;
        if (!yyjson_is_obj(el)) continue; // refused whole by the import's own check
        const std::string name = entry_name(index, el);
        yyjson_obj_iter members;
        yyjson_obj_iter_init(el, &members);
        while (yyjson_val *key = yyjson_obj_iter_next(&members)) {
            // Built with its length, so a name with a zero byte inside is compared whole and not
            // mistaken for its first part.
            std::string member(yyjson_get_str(key), yyjson_get_len(key));
            if (member != "trigger" && member != "text" && member != "folder" && member != "apps")
                note("unknown member '" + printable(member) + "' in ", ": ignored", name);
        }
        const char *trigger = yyjson_get_str(yyjson_obj_get(el, "trigger"));
        if (trigger) {
            auto [pos, fresh] = positions.try_emplace(trigger);
            if (fresh) trigger_order.push_back(trigger);
            // Triggers given once are stored too; whether one repeats is known only after the last
            // entry.
            pos->second.push_back(index);
        }
    }

    std::vector<std::string> out;
    for (const auto &p : order)
        out.push_back(p.first + entries(where[p]) + p.second);
    for (const auto &trigger : trigger_order) {
        const auto &at = positions[trigger];
        if (at.size() < 2) continue;
        std::string line = "the last of " + std::to_string(at.size()) + " entries for '" +
                           printable(trigger) + "' wins (snippets ";
        // All positions are listed here, without the limit of k_named: entries 2, 5 and 9 give
        // "(snippets 2, 5 and 9)".
        for (size_t i = 0; i < at.size(); i++)
            line += (i == 0 ? "" : i + 1 == at.size() ? " and " : ", ") + std::to_string(at[i]);
        out.push_back(line + ")");
    }
    return out;
}

} // namespace quavel_cli
