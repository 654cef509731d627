// The bash script: tables written from the model, then fixed functions that read the word being
// completed without evaluating it and quote what they insert.
#include "completion.h"

namespace quavel_cli {

namespace {

// Joins the names with single blanks, an option's long name before its short one: "--help" with
// "-h", then "--folder", give "--help -h --folder". The script keeps the list in one single-quoted
// string and later expands it unquoted to split it into words, so a name must hold neither a blank
// nor a single quote. No options give an empty string.
std::string option_names(const std::vector<completion_option> &options) {
    std::string out;
    for (const auto &o : options) {
        // The separator depends on what is already in out, not on the position in the loop, so an
        // option that lacks one of its names leaves no stray blank.
        if (!o.name.empty()) out += (out.empty() ? "" : " ") + o.name;
        if (!o.short_name.empty()) out += (out.empty() ? "" : " ") + o.short_name;
    }
    return out;
}

// Free text is "none" in the script, where an empty kind means a flag.
std::string shown(const value_kind &kind) {
    // _quavel tells the two apart through REPLY: on "none" it returns without candidates, while on
    // an empty REPLY it goes on to complete the word as a command, option or operand. Without this
    // mapping, the free text after an option would be completed as if it were an operand.
    return kind.empty() ? "none" : kind;
}

// The case labels "cmd --opt" of options that take a value, with the kind of that value.
std::string value_cases(const completion_model &m) {
    // The labels are matched against "$1 $2" in _quavel_option_value, so command and option must
    // be joined by exactly one blank. Flags get no label and fall through to the default case
    // there.
    std::string out;
    // every_command also yields the commands of a command's own, under their two-word names.
    // _quavel builds cmd in the same form, so a label such as 'config get --opt' matches.
    for (const completion_command *c : every_command(m))
        for (const auto &o : c->options)
            if (o.takes_value && !o.name.empty())
                out += "        '" + c->name + " " + o.name + "') REPLY='" + shown(o.values) +
                       "' ;;\n";
    // The label starts with a blank because cmd is still empty before the command word, and "$1
    // $2" then expands to " --store". After a command the labels from the loop above apply
    // instead, since a command's options include the global ones.
    for (const auto &o : m.globals)
        if (o.takes_value) out += "        ' " + o.name + "') REPLY='" + shown(o.values) + "' ;;\n";
    return out;
}

// The part of the script that doesn't depend on the model. _quavel gets cur, prev, words and cword
// from _init_completion or _quavel_split_line, finds the command and counts its operands, then
// tries an option's value, a command, an option name and an operand, in that order. The helpers
// rely on bash's dynamic scoping: the lookups answer in REPLY and _quavel_operands reads count,
// both locals of _quavel.
constexpr const char *k_functions = R"BASH(
# Reads the word being completed as the shell will read it, without evaluating it (nothing in it
# runs): _quavel_value is its value, _quavel_quote the quote it leaves open ('' for none), and
# _quavel_head the start of the value that readline keeps, since it replaces only the text after
# an open quote or after an unquoted character of COMP_WORDBREAKS (such as : or =).
_quavel_read_word() {
    local w=$1 c q= i at_quote= at_break=
    _quavel_value=
    for ((i = 0; i < ${#w}; i++)); do
        c=${w:i:1}
        if [[ $q == "'" ]]; then
            if [[ $c == "'" ]]; then q=; else _quavel_value+=$c; fi
        elif [[ $q == '"' ]]; then
            if [[ $c == '"' ]]; then
                q=
            elif [[ $c == '\' && ${w:i+1:1} == [\"\\\$\`] ]]; then
                ((i++))
                _quavel_value+=${w:i:1}
            else
                _quavel_value+=$c
            fi
        elif [[ $c == '\' ]]; then
            ((i++))
            _quavel_value+=${w:i:1}
        elif [[ $c == [\"\'] ]]; then
            q=$c
            at_quote=$_quavel_value
        else
            _quavel_value+=$c
            [[ $COMP_WORDBREAKS == *"$c"* ]] && at_break=$_quavel_value
        fi
    done
    _quavel_quote=$q
    if [[ $q ]]; then _quavel_head=$at_quote; else _quavel_head=$at_break; fi
}

# Offers the lines of standard input that start with the word being completed (ignoring letter
# case when $1 is set), each quoted for the place where readline puts it.
_quavel_offer() {
    local nocase=$1 word rest
    _quavel_read_word "$cur"
    while IFS= read -r word; do
        if [[ $nocase ]]; then
            [[ ${word,,} == "${_quavel_value,,}"* ]] || continue
        else
            [[ $word == "$_quavel_value"* ]] || continue
        fi
        rest=${word:${#_quavel_head}}
        case $_quavel_quote in
            "'") rest=${rest//\'/\'\\\'\'} ;;
            '"')
                rest=${rest//\\/\\\\}
                rest=${rest//\"/\\\"}
                rest=${rest//\$/\\\$}
                rest=${rest//\`/\\\`}
                ;;
            *) [[ $rest ]] && printf -v rest %q "$rest" ;;
        esac
        COMPREPLY+=("$rest")
    done
}

# The store's triggers, folders or process names, from the quavel and the store of the command
# line being completed.
_quavel_list() {
    local q=quavel store=() i
    _quavel_read_word "${words[0]}"
    [[ $_quavel_value == */* ]] && q=${_quavel_value/#\~\//$HOME/}
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
            --store)
                _quavel_read_word "${words[i + 1]}"
                store=(--store "${_quavel_value/#\~\//$HOME/}")
                ;;
            --store=*)
                _quavel_read_word "${words[i]#--store=}"
                store=(--store "${_quavel_value/#\~\//$HOME/}")
                ;;
        esac
    done
    command "$q" "${store[@]}" __complete "$1" 2>/dev/null
}

_quavel_complete_kind() {
    case $1 in
        files)
            if declare -F _filedir >/dev/null; then
                _filedir
            else
                local IFS=$'\n'
                COMPREPLY=($(compgen -f -- "$cur"))
            fi
            ;;
        triggers | folders) _quavel_offer "" < <(_quavel_list "$1") ;;
        processes) _quavel_offer 1 < <(_quavel_list "$1") ;;
        words:*) _quavel_offer "" < <(printf '%s\n' ${1#words:}) ;;
    esac
}

# Without bash-completion: the shell words of the line up to the cursor, split at unquoted blanks
# only (COMP_WORDS is also split at : and =), and --opt=value split as bash-completion does.
_quavel_split_line() {
    local line=${COMP_LINE:0:COMP_POINT} c q= i w= started=
    words=()
    for ((i = 0; i < ${#line}; i++)); do
        c=${line:i:1}
        if [[ $q ]]; then
            w+=$c
            if [[ $c == "$q" ]]; then
                q=
            elif [[ $q == '"' && $c == '\' ]]; then
                ((i++))
                w+=${line:i:1}
            fi
        elif [[ $c == '\' ]]; then
            ((i++))
            w+=$c${line:i:1}
            started=1
        elif [[ $c == [\'\"] ]]; then
            q=$c
            w+=$c
            started=1
        elif [[ $c == [[:blank:]] ]]; then
            [[ $started ]] && words+=("$w")
            w= started=
        else
            w+=$c
            started=1
        fi
    done
    words+=("$w")
    cword=$((${#words[@]} - 1))
    cur=${words[cword]}
    prev=${words[cword - 1]}
    if [[ $cur == --?*=* ]]; then
        prev=${cur%%=*}
        cur=${cur#*=}
    fi
}

_quavel() {
    local cur prev words cword split
    if declare -F _init_completion >/dev/null; then
        # : and = stay inside words: triggers such as :sig hold them.
        _init_completion -s -n := || return
    else
        _quavel_split_line
    fi
    COMPREPLY=()

    # The command, with the word naming one of its own commands (config get); how many operands
    # came after it.
    local cmd= operands= i count=0 REPLY
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
            --) [[ $cmd ]] && operands=1 ;;
            --store) ((i++)) ;;
            -*) ;;
            *)
                if [[ ! $cmd ]]; then
                    cmd=${words[i]}
                else
                    _quavel_subcommands "$cmd"
                    if [[ $count == 0 && " $REPLY " == *" ${words[i]} "* ]]; then
                        cmd+=" ${words[i]}"
                    else
                        ((count++))
                    fi
                fi
                ;;
        esac
    done

    if [[ $prev == -* && ! $operands ]]; then
        _quavel_option_value "$cmd" "$prev"
        if [[ $REPLY ]]; then
            [[ $REPLY == none ]] || _quavel_complete_kind "$REPLY"
            return
        fi
    fi
    if [[ ! $cmd ]]; then
        if [[ $cur == -* ]]; then
            _quavel_offer "" < <(printf '%s\n' $_quavel_global_options)
        else
            _quavel_offer "" < <(printf '%s\n' $_quavel_commands)
        fi
        return
    fi
    if [[ $cur == -* && ! $operands ]]; then
        _quavel_options "$cmd"
        _quavel_offer "" < <(printf '%s\n' $REPLY)
        return
    fi
    _quavel_operands "$cmd"
    [[ $REPLY ]] && _quavel_complete_kind "$REPLY"
} &&
    complete -F _quavel quavel

# ex: filetype=sh
)BASH";

} // namespace

// Writes the lookup tables and then appends k_functions, which calls them by name, so a table
// renamed here must be renamed there too. Names and kinds go between single quotes unescaped and
// must not contain one.
std::string bash_completion(const completion_model &m) {
    std::string out = "# bash completion for quavel, written by `quavel completion bash`."
                      "   -*- shell-script -*-\n\n";
    // Holds just the top-level names, offered while the line has no command yet. A command's own
    // commands are completed later, as its operands.
    std::string names;
    for (const auto &c : m.commands)
        names += (names.empty() ? "" : " ") + c.name;
    out += "_quavel_commands='" + names + "'\n";
    out += "_quavel_global_options='" + option_names(m.globals) + "'\n\n";
    out += "# The options of a command.\n_quavel_options() {\n    case $1 in\n";
    // The model already lists the global options among each command's own, so the script has
    // nothing to merge.
    for (const completion_command *c : every_command(m))
        out += "        '" + c->name + "') REPLY='" + option_names(c->options) + "' ;;\n";
    // REPLY is shared by the lookups and may still hold the answer of _quavel_subcommands, so a
    // command without a case must clear it.
    out += "        *) REPLY= ;;\n    esac\n}\n\n";
    // The default has to follow the cases from value_cases: bash takes the first pattern that
    // matches, and * matches everything.
    out += "# What follows an option that takes a value: a kind of value, or none for free text; "
           "empty\n# for a flag.\n"
           "_quavel_option_value() {\n    case \"$1 $2\" in\n" +
           value_cases(m) + "        *) REPLY= ;;\n    esac\n}\n\n";
    out += "# The commands of a command's own.\n_quavel_subcommands() {\n    case $1 in\n";
    // One level is enough: once cmd is "config get", the lookup finds no case for it, REPLY
    // becomes empty and the next word counts as an operand.
    for (const auto &c : m.commands) {
        std::string names;
        for (const auto &s : c.subcommands) {
            if (!names.empty()) names += ' ';
            // Drops the command's name and the blank after it: for "config" the copy starts at
            // index 7, so "config get" gives "get". The stored name must therefore begin with the
            // command's; one shorter than that start would throw std::out_of_range.
            names.append(s.name, c.name.size() + 1);
        }
        // A command with no commands of its own gets no case, so the words after it that aren't
        // options all count as operands.
        if (!names.empty()) out += "        '" + c.name + "') REPLY='" + names + "' ;;\n";
    }
    out += "        *) REPLY= ;;\n    esac\n}\n\n";
    // REPLY is cleared before the case, not in a default branch, because a branch that matches may
    // still assign nothing when its test of count fails.
    out += "# What a command's operands are (count: how many precede the word completed).\n"
           "_quavel_operands() {\n    REPLY=\n    case $1 in\n";
    // Commands without operands, or with free text, get no case and so no candidates. With
    // first_operand_only the branch reads ((count)) || REPLY=...: at count 0 the arithmetic is
    // false and REPLY is set, at count 1 it is true and the assignment is skipped. So `config set`
    // completes its key but not the value after it.
    for (const completion_command *c : every_command(m))
        if (c->has_operands && !c->operands.empty())
            out += "        '" + c->name + "') " + (c->first_operand_only ? "((count)) || " : "") +
                   "REPLY='" + c->operands + "' ;;\n";
    out += "    esac\n}\n";
    return out + k_functions;
}

} // namespace quavel_cli
