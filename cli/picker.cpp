#include "picker.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "config_file.h"
#include "failure.h"
#include "json.h"
#include "quavel.h"
#include "utf8.h"

namespace quavel_cli {

namespace {

constexpr size_t k_line_text_max = 60; // columns of the text shown after trigger and folder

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

// Runs the picker through the shell, as the user wrote it, with the lines on its standard input;
// returns the line it chose, "" when it chose none.
// A signal that is to stop this process waits, blocked, for its loop (the worker's): the list
// gives way to it.
bool stop_pending() {
    sigset_t pending;
    return sigpending(&pending) == 0 &&
           (sigismember(&pending, SIGTERM) == 1 || sigismember(&pending, SIGINT) == 1);
}

std::string run_picker(const std::string &command, const std::string &lines, bool for_worker) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
        fail("cannot run the picker: " + errno_text(errno));
    fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) fail("cannot run the picker: " + errno_text(errno));
    if (pid == 0) {
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        // The worker's blocked signals are not the picker's; in a group of its own it can be
        // ended whole (a terminal's picker, fzf, stays in the terminal's group).
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (for_worker) setpgid(0, 0);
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
    bool ended = false;
    int waited = 0; // slices since it was ended: one that does not end is killed
    for (;;) {
        struct pollfd p = {out[0], POLLIN, 0};
        int r = poll(&p, 1, 100);
        if (r == 0 || (r < 0 && errno == EINTR)) {
            if (for_worker && !ended && stop_pending()) {
                kill(-pid, SIGTERM);
                ended = true;
            } else if (ended && ++waited == 20) {
                kill(-pid, SIGKILL);
            }
            continue;
        }
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (chosen.size() < 65536) chosen.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) fail("cannot wait for the picker: " + errno_text(errno));
    if (ended) return "";
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
        fail("the picker could not be run: " + command);
    // dmenu and its kin exit 1 when the user cancels.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "";
    chosen = chosen.substr(0, chosen.find('\n'));
    if (!chosen.empty() && chosen.back() == '\r') chosen.pop_back();
    return chosen;
}

} // namespace

std::string find_picker() {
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
    return "";
}

void picker_for(const std::string &tmpl) {
    if (tmpl.find("{choice:") == std::string::npos && tmpl.find("{snippet:") == std::string::npos)
        return;
    const std::string command = find_picker();
    if (command.empty()) return;
    json_object config;
    config.str("picker", command);
    if (!qv_configure(config.text().c_str())) fail_library("cannot configure the library");
}

int choose_line(const std::vector<std::string> &lines, bool for_worker) {
    const std::string command = find_picker();
    if (command.empty())
        fail("no picker to show the list: install fuzzel, wofi, rofi or bemenu (Wayland), rofi or "
             "dmenu (X11), or fzf, or name one with `quavel config set picker COMMAND`");
    std::string input;
    for (const auto &line : lines)
        input += line + "\n";
    const std::string chosen = run_picker(command, input, for_worker);
    if (chosen.empty()) return -1;
    for (size_t i = 0; i < lines.size(); i++)
        if (lines[i] == chosen) return (int)i;
    fail("the picker chose a line that is not in the list");
}

int choose_snippet(const std::vector<snippet> &snippets, bool for_worker) {
    std::vector<std::string> lines;
    for (const auto &sn : snippets)
        lines.push_back(list_line(sn));
    return choose_line(lines, for_worker);
}

} // namespace quavel_cli
