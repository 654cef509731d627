// list, show, add, edit, rm.
#include <unistd.h>

#include <memory>
#include <set>

#include "commands.h"
#include "failure.h"
#include "json.h"
#include "library.h"
#include "quavel.h"
#include "table.h"
#include "text_input.h"

namespace quavel_cli {

namespace {

std::string first_line(const std::string &text) {
    size_t end = text.find_first_of("\r\n");
    if (end == std::string::npos) return text;
    return text.substr(0, end) + " \u2026";
}

void check_trigger(const std::string &trigger) {
    if (trigger.empty()) fail("the trigger must not be empty");
    check_field(trigger, k_trigger_max, "trigger");
}

// The text of add and edit, from an argument, a file, or standard input.
std::string text_from_file(const std::string &path) {
    return strip_final_newline(read_input(path, k_text_max + 2, "text"));
}

struct list_opts {
    std::string folder;
    bool folder_given = false;
    bool json = false;
};

int cmd_list(const global_options &g, const list_opts &o) {
    session s(g, store_use::read);
    if (o.json && !o.folder_given) {
        print_line(library_text(qv_snippets_json(), "cannot list the snippets"));
        return exit_ok;
    }
    std::vector<snippet> shown;
    for (auto &sn : all_snippets())
        if (!o.folder_given || sn.folder == o.folder) shown.push_back(std::move(sn));
    if (o.json) {
        // The same list document, holding only the snippets of that folder.
        std::string out = "{\"snippets\":[";
        for (size_t i = 0; i < shown.size(); i++)
            out += (i ? "," : "") + snippet_json(shown[i]);
        print_line(out + "]}");
        return exit_ok;
    }
    if (shown.empty()) {
        note(o.folder_given ? "no snippets in folder " + o.folder : "no snippets");
        return exit_ok;
    }
    table t({"TRIGGER", "FOLDER", "APPS", "TEXT"});
    for (const auto &sn : shown)
        t.add_row({sn.trigger, sn.folder, sn.apps, first_line(sn.text)});
    t.print(output_width());
    return exit_ok;
}

struct show_opts {
    std::string trigger;
    bool json = false;
};

int cmd_show(const global_options &g, const show_opts &o) {
    session s(g, store_use::read);
    if (o.json) {
        print_line(library_text(qv_snippet_json(o.trigger.c_str()), ""));
        return exit_ok;
    }
    auto sn = find_snippet(o.trigger);
    if (!sn) fail("no such trigger: " + o.trigger);
    print_line("trigger: " + sn->trigger + "\nfolder:  " + sn->folder + "\napps:    " + sn->apps +
               "\n\n" + sn->text);
    return exit_ok;
}

struct add_opts {
    std::string trigger, text, folder, apps, file;
    CLI::Option *text_opt = nullptr, *folder_opt = nullptr, *apps_opt = nullptr,
                *file_opt = nullptr;
};

int cmd_add(const global_options &g, const add_opts &o) {
    std::string text;
    if (*o.text_opt) {
        text = o.text;
    } else if (*o.file_opt) {
        text = text_from_file(o.file);
    } else if (!isatty(STDIN_FILENO)) {
        text = text_from_file("-");
    } else {
        usage_fail("add: give the text as an argument, with --file PATH, or on standard input");
    }
    check_trigger(o.trigger);
    check_field(text, k_text_max, "text");
    json_object snip;
    snip.str("trigger", o.trigger).str("text", text);
    if (*o.folder_opt) {
        check_field(o.folder, k_folder_max, "folder");
        snip.str("folder", o.folder);
    }
    if (*o.apps_opt) {
        check_field(o.apps, k_apps_max, "apps");
        snip.str("apps", o.apps);
    }
    session s(g, store_use::change);
    if (!qv_snippet_add(snip.text().c_str())) fail_library();
    return exit_ok;
}

struct edit_opts {
    std::string trigger, text, file, rename, folder, apps;
    CLI::Option *text_opt = nullptr, *file_opt = nullptr, *rename_opt = nullptr,
                *folder_opt = nullptr, *apps_opt = nullptr;
};

int cmd_edit(const global_options &g, const edit_opts &o) {
    if (!*o.text_opt && !*o.file_opt && !*o.rename_opt && !*o.folder_opt && !*o.apps_opt)
        usage_fail("edit: nothing to change (give --text, --file, --rename, --folder or --apps)");
    std::optional<std::string> text;
    if (*o.text_opt) text = o.text;
    if (*o.file_opt) text = text_from_file(o.file);
    if (text) check_field(*text, k_text_max, "text");
    if (*o.rename_opt) check_trigger(o.rename);
    if (*o.folder_opt) check_field(o.folder, k_folder_max, "folder");
    if (*o.apps_opt) check_field(o.apps, k_apps_max, "apps");

    session s(g, store_use::change);
    auto current = find_snippet(o.trigger);
    if (!current) fail("no such trigger: " + o.trigger);
    // The library replaces the whole record: carry over every field the user did not name.
    snippet next = *current;
    if (text) next.text = *text;
    if (*o.rename_opt) next.trigger = o.rename;
    if (*o.folder_opt) next.folder = o.folder;
    if (*o.apps_opt) next.apps = o.apps;
    if (!qv_snippet_update(o.trigger.c_str(), snippet_json(next).c_str())) fail_library();
    return exit_ok;
}

int cmd_rm(const global_options &g, const std::vector<std::string> &triggers) {
    session s(g, store_use::change);
    // All or nothing: a mistyped trigger among several removes none of them.
    std::set<std::string> seen;
    std::vector<std::string> todo;
    for (const auto &t : triggers) {
        if (qv_snippet_find(t.c_str()) < 0) fail("no such trigger: " + t);
        if (seen.insert(t).second) todo.push_back(t);
    }
    for (const auto &t : todo)
        if (!qv_snippet_delete(t.c_str())) fail_library();
    return exit_ok;
}

} // namespace

void add_snippet_commands(command_context &ctx) {
    const global_options &g = ctx.globals;
    action &run = ctx.selected;

    auto lo = std::make_shared<list_opts>();
    auto *list = ctx.app.add_subcommand("list", "List the snippets");
    list->add_option("--folder", lo->folder, "Only the snippets of this folder");
    list->add_flag("--json", lo->json, "Print the list document {\"snippets\":[...]}");
    list->callback([&g, &run, lo, list] {
        lo->folder_given = list->count("--folder") > 0;
        run = [&g, lo] { return cmd_list(g, *lo); };
    });

    auto so = std::make_shared<show_opts>();
    auto *show = ctx.app.add_subcommand("show", "Show one snippet");
    show->add_option("trigger", so->trigger, "The snippet's trigger")->required();
    show->add_flag("--json", so->json, "Print the snippet object");
    show->callback([&g, &run, so] { run = [&g, so] { return cmd_show(g, *so); }; });

    auto ao = std::make_shared<add_opts>();
    auto *add = ctx.app.add_subcommand(
        "add", "Add a snippet (text from TEXT, --file, or standard input when piped)");
    add->add_option("trigger", ao->trigger, "The abbreviation that is replaced")->required();
    ao->text_opt = add->add_option("text", ao->text, "The template to type");
    ao->file_opt = add->add_option("--file", ao->file, "Read the text from a file (- for stdin)");
    ao->text_opt->excludes(ao->file_opt);
    ao->folder_opt = add->add_option("--folder", ao->folder, "Grouping label");
    ao->apps_opt = add->add_option("--apps", ao->apps,
                                   "Comma-separated application names (default: every one)");
    add->callback([&g, &run, ao] { run = [&g, ao] { return cmd_add(g, *ao); }; });

    auto eo = std::make_shared<edit_opts>();
    auto *edit = ctx.app.add_subcommand("edit", "Change a snippet: only what is named changes");
    edit->add_option("trigger", eo->trigger, "The snippet to change")->required();
    eo->text_opt = edit->add_option("--text", eo->text, "New text");
    eo->file_opt = edit->add_option("--file", eo->file, "New text from a file (- for stdin)");
    eo->text_opt->excludes(eo->file_opt);
    eo->rename_opt = edit->add_option("--rename", eo->rename, "New trigger");
    eo->folder_opt = edit->add_option("--folder", eo->folder, "New folder");
    eo->apps_opt = edit->add_option("--apps", eo->apps, "New application list");
    edit->callback([&g, &run, eo] { run = [&g, eo] { return cmd_edit(g, *eo); }; });

    auto ro = std::make_shared<std::vector<std::string>>();
    auto *rm = ctx.app.add_subcommand("rm", "Remove snippets");
    rm->add_option("trigger", *ro, "Triggers of the snippets to remove")->required();
    rm->callback([&g, &run, ro] { run = [&g, ro] { return cmd_rm(g, *ro); }; });
}

} // namespace quavel_cli
