// Typing rate, latency and fidelity of the KDE backend, under a private headless KWin, each text
// into a fresh GTK 4 text view: ASCII texts of several lengths (typed through fake input), and the
// 2,000-character mixed and narrow texts of the X11 benchmark (pasted: the US layout has no key
// for most of their characters). A text's time runs from the call to the last character's
// arrival; the 20-character text's time is the latency an expansion is felt with. Run by
// bench/typing_kde_vs_x11.sh.
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kde_fixture.h"
#include "platform/platform_ops.h"
#include "quavel.h"
#include "support/fixture.h"
#include "support/monotonic_clock.h"
#include "support/typing_text.h"

namespace {

struct result {
    double seconds;
    size_t received, errors;
};

// ASCII words with capitals, digits and punctuation, chars long, ending in a line feed.
std::string ascii_text(size_t chars) {
    const std::string words = "The quick Brown fox, 42 jumps: over {the} lazy dog! ";
    std::string s;
    while (s.size() + 1 < chars)
        s += words[s.size() % words.size()];
    return s + "\n";
}

result run(kwin_session *s, const std::string &text) {
    std::string out, why;
    if (!gtk_open(s, "4.0", &out, nullptr, &why)) {
        fprintf(stderr, "%s\n", why.c_str());
        exit(1);
    }
    uint64_t start = now_us(), last_growth = start;
    if (type_text_utf8(text.c_str(), 0) == TYPE_FAILED) fprintf(stderr, "typing failed\n");
    size_t seen = 0;
    for (;;) {
        std::string got = read_file(out);
        uint64_t now = now_us();
        if (got.size() != seen) {
            seen = got.size();
            last_growth = now;
        }
        if (got == text || now - last_growth > 2000000) break;
        usleep(500);
    }
    std::vector<uint32_t> want = decode(text), have = decode(read_file(out));
    for (child_process &a : s->apps)
        child_stop(&a);
    s->apps.clear();
    return {(double)(last_growth - start) / 1e6, have.size(), edit_distance(want, have)};
}

} // namespace

int main() {
    if (!dlopen(QV_KDE_MODULE, RTLD_NOW | RTLD_GLOBAL)) {
        fprintf(stderr, "cannot load the module: %s\n", dlerror());
        return 1;
    }
    kwin_session s;
    std::string why;
    if (!kwin_start(&s, &why)) {
        fprintf(stderr, "%s\n", why.c_str());
        return 1;
    }
    char err[512] = "";
    if (!platform_select("kde", err, sizeof err)) {
        fprintf(stderr, "%s\n", err);
        kwin_stop(&s);
        return 1;
    }
    struct text_case {
        const char *name;
        std::string text;
    } cases[] = {
        {"ascii, typed", ascii_text(20)},
        {"ascii, typed", ascii_text(200)},
        {"ascii, typed", ascii_text(2000)},
        {"mixed, pasted", mixed_text(2000, false) + "\n"},
        {"narrow, pasted", mixed_text(2000, true) + "\n"},
    };
    printf("%-16s %6s %10s %10s %10s %14s\n", "text", "chars", "seconds", "chars/s", "received",
           "wrong or lost");
    for (const text_case &c : cases) {
        result r = run(&s, c.text);
        size_t n = decode(c.text).size();
        printf("%-16s %6zu %10.3f %10.0f %10zu %14zu\n", c.name, n, r.seconds,
               r.seconds > 0 ? (double)n / r.seconds : 0.0, r.received, r.errors);
    }
    kwin_stop(&s);
    return 0;
}
