// render, expand, match.
#include <memory>

#include "commands.h"
#include "failure.h"
#include "json.h"
#include "library.h"
#include "picker.h"
#include "quavel.h"
#include "text_input.h"
#include "utf8.h"

namespace quavel_cli {

namespace {

// The watch pass looks at the clipboard text, which the library reads up to 256 KiB.
constexpr size_t k_watch_text_max = 262143;

struct render_opts {
    std::string tmpl;
    bool json = false;
};

int cmd_render(const global_options &g, const render_opts &o) {
    check_argument(o.tmpl, k_text_max, "template");
    // {snippet:TRIGGER} needs the store's snippets.
    const bool nested = o.tmpl.find("{snippet:") != std::string::npos;
    // A template without a nested snippet asks for no store, so it does not depend on one being
    // readable.
    session s(g, nested ? store_use::read : store_use::none);
    if (nested) qv_snippet_count();
    picker_for(o.tmpl);
    std::string text = library_text(qv_render(o.tmpl.c_str()), "render");
    if (o.json)
        print_line(json_object().str("text", text).text());
    else
        print_user_text(text);
    return exit_ok;
}

struct expand_opts {
    std::string trigger;
    bool dry_run = false;
    bool json = false;
    std::string backend = "auto";
};

// The trigger is looked up before anything is expanded, so an unknown one fails with nothing
// typed. The raw template goes to picker_for ahead of qv_expand, which does the rendering and,
// unless it is a dry run, the typing.
int cmd_expand(const global_options &g, const expand_opts &o) {
    engine_settings settings;
    settings.dry_run = o.dry_run;
    session s(g, store_use::read, settings);
    std::string backend = select_backend(o.backend);
    int index = qv_snippet_find(o.trigger.c_str());
    if (index < 0) fail("no such trigger: " + o.trigger);
    const char *tmpl = qv_snippet_field(index, "text");
    picker_for(tmpl ? tmpl : "");
    if (!qv_expand(o.trigger.c_str())) fail_library("expand");
    // Taken from the expansion just made: a second rendering could give another {time} or
    // {random6} than the text that was typed.
    std::string text = qv_last_expanded();
    // Tests the name select_backend returned, not the option, so that auto ending up as inert also
    // reports false.
    const bool typed = !o.dry_run && backend != "inert";
    if (o.json) {
        json_object out;
        out.str("trigger", o.trigger).str("text", text).boolean("typed", typed);
        print_line(out.text());
    } else {
        print_user_text(text);
    }
    return exit_ok;
}

struct match_opts {
    std::string text, app;
    bool json = false;
};

// Why nothing fires for text in app: the snippet that would fire in no application in particular
// tells whether a trigger ends the text at all, and the rules and its apps list what kept it out.
std::string no_match_reason(const std::string &text, const std::string &app) {
    int anywhere = qv_watch_find(text.c_str(), "");
    // With no application given, the caller's search was already this one, so neither rules nor an
    // apps list can be the cause.
    if (anywhere < 0 || app.empty()) return "no trigger ends the text at a word boundary";
    const char *t = qv_snippet_field(anywhere, "trigger");
    const std::string trigger = t ? t : "";
    const std::vector<rule> rules = all_rules();
    // Blocking rules are sought through the whole list before any prefix is looked at: if the
    // first applicable rule has a prefix and the third blocks, the block is the reason given.
    for (const rule &r : rules)
        if (rule_applies(r, app) && !r.allow)
            return "the rule for " + printable(r.process) + " blocks expansion there";
    for (const rule &r : rules) {
        if (!rule_applies(r, app) || r.prefix.empty()) continue;
        // A trigger shorter than the prefix is refused too: with prefix ";ab", the trigger ";a"
        // compares unequal, while ";abc" passes.
        if (trigger.compare(0, r.prefix.size(), r.prefix) != 0)
            return "'" + printable(trigger) + "' would fire, but the rule for " +
                   printable(r.process) + " admits only triggers starting with '" +
                   printable(r.prefix) + "'";
        break; // the first rule with a prefix is the one that counts
    }
    // Reached by elimination: no applicable rule blocks, and the first one with a prefix, if there
    // is one, admits the trigger. That leaves the snippet's own apps list.
    const char *apps = qv_snippet_field(anywhere, "apps");
    return "'" + printable(trigger) + "' would fire, but its apps (" + printable(apps ? apps : "") +
           ") do not include " + printable(app);
}

// Uses the same text and application for the search and for the rendering, so the text shown
// belongs to the snippet found. Nothing is typed.
int cmd_match(const global_options &g, const match_opts &o) {
    check_argument(o.text, k_watch_text_max, "text");
    check_argument(o.app, 255, "application name");
    session s(g, store_use::read);
    int index = qv_watch_find(o.text.c_str(), o.app.c_str());
    // No match ends in exit_failure with --json as well; the reason then goes into the JSON and
    // into the note.
    if (index < 0) {
        const std::string why = no_match_reason(o.text, o.app);
        if (o.json) {
            json_object out;
            out.null("match").str("reason", why);
            print_line(out.text());
        }
        note((o.app.empty() ? "no snippet would fire" : "no snippet would fire in " + o.app) +
             ": " + why);
        return exit_failure;
    }
    const char *trigger = qv_snippet_field(index, "trigger");
    // Copied at once, with null as empty, so that later library calls cannot affect the trigger
    // printed below.
    std::string trig = trigger ? trigger : "";
    // In the case the trigger was typed in, where the snippet carries it over.
    std::string text = library_text(qv_watch_text(o.text.c_str(), o.app.c_str()), "render");
    if (o.json) {
        json_object out;
        out.str("trigger", trig).str("text", text);
        // The inner object is already JSON text, so it is joined in as it stands; passing it
        // through str would turn it into a quoted string.
        print_line("{\"match\":" + out.text() + ",\"reason\":null}");
    } else {
        print_user_text(trig + " would type:\n" + text);
    }
    return exit_ok;
}

} // namespace

// The callbacks capture the globals and the action slot by reference, not ctx itself, so those two
// must live until the action has run. Each subcommand has its own options object, kept alive by
// the shared pointers in its lambdas.
void add_expand_commands(command_context &ctx) {
    const global_options &g = ctx.globals;
    action &run = ctx.selected;

    auto ro = std::make_shared<render_opts>();
    auto *render = ctx.app.add_subcommand("render", "Render a template and print it");
    render
        ->add_option("template", ro->tmpl,
                     "Text with {date}, {time}, {year}, {clipboard}, "
                     "{random6}")
        ->required();
    render->add_flag("--json", ro->json, "Print {\"text\":...}");
    // The outer lambda runs during parsing and just stores the inner one, which reads the options
    // when main calls it.
    render->callback([&g, &run, ro] { run = [&g, ro] { return cmd_render(g, *ro); }; });

    auto eo = std::make_shared<expand_opts>();
    auto *expand = ctx.app.add_subcommand(
        "expand", "Print a snippet's rendered text; type it when a desktop backend is active");
    expand->add_option("trigger", eo->trigger, "The snippet to expand")
        ->required()
        ->type_name("TRIGGER");
    expand->add_flag("--dry-run", eo->dry_run, "Type nothing");
    expand
        ->add_option("--backend", eo->backend, "auto (default), gnome, kde, wayland, x11 or inert")
        ->check(CLI::IsMember({"auto", "gnome", "kde", "wayland", "x11", "inert"}));
    expand->add_flag("--json", eo->json, "Print {\"trigger\",\"text\",\"typed\"}");
    expand->callback([&g, &run, eo] { run = [&g, eo] { return cmd_expand(g, *eo); }; });

    auto mo = std::make_shared<match_opts>();
    auto *match = ctx.app.add_subcommand(
        "match", "Show which snippet would fire for a text, and what it would type");
    match->add_option("text", mo->text, "Text as it would be watched, ending with a trigger")
        ->required();
    // Left out, the name stays empty, and the search is then made for no application in
    // particular.
    match->add_option("--app", mo->app, "Foreground application name (default: none)")
        ->type_name("PROCESS");
    match->add_flag("--json", mo->json,
                    "Print {\"match\":{\"trigger\",\"text\"},\"reason\":null}, or "
                    "{\"match\":null,\"reason\":\"why\"}");
    match->callback([&g, &run, mo] { run = [&g, mo] { return cmd_match(g, *mo); }; });
}

} // namespace quavel_cli
