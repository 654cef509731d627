// Shell completion: the commands and options as the command-line parser knows them, written out
// as a bash, zsh or fish script, so that the three shells never offer different things.
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

namespace quavel_cli {

// What a value or an operand is, and so what completes it: "" nothing (free text), "triggers",
// "folders", "processes" (the store's, through `quavel __complete KIND`), "files", or
// "words:a b c" (a fixed choice).
using value_kind = std::string;

struct completion_option {
    std::string name;       // the long name, "--folder"
    std::string short_name; // "-h", or ""
    std::string help;
    bool takes_value = false;
    value_kind values;
};

struct completion_command {
    std::string name, help;
    std::vector<completion_option> options; // the command's own, then the global ones
    value_kind operands;                    // what its operands are, if it takes any
    bool has_operands = false;
    bool first_operand_only = false; // later operands are free text (config set KEY VALUE)
    // Commands of its own (config get, setup kde): the word after the command names one; its
    // name here is the two words, "config get". The command's operands are then their names.
    std::vector<completion_command> subcommands;
};

struct completion_model {
    std::vector<completion_option> globals; // before the command
    std::vector<completion_command> commands;
};

// The visible commands of app, with their options; the kinds come from each option's type name
// (TRIGGER, FOLDER, PROCESS, FILE, KEYS, KEY: a key of the configuration file) or its list of
// choices.
completion_model completion_model_of(const CLI::App &app);

// The commands and the commands of their own, in that order, each once.
std::vector<const completion_command *> every_command(const completion_model &m);

std::string bash_completion(const completion_model &m);
std::string zsh_completion(const completion_model &m);
std::string fish_completion(const completion_model &m);

// The words that the kinds "triggers", "folders" and "processes" stand for, one per line.
std::vector<std::string> completion_words(const std::string &kind);

} // namespace quavel_cli
