// pick: choose a snippet from a searchable list and insert it, for those who do not remember the
// trigger.
#include <errno.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

#include "commands.h"
#include "config_file.h"
#include "failure.h"
#include "json.h"
#include "library.h"
#include "picker.h"
#include "quavel.h"
#include "utf8.h"

namespace quavel_cli {

namespace {

struct pick_opts {
    bool print = false;
    bool copy = false;
    bool dry_run = false;
    std::string backend = "auto";
};

// Puts text on the clipboard and leaves a process of ours serving it, as clipboard tools do: an X11
// or Wayland clipboard is served by the program that set it, and this command ends at once. The
// process forks before any connection is open (a connection and the threads serving it do not
// survive a fork); the serving child reports back once the clipboard is its own, or fails with its
// own message, and ends when another program takes the clipboard or the display goes away.
int copy_in_background(const std::string &backend, const std::string &tmpl,
                       const std::string &trigger) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) fail("cannot copy: " + errno_text(errno));
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) fail("cannot copy: " + errno_text(errno));
    if (pid > 0) {
        close(ready[1]);
        char ok = 0;
        ssize_t n;
        while ((n = read(ready[0], &ok, 1)) < 0 && errno == EINTR) {
        }
        close(ready[0]);
        if (n == 1 && ok == 'k') return exit_ok;
        // The child said why on standard error before it ended.
        int status = 0;
        while (waitpid(pid, &status, 0) < 0)
            if (errno != EINTR)
                fail("cannot wait for the clipboard's server: " + errno_text(errno));
        return WIFEXITED(status) && WEXITSTATUS(status) != 0 ? WEXITSTATUS(status) : exit_failure;
    }
    close(ready[0]);
    // Not ended with the terminal or the key binding's process group that started it.
    setsid();
    select_backend(backend);
    const std::string text = library_text(qv_render(tmpl.c_str()), "render " + trigger);
    if (!qv_clipboard_set(text.c_str())) fail_library("cannot copy");
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
            dup2(null, fd);
        close(null);
    }
    if (chdir("/") != 0) {
        // Only so as not to keep a directory busy; the clipboard is served either way.
    }
    char ok = 'k';
    while (write(ready[1], &ok, 1) < 0 && errno == EINTR) {
    }
    close(ready[1]);
    qv_clipboard_owned(-1);
    return exit_ok;
}

int cmd_pick(const global_options &g, const pick_opts &o) {
    engine_settings settings;
    settings.dry_run = o.dry_run;
    // The rendering is an expansion's: {shell:...} runs only where the user allowed it.
    settings.shell = config_file::load().flag("shell");
    settings.picker = find_picker();
    session s(g, store_use::read, settings);
    const std::vector<snippet> snippets = all_snippets();
    // The list is in memory: other commands may save while the user chooses (or the clipboard is
    // served for hours).
    s.release_lock();
    if (snippets.empty()) fail("no snippets to pick from");
    const int index = choose_snippet(snippets);
    if (index < 0) {
        note("nothing chosen");
        return exit_failure;
    }
    const std::string &trigger = snippets[index].trigger;
    if (o.copy) return copy_in_background(o.backend, snippets[index].text, trigger);
    if (o.print) {
        const std::string text =
            library_text(qv_render(snippets[index].text.c_str()), "render " + trigger);
        print_user_text(text);
        return exit_ok;
    }
    // Inserted as an expansion is: the same rendering, typing or pasting and application rules.
    select_backend(o.backend);
    if (!qv_expand(trigger.c_str())) fail_library("pick " + trigger);
    return exit_ok;
}

} // namespace

void add_pick_commands(command_context &ctx) {
    const global_options &g = ctx.globals;
    action &run = ctx.selected;
    auto o = std::make_shared<pick_opts>();
    auto *pick = ctx.app.add_subcommand(
        "pick", "Choose a snippet from a searchable list and insert it where the focus is");
    auto *print =
        pick->add_flag("--print", o->print, "Write the rendered text to standard output instead");
    auto *copy = pick->add_flag("--copy", o->copy,
                                "Put the rendered text on the clipboard instead (served in the "
                                "background until something else is copied)");
    auto *dry = pick->add_flag("--dry-run", o->dry_run, "Type nothing");
    copy->excludes(print)->excludes(dry);
    pick->add_option("--backend", o->backend, "auto (default), gnome, kde, wayland, x11 or inert")
        ->check(CLI::IsMember({"auto", "gnome", "kde", "wayland", "x11", "inert"}));
    pick->footer("The list goes to the picker command (`quavel config set picker COMMAND`, run "
                 "through the shell), else fuzzel, wofi, rofi or bemenu on Wayland, rofi or dmenu "
                 "on X11, fzf on a terminal: one line per snippet in, the chosen line out.");
    pick->callback([&g, &run, o] { run = [&g, o] { return cmd_pick(g, *o); }; });
}

} // namespace quavel_cli
