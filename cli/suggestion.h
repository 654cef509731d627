// The "did you mean" of mistyped names: commands, options, configuration keys.
#pragma once

#include <string>
#include <vector>

namespace quavel_cli {

// The known names closest to a mistyped one ("'list'", "'start' or 'stats'"), or "" when none is
// close: at most one edit for short names, two for longer ones, or the start of a name.
std::string suggestion(const std::string &typed, const std::vector<std::string> &names);

} // namespace quavel_cli
