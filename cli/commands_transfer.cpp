// import, export.
#include <string.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <set>

#include "atomic_file.h"
#include "commands.h"
#include "failure.h"
#include "import_check.h"
#include "json.h"
#include "library.h"
#include "quavel.h"
#include "text_input.h"
#include "utf8.h"

namespace quavel_cli {

namespace {

// Far above any real collection (a full table of maximal texts, escaped), far below exhausting
// memory on a mistaken device file.
constexpr size_t k_import_limit = size_t{1} << 30;

// Warnings shown on standard error at most; --json lists them all.
constexpr size_t k_warnings_shown = 20;

struct import_opts {
    std::string file;
    bool json = false;
    bool strict = false;
    bool check = false;
    bool snippets_only = false;
    bool allow_shell = false;
};

void report_problems(const std::string &name, const std::vector<std::string> &problems,
                     bool strict) {
    for (size_t i = 0; i < problems.size() && i < k_warnings_shown; i++) {
        if (strict)
            note(name + ": " + problems[i]);
        else
            warn(name + ": " + problems[i]);
    }
    if (problems.size() > k_warnings_shown)
        (strict ? note : warn)(name + ": " + std::to_string(problems.size() - k_warnings_shown) +
                               " more " + (strict ? "problems" : "warnings"));
    if (strict)
        fail(name + ": " + std::to_string(problems.size()) +
             (problems.size() == 1 ? " problem" : " problems") +
             " with --strict; nothing was imported");
}

// Every entry that cannot be imported is named in one run, as a compiler names every error: one
// line each (at most k_warnings_shown), then the count. A single one is the failure's own line.
[[noreturn]] void refuse_entries(const std::string &name, const std::vector<std::string> &errors) {
    if (errors.size() == 1) fail(name + ": " + errors[0]);
    for (size_t i = 0; i < errors.size() && i < k_warnings_shown; i++)
        note(name + ": " + errors[i]);
    if (errors.size() > k_warnings_shown)
        note(name + ": " + std::to_string(errors.size() - k_warnings_shown) + " more");
    fail(name + ": " + std::to_string(errors.size()) + " invalid entries; nothing was imported");
}

// What add refuses and the library's import would cut, collapse or empty instead: a NUL inside a
// field (two triggers that differ after it would become one), a field over its limit, or a field
// that is not a string (a "text":123 would be imported as an empty text, an "apps" array as every
// application). "" when none.
std::string refused_field(yyjson_val *el) {
    static const struct {
        const char *name;
        size_t max;
    } fields[] = {{"trigger", sizeof(snippet_rec::trigger) - 1},
                  {"text", sizeof(snippet_rec::text) - 1},
                  {"folder", sizeof(snippet_rec::folder) - 1},
                  {"apps", sizeof(snippet_rec::apps) - 1}};
    for (const auto &f : fields) {
        yyjson_val *v = yyjson_obj_get(el, f.name);
        if (!v) continue;
        if (!yyjson_is_str(v)) return std::string(f.name) + " is " + json_kind(v) + ", not text";
        const size_t len = yyjson_get_len(v);
        if (memchr(yyjson_get_str(v), '\0', len)) return std::string(f.name) + " holds a NUL byte";
        if (len > f.max)
            return std::string(f.name) + " too long (max " + std::to_string(f.max) + " bytes)";
    }
    return "";
}

// What an import adds and replaces, each trigger or process counted once however often the file
// gives it.
struct import_counts {
    size_t added = 0, replaced = 0, rules_added = 0, rules_replaced = 0;
};

int cmd_import(const global_options &g, const import_opts &o) {
    const std::string name = o.file == "-" ? "standard input" : o.file;
    std::string data = read_input(o.file, k_import_limit, "import");
    json_doc doc = json_doc::parse(data, name);
    data.clear();
    yyjson_val *arr = doc.root();
    yyjson_val *rules = nullptr;
    // What export writes is a document: {"snippets":[...]}, and with --all the whole store, rules
    // included. A bare array is what the library imports.
    bool document = yyjson_is_obj(arr);
    if (document) {
        rules = yyjson_obj_get(arr, "rules");
        arr = yyjson_obj_get(arr, "snippets");
        if (rules && !yyjson_is_arr(rules))
            fail(name + ": \"rules\" is " + json_kind(rules) + ", not an array of rules");
    }
    yyjson_doc *no_snippets = nullptr;
    if (!arr && rules) {
        no_snippets = yyjson_read("[]", 2, 0);
        arr = yyjson_doc_get_root(no_snippets);
    }
    std::unique_ptr<yyjson_doc, void (*)(yyjson_doc *)> owned(no_snippets, yyjson_doc_free);
    if (!yyjson_is_arr(arr))
        fail(name + ": expected a JSON array of snippets or a {\"snippets\":[...]} document");
    const bool take_rules = rules && !o.snippets_only;

    session s(g, o.check ? store_use::read : store_use::change);
    // Every element is checked with the library's own rules before anything is imported, so a
    // file with bad entries changes nothing; all of them are named.
    auto rec = std::make_unique<snippet_rec>();
    std::set<std::string> fresh, existing;
    std::vector<std::string> errors;
    size_t index = 0;
    yyjson_arr_iter it;
    yyjson_arr_iter_init(arr, &it);
    while (yyjson_val *el = yyjson_arr_iter_next(&it)) {
        index++;
        if (!qv_parse_snippet_obj(el, rec.get()))
            errors.push_back("snippet " + std::to_string(index) + ": " + qv_last_error());
        else if (std::string why = refused_field(el); !why.empty())
            errors.push_back("snippet " + std::to_string(index) + " ('" + printable(rec->trigger) +
                             "'): " + why);
        else if (!o.allow_shell && strstr(rec->text, "{shell:"))
            // A file from elsewhere must not bring commands that run as the user unasked.
            errors.push_back("snippet " + std::to_string(index) + " ('" + printable(rec->trigger) +
                             "'): runs a command ({shell:...}); import it with --allow-shell");
        else
            (qv_snippet_find(rec->trigger) < 0 ? fresh : existing).insert(rec->trigger);
    }
    std::set<std::string> fresh_rules, existing_rules;
    if (take_rules) {
        index = 0;
        yyjson_arr_iter_init(rules, &it);
        while (yyjson_val *el = yyjson_arr_iter_next(&it)) {
            index++;
            if (std::string why = rule_refusal(el); !why.empty()) {
                const char *process = yyjson_get_str(yyjson_obj_get(el, "process"));
                errors.push_back("rule " + std::to_string(index) +
                                 (process && process[0] ? " ('" + printable(process) + "')" : "") +
                                 ": " + why);
                continue;
            }
            const std::string key = rule_key(el);
            (find_rule(key) ? existing_rules : fresh_rules).insert(key);
        }
    }
    if (!errors.empty()) refuse_entries(name, errors);

    std::vector<std::string> problems = import_problems(arr);
    if (take_rules)
        for (const std::string &p : rule_problems(rules))
            problems.push_back(p);
    if (rules && !take_rules && yyjson_arr_size(rules))
        problems.push_back(std::to_string(yyjson_arr_size(rules)) +
                           (yyjson_arr_size(rules) == 1 ? " rule" : " rules") +
                           " of the document not imported (--snippets-only)");
    if (o.strict && !problems.empty()) report_problems(name, problems, true);
    const size_t room = MAX_SNIPPETS - static_cast<size_t>(qv_snippet_count());
    if (fresh.size() > room)
        fail(name + ": " + std::to_string(fresh.size()) + " new snippets do not fit (room for " +
             std::to_string(room) + " of " + std::to_string(MAX_SNIPPETS) + ")");
    const size_t rule_room = MAX_RULES - all_rules().size();
    if (fresh_rules.size() > rule_room)
        fail(name + ": " + std::to_string(fresh_rules.size()) + " new rules do not fit (room for " +
             std::to_string(rule_room) + " of " + std::to_string(MAX_RULES) + ")");
    const import_counts n{fresh.size(), existing.size(), fresh_rules.size(), existing_rules.size()};

    if (!o.check) {
        // The import returns 0 both for "nothing added" and for a failure: an error text set by
        // this call is what tells them apart.
        qv_set_err_internal("%s", "");
        int replaced = 0;
        int added = qv_snippet_import_ex(json_text(arr).c_str(), &replaced);
        if (added == 0 && qv_last_error()[0]) fail_library("import");
        // All rules in one call and one save, every one read before any is set.
        qv_set_err_internal("%s", "");
        if (take_rules && qv_rules_import(json_text(rules).c_str(), nullptr) == 0 &&
            qv_last_error()[0])
            fail_library("import");
    }
    if (!problems.empty()) report_problems(name, problems, false);
    if (o.json) {
        json_object out;
        out.integer("added", static_cast<int64_t>(n.added))
            .integer("replaced", static_cast<int64_t>(n.replaced))
            .integer("rules_added", static_cast<int64_t>(n.rules_added))
            .integer("rules_replaced", static_cast<int64_t>(n.rules_replaced))
            .boolean("imported", !o.check)
            .strings("warnings", problems);
        print_line(out.text());
        return exit_ok;
    }
    std::string line = (o.check ? "would add " : "added ") + std::to_string(n.added) +
                       (o.check ? ", replace " : ", replaced ") + std::to_string(n.replaced);
    if (take_rules)
        line += "; rules: " + std::string(o.check ? "would add " : "added ") +
                std::to_string(n.rules_added) + (o.check ? ", replace " : ", replaced ") +
                std::to_string(n.rules_replaced);
    if (o.check) line += " (--check: nothing imported)";
    print_line(line);
    return exit_ok;
}

// The file that path names, through links; false when there is none yet.
bool same_file(const std::string &a, const std::string &b) {
    struct stat sa, sb;
    if (stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0)
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    // Neither exists yet, or one is a dangling link: compare where they lead.
    std::error_code ea, eb;
    auto ca = std::filesystem::weakly_canonical(a, ea),
         cb = std::filesystem::weakly_canonical(b, eb);
    return !ea && !eb && ca == cb;
}

struct export_opts {
    std::string file;
    bool all = false;
};

// The whole store as a document: its snippets and its rules, as the store holds them.
std::string store_document() {
    std::string snippets = library_text(qv_snippets_json(), "cannot export the snippets");
    std::string rules = library_text(qv_rules_json(), "cannot export the rules");
    json_doc s = json_doc::parse(snippets, "the library's snippet list");
    json_doc r = json_doc::parse(rules, "the library's rule list");
    json_object out;
    out.value("snippets", yyjson_obj_get(s.root(), "snippets")).value("rules", r.root());
    return out.text();
}

int cmd_export(const global_options &g, const export_opts &o) {
    session s(g, store_use::read);
    // Written over the store, the list document (which holds no rules) would delete every rule;
    // and a copy of the store onto itself would bypass the store's lock.
    if (!o.file.empty() && o.file != "-" && same_file(o.file, s.store_path()))
        fail("refusing to export onto the store in use (" + s.store_path() +
             "); export to another file, or copy the store itself");
    std::string doc = (o.all ? store_document()
                             : library_text(qv_snippets_json(), "cannot export the snippets")) +
                      "\n";
    if (o.file.empty() || o.file == "-")
        print_line(doc);
    else
        write_file_atomically(o.file, doc);
    return exit_ok;
}

} // namespace

void add_transfer_commands(command_context &ctx) {
    const global_options &g = ctx.globals;
    action &run = ctx.selected;

    auto io = std::make_shared<import_opts>();
    auto *imp = ctx.app.add_subcommand(
        "import", "Import snippets from a JSON array or an exported document (- for stdin)");
    imp->add_option("file", io->file, "File to read, or - for standard input")
        ->required()
        ->type_name("FILE");
    imp->add_flag("--json", io->json, "Print {\"added\":N,\"replaced\":N,\"warnings\":[...]}");
    imp->add_flag("--strict", io->strict,
                  "Refuse the file when anything in it would not be kept as written");
    imp->add_flag("--check", io->check,
                  "Check the whole file and say what it would do; import nothing");
    imp->add_flag("--allow-shell", io->allow_shell,
                  "Accept snippets that run commands ({shell:...})");
    imp->add_flag("--snippets-only", io->snippets_only,
                  "Leave the rules of a whole-store document (export --all) alone");
    imp->callback([&g, &run, io] { run = [&g, io] { return cmd_import(g, *io); }; });

    auto eo = std::make_shared<export_opts>();
    auto *exp = ctx.app.add_subcommand("export", "Write every snippet as {\"snippets\":[...]}");
    exp->add_option("file", eo->file, "File to write atomically (default or -: standard output)")
        ->type_name("FILE");
    exp->add_flag("--all", eo->all,
                  "The whole store: {\"snippets\":[...],\"rules\":[...]}, a backup that import "
                  "restores");
    exp->callback([&g, &run, eo] { run = [&g, eo] { return cmd_export(g, *eo); }; });
}

} // namespace quavel_cli
