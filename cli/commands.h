// Each commands_*.cpp file adds its subcommands to the application. A subcommand's callback only
// records what to run; main runs it after the whole command line has been parsed, so that parse
// errors and command failures are told apart (exit status 2 and 1).
#pragma once

#include <CLI/CLI.hpp>

#include <functional>

#include "session.h"

namespace quavel_cli {

using action = std::function<int()>;

struct command_context {
    CLI::App &app;
    const global_options &globals;
    action &selected;
};

void add_snippet_commands(command_context &ctx);    // list, show, add, edit, rm
void add_transfer_commands(command_context &ctx);   // import, export
void add_expand_commands(command_context &ctx);     // render, expand, match
void add_rule_commands(command_context &ctx);       // rule, rules
void add_info_commands(command_context &ctx);       // stats, path
void add_worker_commands(command_context &ctx);     // start, status, stop
void add_completion_commands(command_context &ctx); // completion, __complete
void add_setup_commands(command_context &ctx);      // setup gnome, setup kde
void add_config_commands(command_context &ctx);     // config
void add_pick_commands(command_context &ctx);       // pick

// Writes text to standard output and ends it with a line feed unless it has one.
void print_line(const std::string &text);
// As print_line for text that holds snippet bytes or paths: on a terminal, control characters
// other than line feed and tab, and invisible characters that reorder or hide text, are shown
// visibly (an imported snippet or a directory name must not drive the terminal); piped, the bytes
// go out as they are.
void print_user_text(const std::string &text);

} // namespace quavel_cli
