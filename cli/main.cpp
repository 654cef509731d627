// The quavel command: git-style subcommands over the library's public interface.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <vector>

#include "commands.h"
#include "failure.h"
#include "suggestion.h"
#include "utf8.h"

#ifndef QUAVEL_VERSION
#define QUAVEL_VERSION "0.0.0"
#endif

namespace quavel_cli {

void print_line(const std::string &text) {
    fwrite(text.data(), 1, text.size(), stdout);
    if (text.empty() || text.back() != '\n') fputc('\n', stdout);
}

void print_user_text(const std::string &text) {
    static const bool terminal = isatty(STDOUT_FILENO);
    print_line(terminal ? terminal_safe(text) : text);
}

namespace {

void print_error(const std::string &message) {
    fprintf(stderr, "quavel: %s\n", printable(message).c_str());
}

// CLI11's "The following arguments were not expected: A B", with the first unknown option named
// and the closest of the command's own suggested.
std::string unexpected_message(const CLI::App &cmd, const std::string &what) {
    const std::string help = " (see quavel " + cmd.get_name() + " --help)";
    size_t colon = what.find(": ");
    std::string first = colon == std::string::npos ? "" : what.substr(colon + 2);
    first = first.substr(0, first.find(' '));
    if (first.size() < 2 || first[0] != '-') return what + help;
    std::vector<std::string> names;
    for (const CLI::Option *opt : cmd.get_options())
        for (const std::string &n : opt->get_lnames())
            names.push_back("--" + n);
    names.push_back("--store");
    const std::string typed = first.substr(0, first.find('='));
    std::string hint = suggestion(typed, names);
    return "unknown option '" + typed + "' for " + cmd.get_name() +
           (hint.empty() ? "" : "; did you mean " + hint + "?") + help;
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
                   "$XDG_CONFIG_HOME/quavel/snippets.json)")
        ->type_name("FILE");

    action selected;
    command_context ctx{app, globals, selected};
    add_snippet_commands(ctx);
    add_transfer_commands(ctx);
    add_expand_commands(ctx);
    add_rule_commands(ctx);
    add_info_commands(ctx);
    add_worker_commands(ctx);
    add_completion_commands(ctx);
    add_setup_commands(ctx);
    add_config_commands(ctx);
    add_pick_commands(ctx);

    if (argc == 1) {
        fputs(app.help().c_str(), stderr);
        return exit_usage;
    }
    // CLI11 reports a misspelt command, or an unknown option before it, as a missing command;
    // name what is wrong instead.
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "--store") {
            i++;
            continue;
        }
        if (arg == "--") break;
        if (arg.rfind("--store=", 0) == 0 || arg == "--help" || arg == "-h" || arg == "--version")
            continue;
        if (!arg.empty() && arg[0] == '-')
            usage_fail("unknown option '" + arg + "' (see quavel --help)");
        std::vector<std::string> names; // those that --help lists
        bool known = false;
        for (const CLI::App *sub : app.get_subcommands([](CLI::App *) { return true; })) {
            known = known || sub->get_name() == arg;
            if (!sub->get_group().empty()) names.push_back(sub->get_name());
        }
        if (known) break;
        std::string hint = suggestion(arg, names);
        usage_fail("unknown command '" + arg + "'" +
                   (hint.empty() ? "" : "; did you mean " + hint + "?") + " (see quavel --help)");
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion &e) {
        return app.exit(e);
    } catch (const CLI::ExtrasError &e) {
        const std::vector<CLI::App *> used = app.get_subcommands();
        if (used.empty()) {
            print_error(std::string(e.what()) + " (see quavel --help)");
            return exit_usage;
        }
        usage_fail(unexpected_message(*used.front(), e.what()));
    } catch (const CLI::ParseError &e) {
        const std::vector<CLI::App *> used = app.get_subcommands();
        const std::string help =
            used.empty() ? "quavel --help" : "quavel " + used.front()->get_name() + " --help";
        print_error(std::string(e.what()) + " (see " + help + ")");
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
    // A descriptor 0-2 that the caller closed would be handed to the next file opened (a pid file
    // on descriptor 2 would then receive every message): fill the gaps before opening anything.
    for (int fd = 0; fd < 3; fd++)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF && open("/dev/null", O_RDWR) < 0) return 1;
    // A file size limit then makes write() fail with EFBIG, reported with its reason, instead of
    // killing the command in the middle of a save.
    signal(SIGXFSZ, SIG_IGN);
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
