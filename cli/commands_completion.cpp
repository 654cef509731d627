// completion (the shell scripts) and __complete (the words they offer, read from the store).
#include <memory>
#include <set>

#include "commands.h"
#include "completion.h"
#include "failure.h"
#include "library.h"

namespace quavel_cli {

// Needs an open session, since the words come from the loaded store. An unknown kind gives an
// empty list, as an empty store does.
std::vector<std::string> completion_words(const std::string &kind) {
    std::vector<std::string> out;
    if (kind == "triggers") {
        for (const auto &s : all_snippets())
            out.push_back(s.trigger);
    } else if (kind == "folders") {
        // Snippets share folders, so insert().second lets a name through only the first time:
        // folders a, b, a are offered as a, b, in the order they were met. Snippets without a
        // folder add nothing.
        std::set<std::string> seen;
        for (const auto &s : all_snippets())
            if (!s.folder.empty() && seen.insert(s.folder).second) out.push_back(s.folder);
    } else if (kind == "processes") {
        for (const auto &r : all_rules())
            out.push_back(r.process);
    }
    return out;
}

namespace {

// The option's IsMember check has already limited shell to these three names, so exactly one
// branch prints. The model is built here, when the action runs, and so it sees the subcommands
// that were registered after this one too.
int cmd_completion(const CLI::App &app, const std::string &shell) {
    const completion_model m = completion_model_of(app);
    if (shell == "bash") print_line(bash_completion(m));
    if (shell == "zsh") print_line(zsh_completion(m));
    if (shell == "fish") print_line(fish_completion(m));
    return exit_ok;
}

int cmd_complete(const global_options &g, const std::string &kind) {
    session s(g, store_use::read);
    std::string out;
    // One word a line: a word holding a line break cannot be offered.
    for (const auto &w : completion_words(kind))
        if (w.find_first_of("\r\n") == std::string::npos) out += w + "\n";
    // Written directly because print_line would add a line feed to an empty result, which would
    // read as one empty word.
    fwrite(out.data(), 1, out.size(), stdout);
    return exit_ok;
}

} // namespace

void add_completion_commands(command_context &ctx) {
    const global_options &g = ctx.globals;
    action &run = ctx.selected;
    CLI::App &app = ctx.app;

    // The option writes into *shell during parsing, after this function has returned; the copies
    // of the pointer held by the lambdas keep the string alive until the action has run.
    auto shell = std::make_shared<std::string>();
    auto *completion = ctx.app.add_subcommand(
        "completion", "Print the completion script for bash, zsh or fish (see quavel(1))");
    completion->add_option("shell", *shell, "bash, zsh or fish")
        ->required()
        ->check(CLI::IsMember({"bash", "zsh", "fish"}));
    completion->callback(
        [&app, &run, shell] { run = [&app, shell] { return cmd_completion(app, *shell); }; });

    // Used by the scripts only: not listed in the help.
    auto kind = std::make_shared<std::string>();
    auto *complete = ctx.app.add_subcommand("__complete", "");
    complete->group("");
    complete->add_option("kind", *kind)
        ->required()
        ->check(CLI::IsMember({"triggers", "folders", "processes"}));
    complete->callback([&g, &run, kind] { run = [&g, kind] { return cmd_complete(g, *kind); }; });
}

} // namespace quavel_cli
