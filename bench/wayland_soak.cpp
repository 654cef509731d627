// The Wayland soak: a key-input worker (`quavel start`) on a private headless sway with foot and
// GTK 3 and GTK 4 text views; idle first, then typing through the seat (wtype) with triggers the
// worker expands and `quavel expand` of a long snippet, round after round in each application.
// At the end every application must still run and hold exactly what was typed into it. Run by
// bench/wayland_soak.sh.
//
//   qv_wayland_soak QUAVEL IDLE_SECONDS BUSY_SECONDS
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/fixture.h"
#include "wayland/wayland_fixture.h"

namespace {

const char *k_address = "123 Example Street\nAuckland 1010\nNew Zealand";

struct app {
    const char *name = "";
    pid_t pid = -1;
    std::string out, expected;
};

double cpu_seconds(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t end = stat.rfind(')');
    unsigned long long v[13] = {};
    char state;
    if (end == std::string::npos ||
        sscanf(stat.c_str() + end + 1,
               " %c %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu", &state, &v[0],
               &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10], &v[11]) != 13)
        return 0;
    return (double)(v[10] + v[11]) / (double)sysconf(_SC_CLK_TCK);
}

bool focus(sway_session *s, pid_t pid) {
    run_as_user(s, {"swaymsg", "-s", s->swaysock, "[pid=" + std::to_string(pid) + "]", "focus"});
    for (int i = 0; i < 200; i++) {
        if (sway_focused_pid_for_tests(s) == pid) return true;
        usleep(20000);
    }
    return false;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: qv_wayland_soak QUAVEL IDLE_SECONDS BUSY_SECONDS\n");
        return 2;
    }
    const std::string quavel = argv[1];
    const int idle = atoi(argv[2]), busy = atoi(argv[3]);
    sway_session s;
    std::string why;
    if (!sway_start(&s, &why)) {
        fprintf(stderr, "soak: %s\n", why.c_str());
        return 1;
    }
    std::string store = s.dir + "/store.json";
    std::string long_text;
    for (int i = 0; long_text.size() < 2000; i++)
        long_text += "Line " + std::to_string(i) + ": Grüße, Ωμέγα, Привет, the quick brown fox\n";
    child_options quiet;
    quiet.out = child_io::null;
    child_run({quavel, "--store", store, "add", ";long", long_text}, quiet);
    child_process worker;
    child_options o;
    int log = open((s.dir + "/worker.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    o.out_fd = o.err_fd = log;
    if (!child_start(&worker, {quavel, "--store", store, "start", "--poll-ms", "20"}, o) ||
        !wait_until([&] {
            return child_run({quavel, "--store", store, "status"}) == 0;
        })) {
        fprintf(stderr, "soak: the worker did not start\n");
        return 1;
    }
    std::vector<app> apps(3);
    apps[0].name = "foot", apps[1].name = "gtk3", apps[2].name = "gtk4";
    for (app &a : apps) {
        a.out = session_path(&s, a.name);
        std::vector<std::string> argv_ =
            a.name == std::string("foot")
                ? std::vector<std::string>{"foot", "-e", "sh", "-c", "cat > " + a.out}
                : std::vector<std::string>{"/usr/bin/python3", QV_GTK_TEXT_VIEW,
                                           a.name == std::string("gtk3") ? "3.0" : "4.0", a.out};
        a.pid = app_start(&s, argv_, a.out, &why);
        if (a.pid <= 0) {
            fprintf(stderr, "soak: %s\n", why.c_str());
            return 1;
        }
    }
    const pid_t watched[] = {s.sway.pid, worker.pid, apps[0].pid, apps[1].pid, apps[2].pid};
    const char *names[] = {"sway", "worker", "foot", "gtk3", "gtk4"};
    double before[5];
    for (int i = 0; i < 5; i++)
        before[i] = cpu_seconds(watched[i]);
    printf("idle for %d s\n", idle);
    fflush(stdout);
    sleep((unsigned)idle);
    for (int i = 0; i < 5; i++)
        printf("  idle cpu %-6s %6.2f s of %d s\n", names[i], cpu_seconds(watched[i]) - before[i],
               idle);
    printf("busy for %d s\n", busy);
    fflush(stdout);
    int rounds = 0, expands = 0;
    size_t typed = 0;
    for (time_t end = time(nullptr) + busy; time(nullptr) < end; rounds++) {
        app &a = apps[(size_t)rounds % apps.size()];
        if (!focus(&s, a.pid)) break;
        std::string words = "round " + std::to_string(rounds) + " see you >>addr";
        // wtype's keymap carries only what it types, and becomes the seat's (the user's) keymap:
        // an X and a BackSpace first give it a BackSpace, as a real keyboard has.
        run_as_user(&s, {"wtype", "X", "-k", "BackSpace", words});
        std::string expect = "round " + std::to_string(rounds) + " see you " + k_address;
        // The worker erases the trigger and types the address: the next keys wait for it.
        usleep(300000);
        if (rounds % 5 == 0) {
            child_run({quavel, "--store", store, "expand", ";long"}, quiet);
            expect += long_text;
            expands++;
        }
        run_as_user(&s, {"wtype", "-k", "Return"});
        expect += "\n";
        a.expected += expect;
        typed += expect.size();
    }
    // foot's cat and the views' saves catch up.
    bool whole = true;
    for (app &a : apps) {
        for (int i = 0; i < 300 && read_file(a.out) != a.expected; i++)
            usleep(100000);
        bool alive = kill(a.pid, 0) == 0;
        std::string got = read_file(a.out);
        bool same = got == a.expected;
        if (!same) {
            size_t at = 0;
            while (at < got.size() && at < a.expected.size() && got[at] == a.expected[at])
                at++;
            size_t from = at > 60 ? at - 60 : 0;
            printf("  %s differs at byte %zu of %zu:\n    expected ...%s\n    got      ...%s\n",
                   a.name, at, got.size(), a.expected.substr(from, 120).c_str(),
                   got.substr(from, 120).c_str());
        }
        printf("  %-5s %s, %s (%zu bytes expected)\n", a.name, alive ? "alive" : "GONE",
               same ? "holds every byte typed" : "DIFFERS", a.expected.size());
        whole = whole && alive && same;
    }
    bool worker_alive = kill(worker.pid, 0) == 0;
    printf("  worker %s; %d rounds, %d long expansions, %zu bytes typed\n",
           worker_alive ? "alive" : "GONE", rounds, expands, typed);
    child_stop(&worker);
    close(log);
    sway_stop(&s);
    bool ok = whole && worker_alive;
    printf("soak: %s\n", ok ? "every application alive, nothing lost" : "FAILED");
    return ok ? 0 : 1;
}
