// list, show, add, edit, rm.
#include <unistd.h>

#include <map>
#include <memory>
#include <optional>
#include <set>

#include "commands.h"
#include "editor.h"
#include "failure.h"
#include "json.h"
#include "library.h"
#include "quavel.h"
#include "table.h"
#include "text_input.h"
#include "utf8.h"

namespace quavel_cli {

namespace {

// Implements the commands that list, search, show, add, edit, move and remove snippets. Parsing
// fills an options object kept alive by a shared pointer, and the subcommand's callback stores a
// closure that later runs the matching function. Each function opens a session for reading or for
// change before it asks the library about snippets, and add and edit read and check their input
// before that. Changes go to the library as JSON records, or as triggers for removal. Listing and
// searching share one function, which differs only in its filter and output form.
std::string first_line(const std::string &text) {
    size_t end = text.find_first_of("\r\n");
    if (end == std::string::npos) return text;
    return text.substr(0, end) + " \u2026";
}

// Applied to triggers about to be saved, by add and by edit --rename; a trigger that only looks up
// an existing snippet does not pass through here.
void check_trigger(const std::string &trigger) {
    if (trigger.empty()) usage_fail("the trigger must not be empty");
    check_argument(trigger, k_trigger_max, "trigger");
}

// The text of add and edit, from a file or standard input. An empty one is refused unless asked
// for: an empty pipe or file (a failed command upstream, </dev/null) is a mistake far more often
// than a wish for a snippet that types nothing.
std::string text_from_file(const std::string &path, bool allow_empty) {
    // The two extra bytes leave room for a final line ending, so a text of exactly k_text_max
    // bytes that ends in one still fits; the callers hold the stripped text to k_text_max.
    std::string text = strip_final_newline(read_input(path, k_text_max + 2, "text"));
    // Tested after the final newline is gone, so input holding nothing but a newline counts as
    // empty too.
    if (text.empty() && !allow_empty)
        fail("the text from " + (path == "-" ? std::string("standard input") : path) +
             " is empty; give --allow-empty to save an empty text");
    return text;
}

// Used by both list and search: list fills the folder fields, search fills the search text.
struct list_opts {
    std::string folder;
    // Tells --folder with an empty name, which selects the snippets without a folder, from no
    // --folder at all.
    bool folder_given = false;
    bool json = false;
    bool plain = false;
    std::optional<std::string> search; // search: only the snippets that contain it
};

// Whether the snippet's trigger, folder or text holds the words searched for, letter case
// ignored.
bool contains_folded(const snippet &sn, const std::u32string &what) {
    // Only the fields are folded here, so the caller must pass words already folded. Each field is
    // searched by itself, so a match cannot run from one into the next; an empty search text
    // matches every snippet.
    for (const std::string *field : {&sn.trigger, &sn.folder, &sn.text})
        if (case_folded(*field).find(what) != std::u32string::npos) return true;
    return false;
}

// A --plain field: backslashes doubled, then control characters escaped as everywhere else, so a
// script can split on tabs and line feeds and still recover every value.
std::string plain_field(const std::string &value) {
    // Doubling comes before escaping, otherwise the backslashes of the escapes would be doubled as
    // well. C:\tmp becomes C:\\tmp, so its \t cannot be taken for an escaped tab.
    std::string doubled;
    doubled.reserve(value.size());
    for (char c : value) {
        doubled += c;
        if (c == '\\') doubled += c;
    }
    return controls_escaped(doubled);
}

int cmd_list(const global_options &g, const list_opts &o) {
    session s(g, store_use::read);
    // With no filter the library's own document is printed as it stands; a filtered one has to be
    // put together below.
    if (o.json && !o.folder_given && !o.search) {
        print_line(library_text(qv_snippets_json(), "cannot list the snippets"));
        return exit_ok;
    }
    // Folded once for the whole list. When nothing is searched for it stays empty and is not
    // looked at, since the filter tests o.search first.
    const std::u32string searched = o.search ? case_folded(*o.search) : std::u32string();
    std::vector<snippet> shown;
    // Folder names must match exactly, letter case included, while the search ignores case.
    // Snippets that pass are moved out of the list, not copied.
    for (auto &sn : all_snippets())
        if ((!o.folder_given || sn.folder == o.folder) &&
            (!o.search || contains_folded(sn, searched)))
            shown.push_back(std::move(sn));
    if (o.json) {
        // The same list document, holding only the snippets of that folder.
        std::string out = "{\"snippets\":[";
        // The comma goes before each snippet but the first, so no match at all still gives a valid
        // document with an empty array.
        for (size_t i = 0; i < shown.size(); i++)
            out += (i ? "," : "") + snippet_json(shown[i]);
        print_line(out + "]}");
        return exit_ok;
    }
    // Comes before the test for an empty result: a script then reads no lines at all and gets no
    // note.
    if (o.plain) {
        std::string out;
        for (const auto &sn : shown)
            out += plain_field(sn.trigger) + '\t' + plain_field(sn.folder) + '\t' +
                   plain_field(sn.apps) + '\t' + plain_field(sn.text) + '\n';
        fwrite(out.data(), 1, out.size(), stdout);
        return exit_ok;
    }
    // An empty result is not an error: the command says what it looked for and still exits with
    // success.
    if (shown.empty()) {
        note(o.search         ? "no snippets contain " + printable(*o.search)
             : o.folder_given ? "no snippets in folder " + o.folder
                              : "no snippets");
        return exit_ok;
    }
    table t({"TRIGGER", "FOLDER", "APPS", "TEXT"});
    t.keep_distinct(0); // two triggers cut to the same text could not be told apart
    // The table shows one line per snippet, so a text of "Dear all", a line feed and more appears
    // as "Dear all" with an ellipsis.
    for (const auto &sn : shown)
        t.add_row({sn.trigger, sn.folder, sn.apps, first_line(sn.text)});
    t.print(output_width());
    return exit_ok;
}

struct folder_count {
    std::string name;
    size_t count = 0;
};

std::vector<folder_count> folder_counts() {
    // Folders are not stored by themselves: one exists as long as a snippet names it. The map
    // sorts the names, which puts the empty name, for snippets without a folder, first.
    std::map<std::string, size_t> counts;
    for (const auto &sn : all_snippets())
        counts[sn.folder]++;
    std::vector<folder_count> out;
    for (const auto &[name, count] : counts)
        out.push_back({name, count});
    return out;
}

int cmd_folders(const global_options &g, bool json) {
    session s(g, store_use::read);
    auto folders = folder_counts();
    if (json) {
        std::string out = "{\"folders\":[";
        for (size_t i = 0; i < folders.size(); i++) {
            json_object f;
            // The empty name stays empty here; only the table replaces it with "(no folder)".
            f.str("name", folders[i].name).integer("count", static_cast<int64_t>(folders[i].count));
            out += (i ? "," : "") + f.text();
        }
        print_line(out + "]}");
        return exit_ok;
    }
    if (folders.empty()) {
        note("no snippets");
        return exit_ok;
    }
    table t({"FOLDER", "SNIPPETS"});
    for (const auto &f : folders)
        t.add_row({f.name.empty() ? "(no folder)" : f.name, std::to_string(f.count)});
    t.print(output_width());
    return exit_ok;
}

int cmd_mv_folder(const global_options &g, const std::string &from, const std::string &to) {
    check_argument(from, k_folder_max, "folder");
    check_argument(to, k_folder_max, "new folder");
    session s(g, store_use::change);
    // One import of the changed snippets replaces them in place and saves once, so a large folder
    // moves all at once or not at all.
    std::string changed = "[";
    // Counts the snippets and also places the commas: it is 0 at the first match, which gets none,
    // and above 0 at every later one. Three matches give [a,b,c] and leave it at 3.
    size_t moved = 0;
    for (auto &sn : all_snippets()) {
        if (sn.folder != from) continue;
        sn.folder = to;
        changed += (moved++ ? "," : "") + snippet_json(sn);
    }
    // Tested before the equal names below, so renaming an unknown folder to itself still fails.
    if (moved == 0) fail("no such folder: " + from);
    // Nothing would change, so the import and its save are skipped.
    if (from == to) return exit_ok;
    // Whether the import failed is read from the library's last error, so a message left by an
    // earlier call has to be cleared first or it would be taken for this one's.
    qv_set_err_internal("%s", "");
    qv_snippet_import_ex((changed + "]").c_str(), nullptr);
    if (qv_last_error()[0]) fail_library("cannot move the folder");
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
    // Lines for case and word appear only when they differ from exact and off, so an ordinary
    // snippet shows just trigger, folder and apps above its text.
    std::string options;
    if (sn->case_mode != "exact") options += "\ncase:    " + sn->case_mode;
    if (sn->word) options += "\nword:    yes (fires at the end of a word)";
    print_user_text("trigger: " + sn->trigger + "\nfolder:  " + sn->folder +
                    "\napps:    " + sn->apps + options + "\n\n" + sn->text);
    return exit_ok;
}

// --case and --word/--no-word of add and edit.
struct snippet_option_flags {
    std::string case_mode;
    // Null until add_to has run, and given and apply dereference them, so add_to must come first.
    // A dereferenced option is true when the user gave it on the command line.
    CLI::Option *case_opt = nullptr, *word_opt = nullptr, *no_word_opt = nullptr;
    bool word = false, no_word = false;
    bool given() const { return *case_opt || *word_opt || *no_word_opt; }
    // Changes only the fields whose option was given. Edit relies on this to keep the saved
    // values, add to keep the defaults.
    void apply(snippet &s) const {
        if (*case_opt) s.case_mode = case_mode;
        if (*word_opt) s.word = true;
        if (*no_word_opt) s.word = false;
    }
    // The parser keeps references to this object's members, so it must stay at the same address
    // until parsing is done; add and edit keep it inside a shared options object.
    void add_to(CLI::App *cmd) {
        case_opt = cmd->add_option("--case", case_mode,
                                   "exact, or propagate: a capital typed in the trigger carries "
                                   "over to the expansion")
                       ->check(CLI::IsMember({"exact", "propagate"}))
                       ->type_name("MODE");
        word_opt = cmd->add_flag("--word", word,
                                 "Fire only after a whole word, on the space or punctuation "
                                 "that ends it");
        no_word_opt = cmd->add_flag("--no-word", no_word, "Fire as soon as the trigger is typed");
        // Without this both could be given, and apply would let --no-word win, as it is tested
        // last.
        word_opt->excludes(no_word_opt);
    }
};

struct add_opts {
    std::string trigger, text, folder, apps, file;
    bool allow_empty = false;
    snippet_option_flags options;
    CLI::Option *text_opt = nullptr, *folder_opt = nullptr, *apps_opt = nullptr,
                *file_opt = nullptr;
};

int cmd_add(const global_options &g, const add_opts &o) {
    std::string text;
    // The first source present wins: the argument, then --file, then standard input if it is not a
    // terminal. On a terminal the command refuses instead of waiting for typing.
    if (*o.text_opt) {
        text = o.text;
        check_argument(text, k_text_max, "text");
    } else if (*o.file_opt) {
        text = text_from_file(o.file, o.allow_empty);
    } else if (!isatty(STDIN_FILENO)) {
        text = text_from_file("-", o.allow_empty);
    } else {
        usage_fail("add: give the text as an argument, with --file PATH, or on standard input");
    }
    check_trigger(o.trigger);
    check_field(text, k_text_max, "text");
    json_object snip;
    snip.str("trigger", o.trigger).str("text", text);
    // Folder and apps enter the record only when named; otherwise the library is left to fill them
    // in.
    if (*o.folder_opt) {
        check_argument(o.folder, k_folder_max, "folder");
        snip.str("folder", o.folder);
    }
    if (*o.apps_opt) {
        check_argument(o.apps, k_apps_max, "apps");
        snip.str("apps", o.apps);
    }
    // A scratch snippet with default options, used only to see what the flags change; its folder
    // and apps are not sent. With --case propagate and --word the record gains both members, with
    // --no-word alone it gains none.
    snippet sn{o.trigger, text, "", "*"};
    o.options.apply(sn);
    if (sn.case_mode != "exact") snip.str("case", sn.case_mode);
    if (sn.word) snip.boolean("word", true);
    // Opened only after all input is read and checked, so a slow pipe does not keep the store
    // locked and a refused argument never reaches it.
    session s(g, store_use::change);
    if (!qv_snippet_add(snip.text().c_str())) fail_library();
    return exit_ok;
}

struct edit_opts {
    std::string trigger, text, file, rename, folder, apps;
    bool allow_empty = false;
    snippet_option_flags options;
    CLI::Option *text_opt = nullptr, *file_opt = nullptr, *rename_opt = nullptr,
                *folder_opt = nullptr, *apps_opt = nullptr;
};

int cmd_edit(const global_options &g, const edit_opts &o) {
    // With nothing named to change, the editor takes over. --allow-empty is not counted, so given
    // alone it still opens the editor.
    if (!*o.text_opt && !*o.file_opt && !*o.rename_opt && !*o.folder_opt && !*o.apps_opt &&
        !o.options.given())
        return edit_in_editor(g, o.trigger);
    // No value means the text is left as it is, which differs from an empty text to be saved.
    std::optional<std::string> text;
    if (*o.text_opt) check_argument(o.text, k_text_max, "text");
    if (*o.text_opt) text = o.text;
    if (*o.file_opt) text = text_from_file(o.file, o.allow_empty);
    if (text) check_field(*text, k_text_max, "text");
    if (*o.rename_opt) check_trigger(o.rename);
    if (*o.folder_opt) check_argument(o.folder, k_folder_max, "folder");
    if (*o.apps_opt) check_argument(o.apps, k_apps_max, "apps");

    // The lookup and the update share one session, so the record copied below is the one that gets
    // replaced.
    session s(g, store_use::change);
    auto current = find_snippet(o.trigger);
    if (!current) fail("no such trigger: " + o.trigger);
    // The library replaces the whole record: carry over every field the user did not name.
    snippet next = *current;
    if (text) next.text = *text;
    if (*o.rename_opt) next.trigger = o.rename;
    if (*o.folder_opt) next.folder = o.folder;
    if (*o.apps_opt) next.apps = o.apps;
    o.options.apply(next);
    // The old trigger says which record to replace; the new one, if renamed, is inside the record.
    if (!qv_snippet_update(o.trigger.c_str(), snippet_json(next).c_str())) fail_library();
    return exit_ok;
}

int cmd_rm(const global_options &g, const std::vector<std::string> &triggers) {
    session s(g, store_use::change);
    // All or nothing: a mistyped trigger among several removes none of them.
    std::set<std::string> seen;
    // Every trigger is looked up before the first deletion. Repeats are dropped, because for "rm a
    // b a" the second deletion of a would find it gone and fail; the list becomes a, b.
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

    // Each options object is shared between the parser, which writes into it, and the closure that
    // reads it after this function has returned. The context is captured by reference and has to
    // outlive both.
    auto lo = std::make_shared<list_opts>();
    auto *list = ctx.app.add_subcommand("list", "List the snippets");
    list->add_option("--folder", lo->folder, "Only the snippets of this folder")
        ->type_name("FOLDER");
    auto *list_json =
        list->add_flag("--json", lo->json, "Print the list document {\"snippets\":[...]}");
    list->add_flag("--plain", lo->plain,
                   "One line per snippet: trigger, folder, apps, text; tab-separated, uncut")
        ->excludes(list_json);
    list->callback([&g, &run, lo, list] {
        // Known only once the command line is parsed, so it is counted in the callback and not at
        // registration.
        lo->folder_given = list->count("--folder") > 0;
        run = [&g, lo] { return cmd_list(g, *lo); };
    });

    auto sq = std::make_shared<list_opts>();
    // The parser fills a plain string, and the callback then copies it into the optional field,
    // whose presence is what makes cmd_list search.
    auto text = std::make_shared<std::string>();
    auto *search = ctx.app.add_subcommand(
        "search", "List the snippets whose trigger, folder or text contain TEXT (any case)");
    search->add_option("text", *text, "What to look for")->required();
    auto *search_json =
        search->add_flag("--json", sq->json, "Print the list document {\"snippets\":[...]}");
    search->add_flag("--plain", sq->plain, "As list --plain")->excludes(search_json);
    search->callback([&g, &run, sq, text] {
        sq->search = *text;
        run = [&g, sq] { return cmd_list(g, *sq); };
    });

    auto fo = std::make_shared<bool>(false);
    auto *folders = ctx.app.add_subcommand("folders", "List the folders and their snippet counts");
    folders->add_flag("--json", *fo, "Print {\"folders\":[{\"name\",\"count\"},...]}");
    folders->callback([&g, &run, fo] { run = [&g, fo] { return cmd_folders(g, *fo); }; });

    auto mo = std::make_shared<std::pair<std::string, std::string>>();
    auto *mv = ctx.app.add_subcommand("mv-folder", "Rename a folder: move all its snippets");
    mv->add_option("old", mo->first, "The folder's name")->required()->type_name("FOLDER");
    mv->add_option("new", mo->second, "Its new name (an existing folder: merged)")
        ->required()
        ->type_name("FOLDER");
    mv->callback(
        [&g, &run, mo] { run = [&g, mo] { return cmd_mv_folder(g, mo->first, mo->second); }; });

    auto so = std::make_shared<show_opts>();
    auto *show = ctx.app.add_subcommand("show", "Show one snippet");
    show->add_option("trigger", so->trigger, "The snippet's trigger")
        ->required()
        ->type_name("TRIGGER");
    show->add_flag("--json", so->json, "Print the snippet object");
    show->callback([&g, &run, so] { run = [&g, so] { return cmd_show(g, *so); }; });

    auto ao = std::make_shared<add_opts>();
    auto *add = ctx.app.add_subcommand(
        "add", "Add a snippet (text from TEXT, --file, or standard input when piped)");
    add->add_option("trigger", ao->trigger, "The abbreviation that is replaced")->required();
    // The option pointers are kept because cmd_add asks whether an option was given, which an
    // empty string could not tell.
    ao->text_opt = add->add_option("text", ao->text, "The template to type");
    ao->file_opt = add->add_option("--file", ao->file, "Read the text from a file (- for stdin)")
                       ->type_name("FILE");
    ao->text_opt->excludes(ao->file_opt);
    ao->folder_opt = add->add_option("--folder", ao->folder, "Grouping label")->type_name("FOLDER");
    ao->apps_opt = add->add_option("--apps", ao->apps,
                                   "Comma-separated application names (default: every one)");
    add->add_flag("--allow-empty", ao->allow_empty,
                  "Accept an empty text from --file or standard input");
    ao->options.add_to(add);
    add->callback([&g, &run, ao] { run = [&g, ao] { return cmd_add(g, *ao); }; });

    auto eo = std::make_shared<edit_opts>();
    auto *edit = ctx.app.add_subcommand("edit", "Change a snippet: only what is named changes; "
                                                "with no option, its text in $VISUAL or $EDITOR");
    edit->add_option("trigger", eo->trigger, "The snippet to change")
        ->required()
        ->type_name("TRIGGER");
    eo->text_opt = edit->add_option("--text", eo->text, "New text");
    eo->file_opt = edit->add_option("--file", eo->file, "New text from a file (- for stdin)")
                       ->type_name("FILE");
    eo->text_opt->excludes(eo->file_opt);
    eo->rename_opt = edit->add_option("--rename", eo->rename, "New trigger");
    eo->folder_opt = edit->add_option("--folder", eo->folder, "New folder")->type_name("FOLDER");
    eo->apps_opt = edit->add_option("--apps", eo->apps, "New application list");
    edit->add_flag("--allow-empty", eo->allow_empty, "Accept an empty text from --file");
    eo->options.add_to(edit);
    edit->callback([&g, &run, eo] { run = [&g, eo] { return cmd_edit(g, *eo); }; });

    auto ro = std::make_shared<std::vector<std::string>>();
    auto *rm = ctx.app.add_subcommand("rm", "Remove snippets");
    rm->add_option("trigger", *ro, "Triggers of the snippets to remove")
        ->required()
        ->type_name("TRIGGER");
    rm->callback([&g, &run, ro] { run = [&g, ro] { return cmd_rm(g, *ro); }; });
}

} // namespace quavel_cli
