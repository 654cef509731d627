// What keymap changes cost a desktop, on one private Xvfb with a real window manager: the window
// manager's CPU time per change while quavel types texts needing them, and how long a GTK and a Qt
// editor take to hold a 5,000-character mixed text typed into them. Each case runs with the spare
// keycodes written and given back one XKB request at a time and, side by side, with the core
// requests of one run of adjacent keycodes each (what a server without XKB gets).
// Run by bench/keymap_cost.sh.
//
//   qv_keymap_cost_bench [--wm-only | --editors-only] [--editor=NAME] [RUNS]
// gtest before Xlib: Xlib's macros (None, Bool) clash with gtest's names (the fixture uses gtest).
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platform_ops.h"
#include "platform/x11/x11_spare_keys.h"
#include "platform/x11/x11_test_hooks.h"
#include "quavel.h"
#include "support/monotonic_clock.h"
#include "support/typing_text.h"
#include "x11/x11_fixture.h"

extern char **environ;

namespace {

// The process's user and system CPU time in milliseconds, from /proc/PID/stat.
double cpu_ms(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t paren = all.rfind(')');
    if (paren == std::string::npos) return -1;
    std::istringstream rest(all.substr(paren + 2));
    std::vector<std::string> fields;
    for (std::string s; rest >> s;)
        fields.push_back(s);
    if (fields.size() < 13) return -1;
    // Fields 14 and 15 of the file (utime, stime); the first after ')' is field 3.
    double ticks = atof(fields[11].c_str()) + atof(fields[12].c_str());
    return ticks * 1000.0 / (double)sysconf(_SC_CLK_TCK);
}

// Waits until pid has used no CPU for 600 ms (at most 15 s) and returns its CPU time then.
double cpu_when_quiet(pid_t pid) {
    double last = cpu_ms(pid);
    uint64_t still_since = now_ms(), until = now_ms() + 15000;
    while (now_ms() - still_since < 600 && now_ms() < until) {
        usleep(50000);
        double now = cpu_ms(pid);
        if (now != last) {
            last = now;
            still_since = now_ms();
        }
    }
    return last;
}

// A window manager or an editor, its settings in home and its output thrown away.
child_process spawn(const std::vector<std::string> &args, const std::string &home) {
    child_options o;
    o.out = o.err = child_io::null;
    o.env = {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/config", "NO_AT_BRIDGE=1",
             "GSETTINGS_BACKEND=memory", "DBUS_SESSION_BUS_ADDRESS=disabled:"};
    child_process c;
    child_start(&c, args, o);
    return c;
}

// An editor or window manager is given 3 s to end before it is killed.
void stop(child_process *c) {
    child_stop(c, 3000);
}

int run_quiet(const std::vector<std::string> &args, std::string *out = nullptr) {
    child_options o;
    o.err = child_io::null;
    return child_run(args, o, out);
}

void remove_dir(const std::string &dir) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

bool wm_running(Display *d) {
    Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char *data = nullptr;
    bool found = XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, XA_WINDOW, &type,
                                    &format, &items, &after, &data) == Success &&
                 items == 1;
    if (data) XFree(data);
    return found;
}

