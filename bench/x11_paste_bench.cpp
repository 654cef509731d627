// Typing against pasting into xterm, by length: where a paste becomes the quicker way. Run by
// bench/paste_vs_type.sh; the engine's paste threshold in auto is chosen from its figures.
//
//   qv_paste_bench [CHARS...]     (default 25 50 100 200 400 800 1600 3200)
// gtest before Xlib: Xlib's macros (None, Bool) clash with gtest's names (the fixture uses gtest).
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform_ops.h"
#include "platform/x11/x11_hooks.h"
#include "quavel.h"
#include "support/monotonic_clock.h"
#include "x11/x11_fixture.h"

namespace {

// Runs insert, then waits until the terminal's file has grown by text's length. Seconds until it
// had, and until insert returned (a paste returns once the clipboard is given back).
struct timing {
    double arrived, returned;
    bool whole;
};

template <typename F> timing measure(const x11_client &file, const std::string &text, F insert) {
    size_t before = client_text(&file).size();
    uint64_t start = now_us();
    std::atomic<uint64_t> returned{0};
    // On a thread of its own: a paste returns only after it has given the clipboard back.
    std::thread inserter([&] {
        insert();
        returned = now_us();
    });
    std::string got;
    uint64_t until = now_us() + 20000000;
    while ((got = client_text(&file)).size() < before + text.size() && now_us() < until)
        usleep(200);
    uint64_t arrived = now_us();
    inserter.join();
    bool whole = got.size() >= before + text.size() && got.compare(before, text.size(), text) == 0;
    return {(double)(arrived - start) / 1e6, (double)(returned.load() - start) / 1e6, whole};
}

} // namespace

int main(int argc, char **argv) {
    std::vector<size_t> sizes;
    for (int i = 1; i < argc; i++)
        sizes.push_back((size_t)atol(argv[i]));
    if (sizes.empty()) sizes = {25, 50, 100, 200, 400, 800, 1600, 3200};
    x11_bench bench;
    x11_bench_start(&bench);
    std::string why;
    xterm_proc term;
    if (!xterm_start(&term, bench.dir + "/term.txt", &why)) {
        fprintf(stderr, "%s\n", why.c_str());
        return 1;
    }
    char err[256];
    if (!platform_select("x11", err, sizeof err)) {
        fprintf(stderr, "%s\n", err);
        return 1;
    }
    xclip_owner user;
    if (!xclip_set(&user, "the user's clipboard")) {
        fprintf(stderr, "xclip is not installed\n");
        return 1;
    }
    x11_client file;
    file.out_path = term.out_path;
    const platform_ops *ops = platform_active();
    printf("into xterm on %s; seconds until the text had arrived (a paste: and until the clipboard "
           "was back)\n\n",
           bench.server.display.c_str());
    printf("%8s %10s %10s %12s %8s\n", "chars", "typed", "pasted", "paste call", "whole");
    for (size_t n : sizes) {
        std::string text;
        for (size_t i = 0; i < n; i++)
            text.push_back(i % 7 == 6 ? ' ' : (char)('a' + i % 26));
        timing t = measure(file, text, [&] { ops->type_text_utf8(text.c_str(), 0); });
        usleep(200000);
        timing p = measure(file, text,
                           [&] { ops->paste_text_utf8(text.c_str(), PASTE_KEYS_SHIFT_INSERT, 0); });
        usleep(200000);
        printf("%8zu %10.4f %10.4f %12.4f %8s\n", n, t.arrived, p.arrived, p.returned,
               t.whole && p.whole ? "yes" : "NO");
        fflush(stdout);
    }
    xclip_stop(&user);
    xterm_stop(&term);
    x11_bench_stop(&bench);
    return 0;
}
