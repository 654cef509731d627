// The zsh script: one _arguments description per command, written from the model; zsh quotes
// what it inserts by itself.
#include "completion.h"

namespace quavel_cli {

namespace {

// Text inside a single-quoted zsh word, where brackets would end an option's description.
std::string quoted(std::string text) {
    std::string out;
    for (char c : text) {
        // A single-quoted word cannot hold a quote, so the word is closed, an escaped quote added
        // and the word opened again: it's becomes it'\''s.
        if (c == '\'')
            out += "'\\''";
        else if (c == '[')
            out += '(';
        else if (c == ']')
            out += ')';
        else
            out += c;
    }
    return out;
}

// Gives the action field of an _arguments spec. The single blank at the end is an action too: zsh
// then knows that a value is due but has no matches to offer.
std::string action(const value_kind &kind) {
    if (kind == "triggers") return "_quavel_list triggers";
    if (kind == "folders") return "_quavel_list folders";
    if (kind == "processes") return "_quavel_list processes";
    if (kind == "files") return "_files";
    if (kind.rfind("words:", 0) == 0) return "(" + kind.substr(6) + ")";
    return " ";
}

std::string option_specs(const std::vector<completion_option> &options) {
    std::string out;
    for (const auto &o : options) {
        // _arguments takes one spec per spelling, so an option with a long and a short name is
        // written twice with the same help.
        for (const std::string &name : {o.name, o.short_name}) {
            if (name.empty()) continue;
            // The "=" after a long name lets the value follow as --name=value or as the next word.
            // A file option --in thus reads '--in=[help]:value:_files', while its short form has
            // no "=".
            out += " \\\n        '" + name + (o.takes_value && name == o.name ? "=" : "") + "[" +
                   quoted(o.help) + "]";
            if (o.takes_value) out += ":value:" + quoted(action(o.values));
            out += "'";
        }
    }
    return out;
}

// The operands' part of a command's _arguments: every operand, or the first alone.
std::string operand_spec(const completion_command &c) {
    if (!c.has_operands) return "";
    return " \\\n        '" + std::string(c.first_operand_only ? "1" : "*") +
           ":operand:" + quoted(action(c.operands)) + "'";
}

// The text stops inside _quavel, which zsh_completion fills and closes. _quavel_line keeps the
// full command line because _arguments later narrows $words to the part after the global options;
// _quavel_list sees this local through zsh's dynamic scoping and finds --store in it.
constexpr const char *k_head = R"ZSH(#compdef quavel
# zsh completion for quavel, written by `quavel completion zsh`.

# The store's triggers, folders or process names, from the quavel and the store of the command
# line being completed.
_quavel_list() {
    # _arguments puts options for compadd in front of the kind.
    local kind=$argv[-1]
    argv[-1]=()
    local -a store found
    local i
    for ((i = 2; i < ${#_quavel_line}; i++)); do
        case $_quavel_line[i] in
            --store) store=(--store "${(Q)_quavel_line[i + 1]}") ;;
            --store=*) store=(--store "${(Q)${_quavel_line[i]#--store=}}") ;;
        esac
    done
    found=("${(@f)$(command ${(Q)_quavel_line[1]} $store __complete $kind 2>/dev/null)}")
    found=(${found:#})
    if [[ $kind == processes ]]; then
        compadd "$@" -M 'm:{a-zA-Z}={A-Za-z}' -a found
    else
        compadd "$@" -a found
    fi
}

_quavel() {
    local curcontext=$curcontext state line ret=1
    local -a _quavel_line
    _quavel_line=("${words[@]}")
)ZSH";

// When zsh autoloads the file, its text runs as the body of _quavel, so the first completion has
// to call the newly defined function. When the file is sourced, it only registers the function.
constexpr const char *k_tail = R"ZSH(
if [[ $funcstack[1] == _quavel ]]; then
    _quavel "$@"
else
    compdef _quavel quavel
fi
)ZSH";

} // namespace

std::string zsh_completion(const completion_model &m) {
    std::string out = k_head;
    out += "    _arguments -C" + option_specs(m.globals) +
           " \\\n        '1:command:->command' '*::argument:->argument' && ret=0\n";
    out += "    case $state in\n    command)\n        local -a commands\n        commands=(";
    for (const auto &c : m.commands)
        out += "\n            '" + c.name + ":" + quoted(c.help) + "'";
    out += "\n        )\n        _describe -t commands 'quavel command' commands && ret=0\n"
           "        ;;\n    argument)\n        case $words[1] in\n";
    for (const auto &c : m.commands) {
        out += "        " + c.name + ")\n";
        if (c.subcommands.empty()) {
            out += "            _arguments" + option_specs(c.options) + operand_spec(c) +
                   " && ret=0\n            ;;\n";
            continue;
        }
        // The word after the command names one of its own, whose words (options too) follow as
        // a command's.
        out += "            _arguments -C" + option_specs(c.options) +
               " \\\n        '(-)1:command:" + quoted(action(c.operands)) +
               "' '(-)*::argument:->sub' && ret=0\n"
               "            [[ $state == sub ]] && case $words[1] in\n";
        for (const auto &s : c.subcommands)
            out += "            " + s.name.substr(c.name.size() + 1) +
                   ")\n                _arguments" + option_specs(s.options) + operand_spec(s) +
                   " && ret=0\n                ;;\n";
        out += "            esac\n            ;;\n";
    }
    out += "        esac\n        ;;\n    esac\n    return ret\n}\n";
    return out + k_tail;
}

} // namespace quavel_cli
