// config: the worker's settings file, listed, read and changed key by key.
#include <memory>

#include "commands.h"
#include "config_file.h"
#include "failure.h"
#include "json.h"

namespace quavel_cli {

namespace {

// One instance serves config and its three subcommands; each command reads just the fields its own
// options fill.
struct config_opts {
    std::string key, value;
    bool json = false;
};

int cmd_config_list(const config_opts &o) {
    config_file cf = config_file::load();
    if (o.json) {
        // Parsed back from the document so that the settings go out as nested JSON, not as one
        // quoted string.
        json_doc values = json_doc::parse(cf.document(), cf.path);
        json_object out;
        out.str("path", cf.path).boolean("exists", cf.exists).value("values", values.root());
        print_line(out.text());
        return exit_ok;
    }
    // Lines follow the order of config_keys(), and a key that is not set gives no line.
    for (const auto &k : config_keys()) {
        const std::string *v = cf.get(k.name);
        if (v) print_user_text(std::string(k.name) + "=" + *v);
    }
    return exit_ok;
}

int cmd_config_get(const config_opts &o) {
    check_config_key(o.key);
    config_file cf = config_file::load();
    const std::string *v = cf.get(o.key);
    // A known key without a value is a failure, not an empty line.
    if (!v) fail(o.key + " is not set in " + cf.path);
    print_user_text(*v);
    return exit_ok;
}

// Key and value are both checked before the file is loaded, so a refused setting leaves it as it
// was.
int cmd_config_set(const config_opts &o) {
    check_config_key(o.key);
    std::string why = config_value_problem(o.key, o.value);
    if (!why.empty()) usage_fail("config set " + o.key + ": " + why);
    config_file cf = config_file::load();
    cf.values[o.key] = o.value;
    cf.save();
    return exit_ok;
}

int cmd_config_unset(const config_opts &o) {
    check_config_key(o.key);
    config_file cf = config_file::load();
    // Removing a key that is not set succeeds and skips the save, so the file is not rewritten.
    if (cf.values.erase(o.key) == 0) return exit_ok;
    cf.save();
    return exit_ok;
}

} // namespace

void add_config_commands(command_context &ctx) {
    action &run = ctx.selected;
    // Held by shared pointer because CLI11 fills it while parsing and the chosen action reads it
    // later, both after this function has returned.
    auto o = std::make_shared<config_opts>();
    std::string keys;
    for (const auto &k : config_keys())
        keys += std::string("\n  ") + k.name + ": " + k.help;
    auto *config = ctx.app.add_subcommand(
        "config", "List or change the worker's settings ($XDG_CONFIG_HOME/quavel/config.json)");
    config->footer("Keys (quavel start reads them; its options override them):" + keys);
    config->add_flag("--json", o->json, "Print {\"path\",\"exists\",\"values\":{KEY:VALUE}}");
    // CLI11 also calls this when get, set or unset was given, after their own callback; without
    // the test, listing would replace the action they chose.
    config->callback([&run, o, config] {
        if (config->get_subcommands().empty()) run = [o] { return cmd_config_list(*o); };
    });

    auto *get = config->add_subcommand("get", "Print the value of KEY");
    get->add_option("key", o->key, "The key")->required()->type_name("KEY");
    get->callback([&run, o] { run = [o] { return cmd_config_get(*o); }; });

    auto *set = config->add_subcommand("set", "Set KEY to VALUE, checked as the option is");
    set->add_option("key", o->key, "The key")->required()->type_name("KEY");
    set->add_option("value", o->value, "The value")->required()->type_name("VALUE");
    set->callback([&run, o] { run = [o] { return cmd_config_set(*o); }; });

    auto *unset = config->add_subcommand("unset", "Remove KEY: the default applies again");
    unset->add_option("key", o->key, "The key")->required()->type_name("KEY");
    unset->callback([&run, o] { run = [o] { return cmd_config_unset(*o); }; });
}

} // namespace quavel_cli
