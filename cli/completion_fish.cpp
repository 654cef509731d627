// The fish script: one `complete` line per command, option and operand, written from the model;
// fish quotes what it inserts by itself.
#include "completion.h"

namespace quavel_cli {

namespace {

// Inside fish's single quotes a backslash escapes a quote or another backslash, so "it's" becomes
// 'it\'s'.
std::string quoted(const std::string &text) {
    std::string out = "'";
    for (char c : text) {
        // Backslashes need it too: one at the end of the text would otherwise escape the closing
        // quote.
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    return out + "'";
}

// The arguments of `complete` that say what follows: an option's value or an operand.
std::string values(const value_kind &kind) {
    // -F turns file names back on for this one place, against the general `complete -c quavel -f`
    // at the end of k_head.
    if (kind == "files") return " -r -F";
    // The single quotes delay the command substitution until a completion is asked for, so the
    // list comes from the store as it is then, not as it was when the script was loaded.
    if (kind == "triggers" || kind == "folders" || kind == "processes")
        return " -x -a '(__quavel_list " + kind + ")'";
    // Cuts the six characters of "words:"; fish splits the rest at blanks, so "words:a b c" offers
    // a, b and c.
    if (kind.rfind("words:", 0) == 0) return " -x -a " + quoted(kind.substr(6));
    return " -x";
}

// fish wants names without their dashes: "--folder" becomes -l folder and "-h" becomes -s h. The
// condition is quoted as one argument, which fish runs at completion time.
std::string option_line(const std::string &condition, const completion_option &o) {
    std::string out = "complete -c quavel -n " + quoted(condition);
    if (!o.name.empty()) out += " -l " + o.name.substr(2);
    if (!o.short_name.empty()) out += " -s " + o.short_name.substr(1);
    // A flag gets no such arguments, so fish doesn't take the next word as its value.
    if (o.takes_value) out += values(o.values);
    return out + " -d " + quoted(o.help) + "\n";
}

// The conditions written below call __quavel_using and __quavel_at. Both read `commandline -opc`,
// which leaves out the word being completed, so operand counts cover only the words before it.
constexpr const char *k_head =
    R"FISH(# fish completion for quavel, written by `quavel completion fish`.

# The store's triggers, folders or process names, from the quavel and the store of the command
# line being completed.
function __quavel_list
    set -l tokens (commandline -opc)
    set -l store
    for i in (seq 2 (count $tokens))
        switch $tokens[$i]
            case --store
                set -l next (math $i + 1)
                set store --store $tokens[$next]
            case '--store=*'
                set store --store (string replace -- --store= '' $tokens[$i])
        end
    end
    command $tokens[1] $store __complete $argv[1] 2>/dev/null
end

# The command word of the line being completed ("" before it), skipping global options and the
# value of --store, so that `quavel --store s.json sh` still completes commands.
function __quavel_command
    set -l tokens (commandline -opc)
    set -e tokens[1]
    while set -q tokens[1]
        switch $tokens[1]
            case --store
                set -e tokens[1]
            case '-*'
            case '*'
                echo $tokens[1]
                return
        end
        set -e tokens[1]
    end
    echo ''
end

function __quavel_using
    test (__quavel_command) = "$argv[1]"
end

# The words after the command word, other than options and the value of --store.
function __quavel_args
    set -l tokens (commandline -opc)
    set -e tokens[1]
    set -l seen 0
    while set -q tokens[1]
        switch $tokens[1]
            case --store
                set -e tokens[1]
            case '-*'
            case '*'
                test $seen = 1; and echo $tokens[1]
                set seen 1
        end
        set -e tokens[1]
    end
end

# Whether the line is at the command $argv[1], at its own command $argv[2] when that is not
# empty, and, with $argv[3], with that many operands after them before the word completed.
function __quavel_at
    __quavel_using $argv[1]; or return 1
    set -l args (__quavel_args)
    set -l skip 0
    if test -n "$argv[2]"
        test "$args[1]" = "$argv[2]"; or return 1
        set skip 1
    end
    if set -q argv[3]
        test (math (count $args) - $skip) -eq $argv[3]; or return 1
    end
end

complete -c quavel -f
)FISH";

} // namespace

std::string fish_completion(const completion_model &m) {
    std::string out = k_head;
    // An empty command word means none has been typed yet. After one, the per-command lines below
    // offer the global options again.
    for (const auto &o : m.globals)
        out += option_line("__quavel_using ''", o);
    for (const auto &c : m.commands)
        out += "complete -c quavel -n \"__quavel_using ''\" -a " + c.name + " -d " +
               quoted(c.help) + "\n";
    for (const completion_command *c : every_command(m)) {
        // "config get": the command and its own command.
        const size_t space = c->name.find(' ');
        // A one-word name gives npos, for which substr(0, space) is the whole name, and '' stands
        // for the missing second word: "config get" yields `__quavel_at config get`, "config"
        // yields `__quavel_at config ''`.
        const std::string at =
            "__quavel_at " + c->name.substr(0, space) + " " +
            (space == std::string::npos ? std::string("''") : c->name.substr(space + 1));
        // A command's own options stop where one of its own commands is named.
        const std::string when = space != std::string::npos ? at
                                 : c->subcommands.empty()   ? "__quavel_using " + c->name
                                                            : at + " 0";
        for (const auto &o : c->options)
            out += option_line(when, o);
        // The 0 asks for no operands yet: at `config set` the words after config number 1, less 1
        // for set, so the key is offered; once the key is typed the result is 1 and the line no
        // longer applies.
        if (c->has_operands && !c->operands.empty())
            out += "complete -c quavel -n " + quoted(c->first_operand_only ? at + " 0" : when) +
                   values(c->operands) + "\n";
    }
    return out;
}

} // namespace quavel_cli