std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The text without the blanks that start its lines: an editor that indents a new line as the one
// before (featherpad does by default) adds some there, and the keys typed are still all there.
std::string unindented(const std::string &text) {
    std::string out;
    bool line_start = true;
    for (char ch : text) {
        if (line_start && (ch == ' ' || ch == '\t')) continue;
        line_start = ch == '\n';
        out += ch;
    }
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct way {
    const char *name;
    bool core;
};
const way k_ways[] = {{"core, per run of keycodes", true}, {"one XKB request", false}};

// Types text with the chosen way of writing the spare keycodes, gives them back, and returns the
// keymap changes made and the window manager's CPU time until it was quiet again.
void type_and_give_back(const std::string &text, bool core, int spare_limit, pid_t wm,
                        uint64_t *changes, double *wm_ms) {
    x11_set_core_slot_writes_for_tests(core);
    x11_set_spare_limit_for_tests(spare_limit);
    double before = cpu_when_quiet(wm);
    uint64_t c0 = x11_keymap_changes;
    type_text_utf8(text.c_str(), 0);
    x11_restore_keymap_for_tests();
    *changes = x11_keymap_changes - c0;
    *wm_ms = cpu_when_quiet(wm) - before;
    x11_set_spare_limit_for_tests(0);
    x11_set_core_slot_writes_for_tests(false);
}

void wm_figures(const std::string &wm_name, pid_t wm, int runs) {
    x11_client client;
    char tmpl[] = "/tmp/qv-kmcost-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    if (!client_start(&client, dir + "/received.txt")) {
        fprintf(stderr, "recording client did not start\n");
        exit(1);
    }
    // 63 characters, 8 distinct ones outside the US layout.
    const std::string short_text =
        "Grüße aus Zürich: naïve café, 東京 → Ωmega, fine. ok then, bye!!!";
    struct text_case {
        const char *name;
        std::string text;
        int spare_limit;
    };
    const text_case cases[] = {
        {"63 chars, 8 outside the layout", short_text, 0},
        {"2,000 chars mixed", mixed_text(2000, false), 0},
        {"2,000 chars mixed, 4 spare keycodes", mixed_text(2000, false), 4},
        {"2,000 chars ASCII (no change)", std::string(2000, 'a'), 0},
    };
    printf("== %s: CPU time per keymap change (median of %d) ==\n", wm_name.c_str(), runs);
    printf("%-38s %-26s %8s %12s %14s\n", "text", "spare keycodes written", "changes", "wm CPU ms",
           "ms per change");
    for (const text_case &t : cases) {
        for (const way &w : k_ways) {
            std::vector<double> ms;
            uint64_t changes = 0;
            for (int r = 0; r < runs; r++) {
                double m;
                type_and_give_back(t.text, w.core, t.spare_limit, wm, &changes, &m);
                ms.push_back(m);
            }
            double med = median(ms);
            std::string per = changes ? std::to_string(med / (double)changes).substr(0, 6) : "-";
            printf("%-38s %-26s %8llu %12.0f %14s\n", t.name, w.name, (unsigned long long)changes,
                   med, per.c_str());
            fflush(stdout);
        }
    }
    printf("\n");
    client_stop(&client);
    remove_dir(dir);
}

// One editor run: starts it on an empty document, types text, and saves (Ctrl+S) every 200 ms
// until the file holds the whole text (its lines' indentation aside). Returns seconds from the
// start of typing, or -1.
double editor_run(const std::string &editor, const std::string &text, bool core, double *sent_s,
                  uint64_t *changes, size_t *wrong) {
    char tmpl[] = "/tmp/qv-kmcost-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string doc = dir + "/doc.txt", want = unindented(text);
    std::ofstream(doc).close();
    child_process app = spawn({editor, doc}, dir);
    std::string window;
    run_quiet({"xdotool", "search", "--sync", "--onlyvisible", "--name", "doc.txt"}, &window);
    window = window.substr(0, window.find('\n'));
    double result = -1;
    if (!window.empty() && run_quiet({"xdotool", "windowactivate", "--sync", window}) == 0) {
        usleep(500000); // the toolkit settles its input handling after the focus
        x11_set_core_slot_writes_for_tests(core);
        uint64_t c0 = x11_keymap_changes;
        uint64_t start = now_ms();
        type_text_utf8(text.c_str(), 0);
        *sent_s = (double)(now_ms() - start) / 1000.0;
        std::string got, last;
        uint64_t changed_at = now_ms();
        // Given up when the document has not changed for 15 s: the editor holds something else.
        while (now_ms() - changed_at < 15000) {
            run_quiet({"xdotool", "key", "ctrl+s"});
            got = read_file(doc);
            if (unindented(got) == want) {
                result = (double)(now_ms() - start) / 1000.0;
                break;
            }
            if (got != last) changed_at = now_ms();
            last = got;
            usleep(200000);
        }
        x11_restore_keymap_for_tests();
        *changes = x11_keymap_changes - c0;
        x11_set_core_slot_writes_for_tests(false);
        *wrong = edit_distance(decode(want), decode(unindented(got)));
    }
    stop(&app);
    remove_dir(dir);
    return result;
}

