// rule, rules.
#include <memory>

#include "commands.h"
#include "failure.h"
#include "json.h"
#include "library.h"
#include "quavel.h"
#include "table.h"
#include "text_input.h"

namespace quavel_cli {

namespace {

// An empty inject or paste_keys means the option was not given, as the parser accepts only the
// listed names for them. An empty prefix is a real value, so prefix_opt is needed to tell --prefix
// "" from no --prefix.
struct rule_opts {
    std::string process, prefix, inject, paste_keys;
    bool allow = false, block = false, remove = false;
    CLI::Option *prefix_opt = nullptr;
};

// Reads the present rule, overlays the options that were given and sends the whole rule back. The
// argument checks come before the session, so a bad command line never opens the store for a
// change.
int cmd_rule(const global_options &g, const rule_opts &o) {
    // Dereferencing prefix_opt gives an Option, which tests true when it appeared on the command
    // line, even with an empty value.
    if (!o.allow && !o.block && !*o.prefix_opt && !o.remove && o.inject.empty() &&
        o.paste_keys.empty())
        usage_fail("rule: give --allow, --block, --prefix, --inject, --paste-keys or --remove");
    if (o.process.empty()) usage_fail("the process name must not be empty");
    check_argument(o.process, k_process_max, "process name");
    if (*o.prefix_opt) check_argument(o.prefix, k_prefix_max, "prefix");

    session s(g, store_use::change);
    // The parser refuses --remove together with the other options, so returning here drops none of
    // them.
    if (o.remove) {
        if (!qv_rule_remove(o.process.c_str())) fail_library();
        return exit_ok;
    }
    // The library replaces a rule whole; keep what this command does not name.
    rule r = find_rule(o.process).value_or(rule{o.process, true, ""});
    // With a stored rule of allow=false and prefix ";", giving only --paste-keys ctrl+v leaves
    // both as they are and changes paste_keys alone. For a process without a rule the starting
    // point is allow=true with an empty prefix. --allow and --block exclude each other, so the
    // order of these two lines does not matter.
    if (o.allow) r.allow = true;
    if (o.block) r.allow = false;
    if (*o.prefix_opt) r.prefix = o.prefix;
    if (!o.inject.empty()) r.inject = o.inject;
    if (!o.paste_keys.empty()) r.paste_keys = o.paste_keys;
    // All four fields are written, changed or not, because a field left out here would not be
    // carried over into the replaced rule.
    json_object json;
    json.boolean("allow", r.allow)
        .str("prefix", r.prefix)
        .str("inject", r.inject)
        .str("paste_keys", r.paste_keys);
    if (!qv_rule_set(o.process.c_str(), json.text().c_str())) fail_library();
    return exit_ok;
}

// The JSON branch comes before the test for an empty list, so a script gets a document even when
// there are no rules. Having no rules is a normal state and ends with exit_ok.
int cmd_rules(const global_options &g, bool json) {
    session s(g, store_use::read);
    if (json) {
        print_line(rules_document());
        return exit_ok;
    }
    auto rules = all_rules();
    if (rules.empty()) {
        note("no rules: snippets expand in every application");
        return exit_ok;
    }
    table t({"PROCESS", "EXPANDS", "PREFIX", "INJECT", "PASTE KEYS"});
    for (const auto &r : rules)
        t.add_row({r.process, r.allow ? "yes" : "no", r.prefix, r.inject, r.paste_keys});
    t.print(output_width());
    return exit_ok;
}

} // namespace

void add_rule_commands(command_context &ctx) {
    const global_options &g = ctx.globals;
    action &run = ctx.selected;

    // ro holds the option values and also a raw pointer to the --prefix option. That option is
    // owned by the CLI::App, so the application object must still exist when the stored action
    // runs.
    auto ro = std::make_shared<rule_opts>();
    auto *rule_cmd = ctx.app.add_subcommand(
        "rule", "Allow or block expansions in an application, require a trigger prefix there, or "
                "choose how expansions reach it");
    rule_cmd->add_option("process", ro->process, "Process name, e.g. firefox (case ignored)")
        ->required()
        ->type_name("PROCESS");
    auto *allow = rule_cmd->add_flag("--allow", ro->allow, "Snippets expand there");
    auto *block = rule_cmd->add_flag("--block", ro->block, "Nothing expands there");
    allow->excludes(block);
    // Removal is made exclusive with every other option of this command, here and below as each
    // one is created; cmd_rule relies on this. A new option that changes a rule needs the same
    // exclusion, and a place in the test for an empty command.
    auto *remove = rule_cmd->add_flag("--remove", ro->remove, "Delete the rule");
    remove->excludes(allow)->excludes(block);
    ro->prefix_opt = rule_cmd->add_option(
        "--prefix", ro->prefix, "Only triggers starting with this expand there (\"\" clears it)");
    remove->excludes(ro->prefix_opt);
    auto *inject = rule_cmd
                       ->add_option("--inject", ro->inject,
                                    "How expansions reach it: type, paste (through the clipboard, "
                                    "given back after) or auto (paste long texts)")
                       ->check(CLI::IsMember({"type", "paste", "auto"}))
                       ->type_name("HOW");
    auto *keys = rule_cmd
                     ->add_option("--paste-keys", ro->paste_keys,
                                  "Keys that paste there: ctrl+v, ctrl+shift+v, shift+insert or "
                                  "auto (Ctrl+Shift+V in terminals, Ctrl+V elsewhere)")
                     ->check(CLI::IsMember({"ctrl+v", "ctrl+shift+v", "shift+insert", "auto"}))
                     ->type_name("KEYS");
    remove->excludes(inject)->excludes(keys);
    rule_cmd->callback([&g, &run, ro] { run = [&g, ro] { return cmd_rule(g, *ro); }; });

    // Shared for the same reason as ro: the parser fills it and the action reads it after this
    // function has returned.
    auto json = std::make_shared<bool>(false);
    auto *rules = ctx.app.add_subcommand("rules", "List the application rules");
    rules->add_flag("--json", *json,
                    "Print {\"rules\":[{\"process\",\"allow\":true|false,\"prefix\"},...]}");
    rules->callback([&g, &run, json] { run = [&g, json] { return cmd_rules(g, *json); }; });
}

} // namespace quavel_cli
