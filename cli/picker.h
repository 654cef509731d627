// The list a picker command shows (the dmenu protocol: lines on its standard input, the chosen
// line on its standard output), for `quavel pick`, the worker's picker hotkey and {choice:...}.
#pragma once

#include <string>
#include <vector>

#include "library.h"

namespace quavel_cli {

// The picker: the configured command line, else the first list program of this session; "" when
// there is none.
std::string find_picker();
// Gives the library the picker for a template that may show a {choice:...} list (one of its own
// or of a snippet it nests); reads nothing for the others.
void picker_for(const std::string &tmpl);
// Shows lines (each one line, printable) in the configured picker, else the first list program of
// this session, and returns the index of the line chosen; -1 when the user cancelled (the picker
// exited non-zero or printed nothing). Fails when no picker can be had, or it chose a line that is
// not in the list. for_worker: the caller blocks SIGTERM and SIGINT and takes them in its loop;
// one that arrives while the list is shown ends the list (-1), so that a stop never waits for the
// user.
int choose_line(const std::vector<std::string> &lines, bool for_worker = false);
// As choose_line over one line per snippet: the trigger, the folder and the first line of the
// text.
int choose_snippet(const std::vector<snippet> &snippets, bool for_worker = false);

} // namespace quavel_cli
