/*
 * Ranks the known names by edit distance to the typed one and joins the nearest, ties included and
 * in the order given, into a quoted phrase.
 */
#include "suggestion.h"

#include <algorithm>

namespace quavel_cli {

namespace {

// Edits (insertions, deletions, substitutions, swaps of neighbours) from a to b.
size_t edit_distance(const std::string &a, const std::string &b) {
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); i++)
        d[i][0] = i;
    for (size_t j = 0; j <= b.size(); j++)
        d[0][j] = j;
    for (size_t i = 1; i <= a.size(); i++) {
        for (size_t j = 1; j <= b.size(); j++) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1,
                                d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
            // A swap of neighbours costs one: "lsit" is one edit from "list", where substitutions
            // alone would make it two.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

} // namespace

std::string suggestion(const std::string &typed, const std::vector<std::string> &names) {
    const size_t allowed = typed.size() <= 4 ? 1 : 2;
    std::vector<std::string> close;
    size_t best = allowed + 1;
    for (const auto &name : names) {
        size_t dist = edit_distance(typed, name);
        // Two or more typed bytes that begin a name cost one edit at most, so "conf" reaches
        // "configure" despite five insertions.
        if (typed.size() >= 2 && name.rfind(typed, 0) == 0) dist = std::min<size_t>(dist, 1);
        if (dist < best) close.clear(), best = dist;
        // best starts at allowed + 1, so a name at exactly that distance equals it; the second
        // test keeps it out.
        if (dist == best && dist <= allowed) close.push_back(name);
    }
    std::string out;
    for (size_t i = 0; i < close.size(); i++)
        out += (i == 0 ? "" : i + 1 == close.size() ? " or " : ", ") + ("'" + close[i] + "'");
    return out;
}

} // namespace quavel_cli
