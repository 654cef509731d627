// Running the quavel command on a case's store, as the end-to-end cases drive it.
#pragma once

#include <string>
#include <vector>

#include "support/child_process.h"

// Runs the command cli with --store store and args, its output appended to store + ".log" (stdout
// into *out instead, when given). With background set it is left running there, and 0 is
// returned once it started; otherwise its exit status. -1 when it could not be started.
int quavel_run(const char *cli, const std::string &store, std::vector<std::string> args,
               child_process *background = nullptr, const std::vector<std::string> &env = {},
               std::string *out = nullptr);