void editor_figures(const std::vector<std::string> &editors, int runs) {
    const std::string mixed = mixed_text(5000, false), ascii = mixed_text(5000, true);
    printf("== editors: a 5,000-character text, start of typing to the editor holding it "
           "(median of %d) ==\n",
           runs);
    printf("%-12s %-40s %8s %10s %12s %14s\n", "editor", "text, spare keycodes written", "changes",
           "sent s", "held s", "wrong or lost");
    struct variant {
        const char *name;
        const std::string *text;
        bool core;
    };
    // The ASCII and accented Latin text needs a single change: the editor's own pace, the floor.
    const variant variants[] = {
        {"mixed, core, per run of keycodes", &mixed, true},
        {"mixed, one XKB request", &mixed, false},
        {"narrow (ASCII, accented Latin)", &ascii, false},
    };
    const size_t nv = sizeof variants / sizeof variants[0];
    for (const std::string &editor : editors) {
        if (!have_program(editor.c_str())) {
            printf("%-12s skipped: not installed\n", editor.c_str());
            continue;
        }
        // The variants alternate, so that a busy machine slows them alike.
        std::vector<double> held[nv], sent[nv];
        uint64_t changes[nv] = {};
        size_t wrong[nv] = {};
        for (int r = 0; r < runs; r++) {
            for (size_t k = 0; k < nv; k++) {
                double s = 0;
                size_t wr = 0;
                double h =
                    editor_run(editor, *variants[k].text, variants[k].core, &s, &changes[k], &wr);
                held[k].push_back(h < 0 ? 999 : h);
                sent[k].push_back(s);
                wrong[k] = std::max(wrong[k], wr);
            }
        }
        for (size_t k = 0; k < nv; k++)
            printf("%-12s %-40s %8llu %10.3f %12.2f %14zu\n", editor.c_str(), variants[k].name,
                   (unsigned long long)changes[k], median(sent[k]), median(held[k]), wrong[k]);
        fflush(stdout);
    }
}

} // namespace

int main(int argc, char **argv) {
    bool wm_part = true, editors = true;
    int runs = 3;
    std::vector<std::string> editor_list = {"mousepad", "featherpad"};
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--wm-only")
            editors = false;
        else if (a == "--editors-only")
            wm_part = false;
        else if (a.rfind("--editor=", 0) == 0)
            editor_list = {a.substr(9)};
        else
            runs = std::max(1, atoi(argv[i]));
    }
    std::string wm_name;
    for (const char *w : {"openbox", "xfwm4", "metacity"})
        if (have_program(w)) {
            wm_name = w;
            break;
        }
    if (wm_name.empty()) {
        fprintf(stderr, "keymap_cost: no window manager installed (openbox, xfwm4 or metacity; "
                        "apt-get install openbox)\n");
        return 77;
    }
    x11_bench bench;
    x11_bench_start(&bench);
    const std::string &home = bench.dir;
    std::vector<std::string> wm_args = {wm_name};
    if (wm_name == "xfwm4") wm_args.push_back("--compositor=off");
    child_process wm = spawn(wm_args, home);
    for (int i = 0; i < 100 && !wm_running(test_display()); i++)
        usleep(100000);
    char err[256];
    if (!wm_running(test_display()) || !platform_select("x11", err, sizeof err)) {
        fprintf(stderr, "keymap_cost: %s did not start, or the backend did not open\n",
                wm_name.c_str());
        stop(&wm);
        x11_bench_stop(&bench);
        return 1;
    }
    printf("display %s, window manager %s (pid %d)\n\n", bench.server.display.c_str(),
           wm_name.c_str(), (int)wm.pid);
    if (wm_part) wm_figures(wm_name, wm.pid, runs);
    if (editors) editor_figures(editor_list, runs);
    x11_restore_keymap_for_tests();
    stop(&wm);
    x11_bench_stop(&bench);
    return 0;
}
