// What an import would not keep as written: members the snippet object does not have, snippets
// without a text, triggers given more than once in the same file; and the rules of a whole-store
// document that could not be restored as written.
#pragma once

#include <yyjson.h>

#include <string>
#include <vector>

namespace quavel_cli {

// One line per problem, naming the entries (by position from 1, and trigger); empty when the file
// is imported exactly as written. list is the array of snippet objects.
std::vector<std::string> import_problems(yyjson_val *list);

// The same for a document's "rules" array: members a rule does not have, processes given more
// than once.
std::vector<std::string> rule_problems(yyjson_val *rules);

// Why a rule of a document cannot be restored as written ("" when it can): what the rule command
// would refuse (no process name, a value too long or not one of the choices, an "allow" that is
// not a flag).
std::string rule_refusal(yyjson_val *el);

// The process name of a rule element as rules match it (ASCII letters upper-cased), "" for none.
std::string rule_key(yyjson_val *el);

// What a JSON value is, for a message: "a number", "null", "an array", ...
std::string json_kind(yyjson_val *v);

} // namespace quavel_cli
