// The quavel command: git-style subcommands over the library's public interface.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "failure.h"
#include "utf8.h"

#ifndef QUAVEL_VERSION
#define QUAVEL_VERSION "0.0.0"
#endif

namespace quavel_cli {

void print_line(const std::string &text) {
    fwrite(text.data(), 1, text.size(), stdout);
    if (text.empty() || text.back() != '\n') fputc('\n', stdout);
}

namespace {

void print_error(const std::string &message) {
    fprintf(stderr, "quavel: %s\n", printable(message).c_str());
}

int run(int argc, char **argv) {
    CLI::App app{"quavel: snippet expansion from the command line", "quavel"};
    app.set_version_flag("--version", "quavel " QUAVEL_VERSION);
    app.require_subcommand(1);
    app.fallthrough();
    // Subcommand help lists the global options too.
    app.footer("Global option --store PATH may also follow the subcommand. "
               "Exit status: 0 success, 1 failure, 2 usage error.");

    global_options globals;
    app.add_option("--store", globals.store,
                   "Store file (default: $QUAVEL_STORE, else "
                   "$XDG_CONFIG_HOME/quavel/snippets.json)");

    action selected;
    command_context ctx{app, globals, selected};
    add_snippet_commands(ctx);
    add_transfer_commands(ctx);
    add_expand_commands(ctx);
    add_rule_commands(ctx);
    add_info_commands(ctx);
    add_worker_commands(ctx);

    if (argc == 1) {
        fputs(app.help().c_str(), stderr);
        return exit_usage;
    }
    // CLI11 reports a misspelt command as a missing one; name it instead.
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "--store") {
            i++;
            continue;
        }
        if (arg == "--") break;
        if (arg.empty() || arg[0] == '-') continue;
        bool known = false;
        for (const CLI::App *sub : app.get_subcommands([](CLI::App *) { return true; }))
            known = known || sub->get_name() == arg;
        if (!known) usage_fail("unknown command '" + arg + "' (see quavel --help)");
        break;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        print_error(std::string(e.what()) + " (see quavel --help)");
        return exit_usage;
    }
    if (*app.get_option("--store") && globals.store.empty())
        usage_fail("--store: the path must not be empty");
    if (!selected) return exit_usage;
    return selected();
}

} // namespace

} // namespace quavel_cli

int main(int argc, char **argv) {
    int status;
    try {
        status = quavel_cli::run(argc, argv);
    } catch (const quavel_cli::failure &f) {
        quavel_cli::print_error(f.what());
        status = f.status;
    } catch (const std::exception &e) {
        quavel_cli::print_error(e.what());
        status = quavel_cli::exit_failure;
    }
    // Data that never reached its destination (a full disk, a closed pipe) is a failure too.
    if (fflush(stdout) != 0 || ferror(stdout)) {
        if (status == quavel_cli::exit_ok)
            quavel_cli::print_error(std::string("cannot write the output: ") + strerror(errno));
        status = quavel_cli::exit_failure;
    }
    return status;
}
