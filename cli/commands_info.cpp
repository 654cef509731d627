// stats, path.
#include <memory>

#include "commands.h"
#include "failure.h"
#include "instance.h"
#include "json.h"
#include "library.h"
#include "quavel.h"
#include "store_location.h"

namespace quavel_cli {

namespace {

// Answers stats and path. The parser callbacks only store the chosen command in the context's
// selected action, and the store's path is resolved when that action runs. For stats, the figures
// come from a running worker's state when it has one, otherwise from a session opened on the
// store; both sources end as one JSON text, which is then printed as a document or as labelled
// lines.
int cmd_stats(const global_options &g, bool json) {
    const std::string store = resolve_store_path(g.store);
    // Expansions are counted by the process that makes them: ask the running worker first.
    std::string stats;
    instance_probe p = probe_instance(store);
    if (p.running && !p.state_json.empty()) {
        json_doc state = json_doc::parse(p.state_json, "the worker's state file");
        // Only the stats member is kept, so the code below handles the worker's figures and the
        // library's alike.
        stats = json_text(yyjson_obj_get(state.root(), "stats"));
    } else {
        session s(g, store_use::read);
        stats = library_text(qv_stats_json(), "cannot read the statistics");
    }
    if (json) {
        print_line(stats_document(stats));
        return exit_ok;
    }
    json_doc doc = json_doc::parse(stats, "the statistics");
    yyjson_val *r = doc.root();
    print_user_text("expanded:      " + std::to_string(json_get_int(r, "expanded")) +
                    "\ntoday:         " + std::to_string(json_get_int(r, "today")) +
                    "\nlast trigger:  " + json_get_str(r, "last_trigger") +
                    "\nlast app:      " + json_get_str(r, "last_app") +
                    "\nrunning:       " + (json_get_bool(r, "running") ? "yes" : "no") +
                    "\nsnippets:      " + std::to_string(json_get_int(r, "snippets")) +
                    "\nfailed:        " + std::to_string(json_get_int(r, "failed")));
    return exit_ok;
}

} // namespace

void add_info_commands(command_context &ctx) {
    const global_options &g = ctx.globals;
    action &run = ctx.selected;

    // Shared because the parser writes the flag after this function has returned; the closures
    // hold copies of the pointer and read the value when the command runs.
    auto json = std::make_shared<bool>(false);
    auto *stats = ctx.app.add_subcommand(
        "stats", "Expansion statistics (of the running worker when there is one)");
    stats->add_flag("--json", *json, "Print the statistics document");
    stats->callback([&g, &run, json] { run = [&g, json] { return cmd_stats(g, *json); }; });

    auto *path = ctx.app.add_subcommand("path", "Print the store's path");
    path->callback([&g, &run] {
        run = [&g] {
            print_user_text(resolve_store_path(g.store));
            return static_cast<int>(exit_ok);
        };
    });
}

} // namespace quavel_cli
