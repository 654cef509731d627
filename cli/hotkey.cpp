#include "hotkey.h"

#include <algorithm>
#include <set>
#include <vector>

namespace quavel_cli {

namespace {

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string s) {
    for (auto &c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool is_modifier(const std::string &token) {
    static const std::set<std::string> names = {"ctrl",  "control", "shift", "alt",
                                                "super", "meta",    "altgr"};
    return names.count(lower(token)) > 0;
}

// An empty token would pass, so the caller refuses empty parts before it asks.
bool keysym_chars(const std::string &token) {
    return std::all_of(token.begin(), token.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_';
    });
}

// The parts, trimmed, lower-cased and sorted, "control" as "ctrl".
std::vector<std::string> canonical(const std::string &keys) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t plus = keys.find('+', start);
        std::string t = lower(keys.substr(start, plus - start));
        size_t a = t.find_first_not_of(" \t"), b = t.find_last_not_of(" \t");
        t = a == std::string::npos ? "" : t.substr(a, b - a + 1);
        parts.push_back(t == "control" ? "ctrl" : t);
        if (plus == std::string::npos) break;
        start = plus + 1;
    }
    std::sort(parts.begin(), parts.end());
    return parts;
}

} // namespace

bool same_hotkey(const std::string &a, const std::string &b) {
    return !a.empty() && !b.empty() && canonical(a) == canonical(b);
}

std::string hotkey_problem(const std::string &keys) {
    if (keys.empty()) return "the hotkey is empty";
    if (keys.size() > 127) return "the hotkey is too long (max 127 bytes)";
    std::vector<std::string> tokens;
    size_t start = 0;
    for (;;) {
        size_t plus = keys.find('+', start);
        // For the last part plus is npos; the length is then far too large and substr stops at the
        // end of the text.
        tokens.push_back(keys.substr(start, plus - start));
        if (plus == std::string::npos) break;
        start = plus + 1;
    }
    std::set<std::string> seen;
    int keys_named = 0;
    for (std::string t : tokens) {
        // Blanks around a part are allowed, as the backend allows them.
        size_t a = t.find_first_not_of(" \t"), b = t.find_last_not_of(" \t");
        // Also catches a literal plus: "ctrl++" splits into "ctrl" and two empty parts, hence the
        // hint in the message.
        if (a == std::string::npos) return "empty key name in '" + keys + "' (write '+' as 'plus')";
        t = t.substr(a, b - a + 1);
        if (is_modifier(t)) {
            // Compared in lower case, so "Ctrl+ctrl+e" is refused.
            if (!seen.insert(lower(t)).second) return "'" + t + "' is given twice";
            continue;
        }
        if (!keysym_chars(t)) return "'" + t + "' is not a key name";
        // Counts keys as they come: "a+b" fails at "b".
        if (++keys_named > 1) return "'" + keys + "' names more than one key";
    }
    if (keys_named == 0) return "'" + keys + "' names no key, only modifiers";
    return "";
}

} // namespace quavel_cli
