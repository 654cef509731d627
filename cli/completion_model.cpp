#include "completion.h"

#include "config_file.h"

namespace quavel_cli {

namespace {

// Examples offered for --hotkey: any combination is valid, these are what people pick.
constexpr const char *k_hotkey_examples = "ctrl+alt+e ctrl+shift+space super+space shift+F12";

value_kind kind_of(const CLI::Option &opt) {
    const std::string type = opt.get_type_name();
    // A list of choices reads "TEXT:{a,b,c}".
    size_t open = type.find(":{");
    if (open != std::string::npos && type.back() == '}') {
        std::string words = type.substr(open + 2, type.size() - open - 3);
        for (char &c : words)
            if (c == ',') c = ' ';
        return "words:" + words;
    }
    const std::string base = type.substr(0, type.find(':'));
    if (base == "TRIGGER") return "triggers";
    if (base == "FOLDER") return "folders";
    if (base == "PROCESS") return "processes";
    if (base == "FILE") return "files";
    if (base == "KEYS") return std::string("words:") + k_hotkey_examples;
    if (base == "KEY") {
        std::string keys;
        for (const auto &k : config_keys())
            keys += (keys.empty() ? "" : " ") + std::string(k.name);
        return "words:" + keys;
    }
    return "";
}

completion_option option_of(const CLI::Option &opt) {
    completion_option o;
    // CLI11 keeps names without dashes, so they are put back here. Only the first long and first
    // short name reach the model.
    if (!opt.get_lnames().empty()) o.name = "--" + opt.get_lnames()[0];
    if (!opt.get_snames().empty()) o.short_name = "-" + opt.get_snames()[0];
    o.help = opt.get_description();
    o.takes_value = opt.get_expected_max() != 0;
    if (o.takes_value) o.values = kind_of(opt);
    return o;
}

completion_command command_of(const CLI::App &app, const std::string &name,
                              const std::vector<completion_option> &globals) {
    completion_command c;
    c.name = name;
    c.help = app.get_description();
    for (const CLI::Option *opt : app.get_options()) {
        if (opt->nonpositional()) {
            c.options.push_back(option_of(*opt));
        } else if (!c.has_operands) {
            c.has_operands = true;
            c.operands = kind_of(*opt);
        } else if (kind_of(*opt) != c.operands) {
            c.first_operand_only = true;
        }
    }
    // Global options may follow the command too; --version only stands alone.
    for (const auto &g : globals)
        if (g.name != "--version" && g.name != "--help") c.options.push_back(g);
    return c;
}

} // namespace

std::vector<const completion_command *> every_command(const completion_model &m) {
    std::vector<const completion_command *> out;
    for (const auto &c : m.commands)
        out.push_back(&c);
    for (const auto &c : m.commands)
        for (const auto &s : c.subcommands)
            out.push_back(&s);
    return out;
}

completion_model completion_model_of(const CLI::App &app) {
    completion_model m;
    for (const CLI::Option *opt : app.get_options())
        if (opt->nonpositional()) m.globals.push_back(option_of(*opt));
    for (const CLI::App *sub : app.get_subcommands({})) {
        if (sub->get_group().empty()) continue; // hidden
        completion_command c = command_of(*sub, sub->get_name(), m.globals);
        std::string names;
        for (const CLI::App *inner : sub->get_subcommands({})) {
            if (inner->get_group().empty()) continue;
            c.subcommands.push_back(
                command_of(*inner, c.name + " " + inner->get_name(), m.globals));
            names += (names.empty() ? "" : " ") + inner->get_name();
        }
        if (!names.empty()) {
            // Only the first word after the command names one of its own.
            c.has_operands = true;
            c.first_operand_only = true;
            c.operands = "words:" + names;
        }
        m.commands.push_back(std::move(c));
    }
    return m;
}

} // namespace quavel_cli
