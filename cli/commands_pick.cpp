// pick: choose a snippet from a searchable list and insert it, for those who do not remember the
// trigger.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

#include "commands.h"
#include "config_file.h"
#include "failure.h"
#include "json.h"
#include "library.h"
#include "quavel.h"
#include "utf8.h"

namespace quavel_cli {

namespace {

constexpr size_t k_line_text_max = 60; // columns of the text shown after trigger and folder

struct pick_opts {
    bool print = false;
    bool copy = false;
    bool dry_run = false;
    std::string backend = "auto";
};

// One line of the list: the trigger, the folder and the first line of the text, each made
// printable so that no snippet can break the one-line-per-choice protocol.
std::string list_line(const snippet &sn) {
    std::string text = sn.text.substr(0, sn.text.find_first_of("\r\n"));
    if (text.size() < sn.text.size()) text += " \u2026";
    std::string line = printable(sn.trigger);
    if (!sn.folder.empty()) line += "  [" + printable(sn.folder) + "]";
    return line + "  " + fit_width(printable(text), k_line_text_max);
}

bool on_path(const char *program) {
    const char *path = getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    for (size_t pos = 0; pos <= dirs.size();) {
        size_t end = dirs.find(':', pos);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(pos, end - pos);
        if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
        pos = end + 1;
    }
    return false;
}

// The picker: the configured command line, else the first list program of this session.
std::string picker_command() {
    config_file cf = config_file::load();
    if (const std::string *p = cf.get("picker")) return *p;
    struct candidate {
        const char *program, *command;
    };
    const char *wayland = getenv("WAYLAND_DISPLAY");
    const char *x11 = getenv("DISPLAY");
    if (wayland && *wayland)
        for (candidate c : {candidate{"fuzzel", "fuzzel --dmenu"},
                            {"wofi", "wofi --dmenu -i"},
                            {"rofi", "rofi -dmenu -i"},
                            {"bemenu", "bemenu -i"}})
            if (on_path(c.program)) return c.command;
    if (x11 && *x11)
        for (candidate c : {candidate{"rofi", "rofi -dmenu -i"}, {"dmenu", "dmenu -i"}})
            if (on_path(c.program)) return c.command;
    if (isatty(STDIN_FILENO) && on_path("fzf")) return "fzf";
    fail("no picker to show the list: install fuzzel, wofi, rofi or bemenu (Wayland), rofi or "
         "dmenu (X11), or fzf, or name one with `quavel config set picker COMMAND`");
}

// Runs the picker through the shell, as the user wrote it, with the lines on its standard input;
// returns the line it chose, "" when it chose none.
std::string run_picker(const std::string &command, const std::string &lines) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
        fail("cannot run the picker: " + errno_text(errno));
    fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) fail("cannot run the picker: " + errno_text(errno));
    if (pid == 0) {
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    // A picker that chooses before reading every line closes its end: not an error.
    struct sigaction ignore = {}, old = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old);
    for (size_t done = 0; done < lines.size();) {
        ssize_t n = write(in[1], lines.data() + done, lines.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    close(in[1]);
    sigaction(SIGPIPE, &old, nullptr);
    std::string chosen;
    char buf[4096];
    for (;;) {
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (chosen.size() < 65536) chosen.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) fail("cannot wait for the picker: " + errno_text(errno));
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
        fail("the picker could not be run: " + command);
    // dmenu and its kin exit 1 when the user cancels.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "";
    chosen = chosen.substr(0, chosen.find('\n'));
    if (!chosen.empty() && chosen.back() == '\r') chosen.pop_back();
    return chosen;
}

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
    session s(g, store_use::read, settings);
    const std::vector<snippet> snippets = all_snippets();
    // The list is in memory: other commands may save while the user chooses (or the clipboard is
    // served for hours).
    s.release_lock();
    if (snippets.empty()) fail("no snippets to pick from");
    const std::string command = picker_command();
    std::vector<std::string> lines;
    std::string input;
    for (const auto &sn : snippets) {
        lines.push_back(list_line(sn));
        input += lines.back() + "\n";
    }
    const std::string chosen = run_picker(command, input);
    if (chosen.empty()) {
        note("nothing chosen");
        return exit_failure;
    }
    size_t index = 0;
    while (index < lines.size() && lines[index] != chosen)
        index++;
    if (index == lines.size()) fail("the picker chose a line that is not in the list");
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
