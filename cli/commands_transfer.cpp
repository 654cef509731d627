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

int cmd_import(const global_options &g, const import_opts &o) {
    const std::string name = o.file == "-" ? "standard input" : o.file;
    std::string data = read_input(o.file, k_import_limit, "import");
    json_doc doc = json_doc::parse(data, name);
    data.clear();
    yyjson_val *arr = doc.root();
    // What export writes is the list document; a bare array is what the library imports.
    if (yyjson_is_obj(arr)) arr = yyjson_obj_get(arr, "snippets");
    if (!yyjson_is_arr(arr))
        fail(name + ": expected a JSON array of snippets or a {\"snippets\":[...]} document");

    session s(g, store_use::change);
    // Every element is checked with the library's own rules before anything is imported, so a
    // file with one bad entry changes nothing.
    auto rec = std::make_unique<snippet_rec>();
    std::set<std::string> fresh;
    size_t index = 0;
    yyjson_arr_iter it;
    yyjson_arr_iter_init(arr, &it);
    while (yyjson_val *el = yyjson_arr_iter_next(&it)) {
        index++;
        if (!qv_parse_snippet_obj(el, rec.get()))
            fail(name + ": snippet " + std::to_string(index) + ": " + qv_last_error());
        if (std::string why = refused_field(el); !why.empty())
            fail(name + ": snippet " + std::to_string(index) + " ('" + rec->trigger + "'): " + why);
        if (qv_snippet_find(rec->trigger) < 0) fresh.insert(rec->trigger);
    }
    const std::vector<std::string> problems = import_problems(arr);
    if (o.strict && !problems.empty()) report_problems(name, problems, true);
    const size_t room = MAX_SNIPPETS - static_cast<size_t>(qv_snippet_count());
    if (fresh.size() > room)
        fail(name + ": " + std::to_string(fresh.size()) + " new snippets do not fit (room for " +
             std::to_string(room) + " of " + std::to_string(MAX_SNIPPETS) + ")");

    // The import returns 0 both for "nothing added" and for a failure: an error text set by this
    // call is what tells them apart.
    qv_set_err_internal("%s", "");
    int replaced = 0;
    int added = qv_snippet_import_ex(json_text(arr).c_str(), &replaced);
    if (added == 0 && qv_last_error()[0]) fail_library("import");
    if (!problems.empty()) report_problems(name, problems, false);
    if (o.json) {
        json_object out;
        out.integer("added", added).integer("replaced", replaced).strings("warnings", problems);
        print_line(out.text());
    } else {
        print_line("added " + std::to_string(added) + ", replaced " + std::to_string(replaced));
    }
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

int cmd_export(const global_options &g, const std::string &file) {
    session s(g, store_use::read);
    // The list document holds no rules: written over the store it would delete every rule.
    if (!file.empty() && file != "-" && same_file(file, s.store_path()))
        fail("refusing to export onto the store in use (" + s.store_path() +
             "); export to another file, or copy the store itself");
    std::string doc = library_text(qv_snippets_json(), "cannot export the snippets") + "\n";
    if (file.empty() || file == "-")
        print_line(doc);
    else
        write_file_atomically(file, doc);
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
    imp->callback([&g, &run, io] { run = [&g, io] { return cmd_import(g, *io); }; });

    auto file = std::make_shared<std::string>();
    auto *exp = ctx.app.add_subcommand("export", "Write every snippet as {\"snippets\":[...]}");
    exp->add_option("file", *file, "File to write atomically (default or -: standard output)")
        ->type_name("FILE");
    exp->callback([&g, &run, file] { run = [&g, file] { return cmd_export(g, *file); }; });
}

} // namespace quavel_cli
