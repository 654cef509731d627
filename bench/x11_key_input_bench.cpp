// Latency of expansion as the user types, on a private Xvfb: the time from the trigger's last key
// (sent through XTest, as a user's typing tool would) to the last character of a 100-character
// expansion arriving in the recording client, beside the time quavel needs to type the same text
// on its own. The difference is what seeing the key, matching and erasing the trigger cost. Then
// the same expansion pasted (the client's rule says paste; it pastes on Ctrl+V): with nothing on
// the clipboard, with xclip owning it (a fresh copy each round, as after the user copied), and with
// the clipboard quavel gave back after the paste before. Run by bench/key_input_latency.sh.
//
//   qv_key_input_bench [ROUNDS]
// gtest before Xlib: Xlib's macros (None, Bool) clash with gtest's names (the fixture uses gtest).
#include <gtest/gtest.h>

#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/engine.h"
#include "platform/platform_ops.h"
#include "quavel.h"
#include "support/monotonic_clock.h"
#include "x11/x11_fixture.h"

namespace {

// Waits until the client has received bytes bytes; the time it came, or 0 after 5 s.
uint64_t arrived(const x11_client *c, size_t bytes) {
    for (uint64_t until = now_us() + 5000000; now_us() < until; usleep(200)) {
        uint64_t t = now_us();
        if (client_text(c).size() >= bytes) return t;
    }
    return 0;
}

void tap(KeySym ks) {
    Display *d = test_display();
    KeyCode kc = XKeysymToKeycode(d, ks);
    XTestFakeKeyEvent(d, kc, True, CurrentTime);
    XTestFakeKeyEvent(d, kc, False, CurrentTime);
    XSync(d, False);
}

struct stats {
    double median_ms, p90_ms, max_ms;
};

stats summarise(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    if (v.empty()) return {0, 0, 0};
    return {v[v.size() / 2], v[(v.size() * 9) / 10 < v.size() ? (v.size() * 9) / 10 : v.size() - 1],
            v.back()};
}

} // namespace

int main(int argc, char **argv) {
    int rounds = argc > 1 ? atoi(argv[1]) : 50;
    if (rounds < 1) rounds = 1;
    x11_bench bench;
    x11_bench_start(&bench);
    const std::string &dir = bench.dir;
    // 100 characters of ASCII: what the layout has, so no keymap change is part of either figure.
    std::string text;
    while (text.size() < 100)
        text += "The quick brown fox jumps over the lazy dog. ";
    text.resize(100);
    std::string cfg = "{\"backend\":\"x11\",\"key_input\":true,\"store\":\"" + dir + "/s.json\"}";
    if (!qv_configure(cfg.c_str())) {
        fprintf(stderr, "%s\n", qv_last_error());
        return 1;
    }
    for (const char *trigger : {"qqx", "qqp"}) {
        std::string snippet =
            std::string("{\"trigger\":\"") + trigger + "\",\"text\":\"" + text + "\"}";
        if (!qv_snippet_add(snippet.c_str())) {
            fprintf(stderr, "%s\n", qv_last_error());
            return 1;
        }
    }
    if (!qv_rule_set("qv_x11_client", "{\"allow\":true}")) {
        fprintf(stderr, "%s\n", qv_last_error());
        return 1;
    }
    x11_client c;
    if (!client_start(&c, dir + "/received.txt", "--paste", "--net-wm-pid")) {
        fprintf(stderr, "client did not start\n");
        return 1;
    }
    // quavel typing the text on its own.
    std::vector<double> own;
    for (int i = 0; i < rounds; i++) {
        size_t before = client_text(&c).size();
        uint64_t t0 = now_us();
        type_text_utf8(text.c_str(), 0);
        uint64_t t1 = arrived(&c, before + text.size());
        if (t1) own.push_back((double)(t1 - t0) / 1000.0);
    }
    // A user typing " qqx": from the x's key to the expansion's last character.
    if (!qv_start(nullptr)) {
        fprintf(stderr, "%s\n", qv_last_error());
        return 1;
    }
    usleep(200000);
    std::vector<double> typed;
    for (int i = 0; i < rounds; i++) {
        size_t before = client_text(&c).size();
        tap(XK_space);
        tap(XK_q);
        tap(XK_q);
        uint64_t t0 = now_us();
        tap(XK_x);
        // " qqx" arrives, three BackSpaces erase "qqx", then the text.
        uint64_t t1 = arrived(&c, before + 4 + 3 + text.size());
        if (t1) typed.push_back((double)(t1 - t0) / 1000.0);
        usleep(20000);
    }
    // Pasted: the rule switched to paste once the typed rounds are done.
    if (!qv_rule_set("qv_x11_client", "{\"allow\":true,\"inject\":\"paste\"}")) {
        fprintf(stderr, "%s\n", qv_last_error());
        return 1;
    }
    const char *owners[] = {"pasted, nothing on the clipboard", "pasted, xclip owns the clipboard",
                            "pasted, quavel owns it (given back)"};
    std::vector<double> pasted[3];
    xclip_owner user;
    Display *d = test_display();
    Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
    for (int i = 0; i < rounds; i++) {
        for (int o = 0; o < 3; o++) {
            if (o == 0) {
                xclip_stop(&user);
                XSetSelectionOwner(d, clipboard, None, CurrentTime);
                XSync(d, False);
            } else if (o == 1 && !xclip_set(&user, "the user's clipboard")) {
                fprintf(stderr, "xclip did not take the clipboard (is it installed?)\n");
                return 1;
            }
            long long expanded = engine_expanded();
            size_t before = client_text(&c).size();
            tap(XK_space);
            tap(XK_q);
            tap(XK_q);
            uint64_t t0 = now_us();
            tap(XK_p);
            uint64_t t1 = arrived(&c, before + 4 + 3 + text.size());
            if (t1) pasted[o].push_back((double)(t1 - t0) / 1000.0);
            // The next round begins once this paste has given the clipboard back.
            for (uint64_t until = now_us() + 5000000;
                 engine_expanded() == expanded && now_us() < until;)
                usleep(1000);
        }
    }
    xclip_stop(&user);
    qv_stop();
    stats a = summarise(own), b = summarise(typed);
    printf("100-character expansion, %d rounds, display %s\n\n", rounds,
           bench.server.display.c_str());
    printf("%-44s %8s %8s %8s %6s\n", "", "median", "p90", "max", "n");
    printf("%-44s %6.2fms %6.2fms %6.2fms %6zu\n", "quavel types the text (type_text_utf8)",
           a.median_ms, a.p90_ms, a.max_ms, own.size());
    printf("%-44s %6.2fms %6.2fms %6.2fms %6zu\n", "trigger's last key to last character",
           b.median_ms, b.p90_ms, b.max_ms, typed.size());
    printf("%-44s %6.2fms\n", "difference (see, match, erase) at the median",
           b.median_ms - a.median_ms);
    bool all = true;
    for (int o = 0; o < 3; o++) {
        stats p = summarise(pasted[o]);
        printf("%-44s %6.2fms %6.2fms %6.2fms %6zu\n", owners[o], p.median_ms, p.p90_ms, p.max_ms,
               pasted[o].size());
        all = all && pasted[o].size() == (size_t)rounds;
    }
    client_stop(&c);
    x11_bench_stop(&bench);
    return all && own.size() == (size_t)rounds && typed.size() == (size_t)rounds ? 0 : 1;
}
