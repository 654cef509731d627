// Latency of quavel's input method engine under a private headless gnome-shell, as a user types
// into foot (its shell reading each byte as it comes: `stty raw`): a plain key from its press to
// its arrival in the application, through the engine and through ibus-daemon without it (the
// engine's own cost per key), and the trigger's last key to the last character of a 100-character
// expansion (erasing, the commit's wait for the BackSpaces, the commit), there and into a GTK 4
// window. Keys are pressed on the
// seat's keyboard by another client of the remote desktop service, and timed from the moment the
// press is asked for. Run by bench/ibus_latency.sh beside the X11 figure.
//
//   qv_ibus_latency_bench [ROUNDS]
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gnome/gnome_fixture.h"
#include "platform/platform_ops.h"
#include "quavel.h"
#include "support/child_process.h"
#include "support/monotonic_clock.h"

namespace {

off_t size_of(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// Presses and lets go the key of keysym sym without waiting for the peer's answer, and waits
// until the file holds bytes bytes; the microseconds from the ask to the arrival, or 0 after 5 s.
uint64_t key_to_arrival(gnome_session *s, unsigned sym, const std::string &path, off_t bytes) {
    std::string line = "key " + std::to_string(sym) + "\n";
    uint64_t t0 = now_us();
    if (write(s->peer.in, line.data(), line.size()) != (ssize_t)line.size()) return 0;
    uint64_t t1 = 0;
    for (uint64_t until = t0 + 5000000; now_us() < until; usleep(100)) {
        if (size_of(path) >= bytes) {
            t1 = now_us();
            break;
        }
    }
    std::string reply;
    child_read_line(&s->peer, &reply, 15000);
    return t1 ? t1 - t0 : 0;
}

void tap(gnome_session *s, unsigned sym) {
    peer_command(s, "key " + std::to_string(sym));
}

struct stats {
    double median_ms, p90_ms, max_ms;
    size_t n;
};

stats summarise(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    if (v.empty()) return {0, 0, 0, 0};
    return {v[v.size() / 2], v[std::min(v.size() - 1, (v.size() * 9) / 10)], v.back(), v.size()};
}

void row(const char *what, const stats &st) {
    printf("%-52s %6.2fms %6.2fms %6.2fms %4zu\n", what, st.median_ms, st.p90_ms, st.max_ms, st.n);
}

int fail(const std::string &why) {
    fprintf(stderr, "qv_ibus_latency_bench: %s\n", why.c_str());
    return 1;
}

} // namespace

int main(int argc, char **argv) {
    int rounds = argc > 1 ? atoi(argv[1]) : 30;
    if (rounds < 1) rounds = 1;
    if (!dlopen(QV_GNOME_MODULE, RTLD_NOW | RTLD_GLOBAL)) return fail(dlerror());
    gnome_session s;
    s.shell = true;
    std::string why;
    if (!gnome_start(&s, &why)) return fail(why);
    char err[256] = "";
    if (!platform_select("gnome", err, sizeof err)) return fail(err);
    // 100 characters of ASCII, as in the X11 figure.
    std::string text;
    while (text.size() < 100)
        text += "The quick brown fox jumps over the lazy dog. ";
    text.resize(100);
    const std::string store = s.dir + "/bench-store.json";
    if (!qv_configure(("{\"store\":\"" + store + "\"}").c_str()) ||
        !qv_snippet_add(("{\"trigger\":\";bq\",\"text\":\"" + text + "\"}").c_str()))
        return fail(qv_last_error());

    child_process engine;
    child_options eo;
    eo.env = gnome_env(&s);
    eo.out = child_io::pipe;
    if (!child_start(&engine, {QV_IBUS_ENGINE, "--register", "--store", store}, eo))
        return fail("quavel-ibus did not start");
    std::string line;
    while (line != "ready")
        if (!child_read_line(&engine, &line, 20000)) return fail("quavel-ibus did not register");

    // A GTK 4 window first (it tells the engine the text around the caret, so the commit goes as
    // soon as the BackSpaces show there), then foot, which takes the focus from it.
    std::vector<double> gtk;
    std::string gtk_out;
    if (!gtk4_open(&s, &gtk_out, &why)) return fail(why);
    for (int i = 0; i < 300 && size_of(gtk_out) == 0; i++)
        tap(&s, 'x');
    if (size_of(gtk_out) == 0) return fail("the GTK window never received a key");
    usleep(200000);
    for (int i = 0; i < rounds; i++) {
        off_t before = size_of(gtk_out);
        tap(&s, ' ');
        tap(&s, ';');
        tap(&s, 'b');
        for (uint64_t until = now_us() + 5000000; now_us() < until; usleep(200))
            if (size_of(gtk_out) >= before + 3) break;
        usleep(20000);
        // The window holds its whole text: two characters fewer, then the expansion's.
        off_t want = size_of(gtk_out) - 2 + (off_t)text.size();
        if (uint64_t us = key_to_arrival(&s, 'q', gtk_out, want)) gtk.push_back(us / 1000.0);
        usleep(150000);
    }

    const std::string out = s.dir + "/received";
    child_process foot;
    child_options fo;
    fo.env = gnome_env(&s);
    fo.clear_env = true;
    fo.in = fo.out = fo.err = child_io::null;
    if (!child_start(&foot, {"foot", "-e", "sh", "-c", "stty raw -echo; exec cat >> " + out}, fo))
        return fail("foot did not start");
    // Keys reach it once it is mapped and focused (and the engine then has its focus).
    for (int i = 0; i < 300 && size_of(out) == 0; i++)
        tap(&s, 'x');
    if (size_of(out) == 0) return fail("foot never received a key");
    usleep(200000);

    std::vector<double> through, trigger, without;
    for (int i = 0; i < rounds; i++) {
        if (uint64_t us = key_to_arrival(&s, 'a', out, size_of(out) + 1))
            through.push_back(us / 1000.0);
        usleep(20000);
    }
    for (int i = 0; i < rounds; i++) {
        tap(&s, ' ');
        tap(&s, ';');
        tap(&s, 'b');
        // Let " ;b" arrive, then the q: two BackSpaces (DEL in raw mode) and the text.
        for (uint64_t until = now_us() + 5000000; now_us() < until; usleep(200))
            if (size_of(out) >= 3) break;
        usleep(20000);
        off_t want = size_of(out) + 2 + (off_t)text.size();
        if (uint64_t us = key_to_arrival(&s, 'q', out, want)) trigger.push_back(us / 1000.0);
        // Past the engine's holding after the commit.
        usleep(150000);
    }
    // The same keys with the engine gone: ibus-daemon passes them on by itself.
    child_stop(&engine);
    usleep(500000);
    for (int i = 0; i < rounds; i++) {
        if (uint64_t us = key_to_arrival(&s, 'a', out, size_of(out) + 1))
            without.push_back(us / 1000.0);
        usleep(20000);
    }
    child_stop(&foot);
    std::string version;
    child_options vo;
    vo.out = child_io::pipe;
    child_run({"gnome-shell", "--version"}, vo, &version, 10000);
    gnome_stop(&s);

    printf("quavel-ibus under headless %s", version.c_str());
    printf("foot (raw), %d rounds; key press asked for on the remote desktop service\n\n", rounds);
    printf("%-52s %8s %8s %8s %4s\n", "", "median", "p90", "max", "n");
    row("plain key through the engine to the application", summarise(through));
    row("plain key, ibus-daemon without the engine", summarise(without));
    row("trigger's last key to last character (100 chars)", summarise(trigger));
    row("the same into a GTK 4 window", summarise(gtk));
    return through.size() == (size_t)rounds && trigger.size() == (size_t)rounds &&
                   gtk.size() == (size_t)rounds && without.size() == (size_t)rounds
               ? 0
               : 1;
}
