// setup gnome: what GNOME needs from the user once, done for them when they ask, and undone with
// --remove. The GNOME Shell extension that names the focused window is copied into the user's
// extensions and enabled in GNOME's settings (GNOME on Wayland loads a new extension only at the
// next login); with --hotkey, a custom shortcut runs `quavel trigger`, as GNOME gives no
// application a key of its own. Settings are changed through the `gsettings` program, so that
// the command needs no desktop library.
//
// setup kde: KWin lets a program type (fake input) and see the active window (window management)
// only when an installed .desktop file names it; the build installs one for the installed
// quavel, and this writes one for this quavel into the user's applications (a ~/.local install, a
// build run in place), taken back with --remove.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "atomic_file.h"
#include "commands.h"
#include "failure.h"
#include "hotkey.h"

extern char **environ;

namespace quavel_cli {

namespace {

const char *const k_uuid = "focus@quavel";
const char *const k_shell_schema = "org.gnome.shell";
const char *const k_keys_schema = "org.gnome.settings-daemon.plugins.media-keys";
const char *const k_binding_path =
    "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/quavel/";

struct setup_opts {
    std::string hotkey;
    bool remove = false;
};

// Runs argv (looked up on PATH, never through a shell); its standard output into *out. Its exit
// status, or -1 when it could not run.
int run(const std::vector<std::string> &argv, std::string *out = nullptr) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(p[1]);
    std::string got;
    char buf[4096];
    ssize_t n;
    while (rc == 0 && ((n = read(p[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)))
        if (n > 0) got.append(buf, (size_t)n);
    close(p[0]);
    if (rc != 0) return -1;
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (out) *out = got;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string gsettings_get(const std::string &schema, const std::string &key) {
    std::string out;
    if (run({"gsettings", "get", schema, key}, &out) != 0)
        fail("cannot read the GNOME setting " + schema + " " + key +
             " (is GNOME installed? `gsettings` must be on PATH)");
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

void gsettings_set(const std::string &schema, const std::string &key, const std::string &value) {
    if (run({"gsettings", "set", schema, key, value}) != 0)
        fail("cannot change the GNOME setting " + schema + " " + key);
}

// A string as GVariant text: in single quotes, with backslash and quote escaped.
std::string variant_string(const std::string &s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\\' || c == '\'') out += '\\';
        out += c;
    }
    return out + "'";
}

// The strings of a GVariant string list as gsettings prints it ("['a', 'b']", "@as []").
std::vector<std::string> parse_string_list(const std::string &text) {
    std::vector<std::string> out;
    for (size_t i = 0; i < text.size(); i++) {
        char q = text[i];
        if (q != '\'' && q != '"') continue;
        std::string s;
        for (i++; i < text.size() && text[i] != q; i++) {
            if (text[i] == '\\' && i + 1 < text.size()) i++;
            s += text[i];
        }
        out.push_back(s);
    }
    return out;
}

std::string string_list(const std::vector<std::string> &items) {
    if (items.empty()) return "@as []";
    std::string out = "[";
    for (size_t i = 0; i < items.size(); i++)
        out += (i ? ", " : "") + variant_string(items[i]);
    return out + "]";
}

// Adds (or takes out) item of the list setting; true when it changed.
bool list_update(const std::string &schema, const std::string &key, const std::string &item,
                 bool add) {
    std::vector<std::string> items = parse_string_list(gsettings_get(schema, key));
    std::vector<std::string> kept;
    bool had = false;
    for (const std::string &s : items) {
        if (s == item)
            had = true;
        else
            kept.push_back(s);
    }
    if (had == add) return false;
    if (add) kept.push_back(item);
    gsettings_set(schema, key, string_list(kept));
    return true;
}

std::string self_exe() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) fail("cannot tell where this program is: " + errno_text(errno));
    return std::string(buf, (size_t)n);
}

std::string data_home() {
    const char *x = getenv("XDG_DATA_HOME");
    if (x && x[0] == '/') return x;
    const char *home = getenv("HOME");
    if (!home || home[0] != '/') fail("HOME is not set: cannot find your GNOME extensions");
    return std::string(home) + "/.local/share";
}

// The running (or installed) GNOME Shell's major version, 0 when unknown.
int shell_major() {
    std::string out;
    if (run({"gnome-shell", "--version"}, &out) != 0) return 0;
    size_t digit = out.find_first_of("0123456789");
    return digit == std::string::npos ? 0 : atoi(out.c_str() + digit);
}

// The extension as the build shipped it, in the form this GNOME Shell loads.
std::string shipped_extension(int major) {
    std::string form = major > 0 && major <= 44 ? "legacy" : "esm";
    std::string exe = self_exe();
    std::string bin = exe.substr(0, exe.rfind('/'));
    std::string dir =
        bin.substr(0, bin.rfind('/')) + "/share/quavel/gnome-shell/" + form + "/" + k_uuid;
    struct stat st;
    if (stat((dir + "/extension.js").c_str(), &st) != 0)
        fail("the GNOME Shell extension is not where this build puts it: " + dir);
    return dir;
}

std::string read_all(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// ctrl+alt+e as GNOME writes a shortcut: <Control><Alt>e.
std::string gnome_accelerator(const std::string &keys) {
    std::string out, part;
    std::vector<std::string> parts;
    std::stringstream ss(keys);
    while (std::getline(ss, part, '+'))
        parts.push_back(part);
    for (size_t i = 0; i + 1 < parts.size(); i++) {
        std::string m = parts[i];
        for (char &c : m)
            c = (char)tolower((unsigned char)c);
        if (m == "ctrl")
            out += "<Control>";
        else if (m == "shift")
            out += "<Shift>";
        else if (m == "alt")
            out += "<Alt>";
        else if (m == "super")
            out += "<Super>";
        else if (m == "meta")
            out += "<Meta>";
        else
            usage_fail("--hotkey: GNOME shortcuts cannot use " + parts[i]);
    }
    return out + parts.back();
}

void install_extension() {
    int major = shell_major();
    std::string from = shipped_extension(major);
    std::string to = data_home() + "/gnome-shell/extensions/" + k_uuid;
    std::error_code ec;
    std::filesystem::create_directories(to, ec);
    if (ec) fail("cannot make " + to + ": " + ec.message());
    for (const char *f : {"extension.js", "metadata.json"})
        write_file_atomically(to + "/" + f, read_all(from + "/" + f), 0644);
    list_update(k_shell_schema, "enabled-extensions", k_uuid, true);
    note("installed and enabled the quavel GNOME Shell extension in " + to +
         "; it tells quavel which application has the focus, so rules for applications apply. "
         "GNOME on Wayland loads it at your next login");
}

// A word as GLib's command-line parser reads it (GNOME splits the shortcut's command so): in single
// quotes, a quote inside ended, escaped and begun again.
std::string shell_word(const std::string &s) {
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

void bind_hotkey(const std::string &keys, const std::string &accel, const std::string &store) {
    std::string schema = std::string(k_keys_schema) + ".custom-keybinding:" + k_binding_path;
    // The worker of the store named here, when one is.
    std::string command = shell_word(self_exe()) +
                          (store.empty() ? std::string() : " --store " + shell_word(store)) +
                          " trigger";
    gsettings_set(schema, "name", variant_string("quavel trigger"));
    gsettings_set(schema, "command", variant_string(command));
    gsettings_set(schema, "binding", variant_string(accel));
    list_update(k_keys_schema, "custom-keybindings", k_binding_path, true);
    note("bound " + keys + " (" + accel + ") to `" + command +
         "` as a GNOME custom shortcut; start the worker with `quavel start --hotkey " + keys +
         "`");
}

void remove_all() {
    std::string to = data_home() + "/gnome-shell/extensions/" + k_uuid;
    std::error_code ec;
    std::filesystem::remove_all(to, ec);
    if (ec) fail("cannot remove " + to + ": " + ec.message());
    list_update(k_shell_schema, "enabled-extensions", k_uuid, false);
    std::string schema = std::string(k_keys_schema) + ".custom-keybinding:" + k_binding_path;
    if (list_update(k_keys_schema, "custom-keybindings", k_binding_path, false))
        for (const char *key : {"name", "command", "binding"})
            run({"gsettings", "reset", schema, key});
    note("removed the quavel GNOME Shell extension and the quavel shortcut; GNOME stops running "
         "the extension at your next login");
}

int cmd_setup_gnome(const global_options &g, const setup_opts &o) {
    if (o.remove) {
        if (!o.hotkey.empty()) usage_fail("setup gnome: --remove takes no --hotkey");
        remove_all();
        return exit_ok;
    }
    // Every check before anything is changed: a refused shortcut leaves no extension behind.
    std::string accel;
    if (!o.hotkey.empty()) {
        std::string problem = hotkey_problem(o.hotkey);
        if (!problem.empty()) usage_fail("--hotkey: " + problem);
        accel = gnome_accelerator(o.hotkey);
    }
    install_extension();
    // Absolute: GNOME runs the shortcut's command from a directory of its own.
    if (!o.hotkey.empty())
        bind_hotkey(o.hotkey, accel,
                    g.store.empty() ? "" : std::filesystem::absolute(g.store).string());
    return exit_ok;
}

const char *const k_kde_grant = "/applications/quavel.desktop";

int cmd_setup_kde(const setup_opts &o) {
    std::string path = data_home() + k_kde_grant;
    if (o.remove) {
        if (unlink(path.c_str()) != 0 && errno != ENOENT)
            fail("cannot remove " + path + ": " + errno_text(errno));
        note("removed " + path +
             "; KWin no longer lets this quavel type or see the active "
             "window (unless an installed grant file names it), from its next start");
        return exit_ok;
    }
    // The Exec key gives some characters meanings of their own (field codes, quoting): a path with
    // any is refused rather than written to mean another program.
    std::string exe = self_exe();
    if (exe.find_first_not_of(
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/._+-") !=
        std::string::npos)
        fail("cannot name " + exe +
             " in a .desktop file: move quavel to a path of letters, digits and . _ + - only");
    std::error_code ec;
    std::filesystem::create_directories(data_home() + "/applications", ec);
    if (ec) fail("cannot make " + data_home() + "/applications: " + ec.message());
    write_file_atomically(path,
                          "[Desktop Entry]\nType=Application\nName=quavel\n"
                          "Comment=Snippet expansion: lets KWin accept the keys quavel types\n"
                          "Exec=" +
                              exe +
                              "\nNoDisplay=true\n"
                              "X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input,"
                              "org_kde_plasma_window_management\n",
                          0644);
    note("wrote " + path + ": KWin lets " + exe +
         " type and see the active window (within a second; on Plasma 6 once its menu cache has "
         "been rebuilt, at the latest at your next login); `quavel setup kde --remove` takes it "
         "back");
    return exit_ok;
}

} // namespace

void add_setup_commands(command_context &ctx) {
    action &run_it = ctx.selected;
    const global_options &g = ctx.globals;
    auto *setup = ctx.app.add_subcommand("setup", "Set up a desktop for quavel, or undo it");
    setup->require_subcommand(1);
    auto o = std::make_shared<setup_opts>();
    auto *gnome = setup->add_subcommand(
        "gnome", "Install and enable the GNOME Shell extension that names the focused "
                 "application (from the next login); with --hotkey, bind a shortcut to "
                 "`quavel trigger`");
    gnome->add_option("--hotkey", o->hotkey, "Keys such as ctrl+alt+e, as for start --hotkey")
        ->type_name("KEYS");
    gnome->add_flag("--remove", o->remove, "Remove the extension and the shortcut");
    gnome->callback([&g, &run_it, o] { run_it = [&g, o] { return cmd_setup_gnome(g, *o); }; });
    auto ko = std::make_shared<setup_opts>();
    auto *kde = setup->add_subcommand(
        "kde", "Write the grant file with which KWin lets this quavel type and see the active "
               "application");
    kde->add_flag("--remove", ko->remove, "Remove the grant file");
    kde->callback([&run_it, ko] { run_it = [ko] { return cmd_setup_kde(*ko); }; });
}

} // namespace quavel_cli
