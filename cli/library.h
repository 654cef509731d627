// The library's tables as C++ values, read through the public calls only.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quavel_cli {

struct snippet {
    std::string trigger, text, folder, apps;
    std::string case_mode = "exact"; // or "propagate"
    bool word = false;
};

struct rule {
    std::string process;
    bool allow = true;
    std::string prefix;
    std::string inject = "auto";     // type, paste or auto
    std::string paste_keys = "auto"; // ctrl+v, ctrl+shift+v, shift+insert or auto
};

// Field limits of the library's records (bytes, without the terminating NUL).
inline constexpr size_t k_trigger_max = 255;
inline constexpr size_t k_text_max = 65535;
inline constexpr size_t k_folder_max = 127;
inline constexpr size_t k_apps_max = 511;
inline constexpr size_t k_process_max = 127;
inline constexpr size_t k_prefix_max = 31;

std::vector<snippet> all_snippets();
std::optional<snippet> find_snippet(const std::string &trigger);
// The snippet JSON object the library reads ({"trigger","text","folder","apps"}).
std::string snippet_json(const snippet &s);

std::vector<rule> all_rules();
// The rule list as the command prints it: {"rules":[...]}, each rule's "allow" a JSON boolean;
// members the command does not know are kept as the library wrote them.
std::string rules_document();
// Whether a rule applies to an application, as the library applies it: letter case ignored, the
// whole name or the name without one final ".exe".
bool rule_applies(const rule &r, const std::string &app);
// The rule for a process name, matched as the library matches rule keys (ASCII case ignored).
std::optional<rule> find_rule(const std::string &process);

// The statistics document as the command prints it (stats --json, the worker's state): the
// library's, with null where it writes "" for what is not known (last trigger, last app).
std::string stats_document(const std::string &library_stats);

// The members the store keeps for a record kind ("snippet", "rule"), from the library's own list:
// what an import warns about as not kept is what the library does not know.
std::vector<std::string> record_members(const char *kind);

// A library text result that must not be NULL: copies it, or fails with the library's message.
std::string library_text(const char *result, const std::string &context);

} // namespace quavel_cli
