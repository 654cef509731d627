// Typing rate and fidelity of the X11 backend against xdotool, on one private Xvfb, into the same
// recording client, with the same 2,000-character mixed text. Run by bench/typing_vs_xdotool.sh.
//
//   qv_typing_bench [CHARS [--narrow]]
// gtest before Xlib: Xlib's macros (None, Bool) clash with gtest's names (the fixture uses gtest).
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/platform_ops.h"
#include "platform/x11/x11_hooks.h"
#include "platform/x11/x11_spare_keys.h"
#include "platform/x11/x11_test_hooks.h"
#include "quavel.h"
#include "support/monotonic_clock.h"
#include "support/typing_text.h"
#include "x11/x11_fixture.h"

namespace {

struct result {
    double seconds;
    size_t received, errors;
};

// Starts a client, runs typist, and waits until the text has arrived or nothing came for 2 s.
template <typename F> result run(const std::string &dir, const std::string &text, F typist) {
    x11_client c;
    if (!client_start(&c, dir + "/received.txt")) {
        fprintf(stderr, "client did not start\n");
        exit(1);
    }
    uint64_t start = now_us();
    typist();
    uint64_t last_growth = arrival_us([&] { return client_text(&c); }, text, start);
    std::string got = client_text(&c);
    client_stop(&c);
    std::vector<uint32_t> want = decode(text), have = decode(got);
    return {(double)(last_growth - start) / 1e6, have.size(), edit_distance(want, have)};
}

void xdotool(const std::string &file, const char *delay) {
    std::vector<std::string> argv = {"xdotool", "type"};
    if (delay) argv.insert(argv.end(), {"--delay", delay});
    argv.insert(argv.end(), {"--file", file});
    child_process p;
    if (!child_start(&p, argv)) {
        fprintf(stderr, "xdotool is not installed\n");
        exit(1);
    }
    child_wait(&p);
}

} // namespace

int main(int argc, char **argv) {
    size_t chars = argc > 1 ? (size_t)atol(argv[1]) : 2000;
    bool narrow = argc > 2 && std::string(argv[2]) == "--narrow";
    x11_bench bench;
    x11_bench_start(&bench);
    const std::string &dir = bench.dir;
    std::string text = mixed_text(chars, narrow), file = dir + "/text.txt";
    std::ofstream(file, std::ios::binary) << text;
    char err[256];
    if (!platform_select("x11", err, sizeof err)) {
        fprintf(stderr, "%s\n", err);
        return 1;
    }
    size_t n = decode(text).size();
    printf("text: %zu characters, %zu bytes, display %s\n\n", n, text.size(),
           bench.server.display.c_str());
    printf("%-28s %10s %12s %10s %16s %16s\n", "typist", "seconds", "chars/s", "received",
           "wrong or lost", "keymap changes");
    struct method {
        const char *name;
        std::function<void()> typist;
        bool quavel = false;
    };
    std::vector<method> methods = {
        {"quavel type_text_utf8", [&] { type_text_utf8(text.c_str(), 0); }, true},
        {"xdotool type --delay 0", [&] { xdotool(file, "0"); }},
        {"xdotool type (12 ms default)", [&] { xdotool(file, nullptr); }},
    };
    for (const method &m : methods) {
        x11_restore_keymap_for_tests(); // every typist starts from the same keymap
        uint64_t before = x11_keymap_changes;
        result r = run(dir, text, m.typist);
        // Counted with the give-back of what the typing borrowed; xdotool's own are not seen.
        x11_restore_keymap_for_tests();
        std::string changes = m.quavel ? std::to_string(x11_keymap_changes - before) : "-";
        printf("%-28s %10.3f %12.0f %10zu %16zu %16s\n", m.name, r.seconds,
               r.seconds > 0 ? (double)n / r.seconds : 0.0, r.received, r.errors, changes.c_str());
        fflush(stdout);
    }
    x11_restore_keymap_for_tests();
    x11_bench_stop(&bench);
    return 0;
}
