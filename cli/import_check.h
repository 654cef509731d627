// What an import would not keep as written: members the snippet object does not have and triggers
// given more than once in the same file.
#pragma once

#include <yyjson.h>

#include <string>
#include <vector>

namespace quavel_cli {

// One line per problem, naming the entries (by position from 1, and trigger); empty when the file
// is imported exactly as written. list is the array of snippet objects.
std::vector<std::string> import_problems(yyjson_val *list);

// What a JSON value is, for a message: "a number", "null", "an array", ...
std::string json_kind(yyjson_val *v);

} // namespace quavel_cli
