// Typing rate, latency and fidelity of a backend that types with the user's own layout, under a
// private headless compositor: GNOME (mutter's remote desktop), each text into a fresh foot running
// `cat >> FILE`, or KDE (KWin's fake input), each text into a fresh GTK 4 text view. ASCII texts
// of several lengths, typed and pasted (where pasting starts to pay), and the 2,000-character mixed
// and narrow texts of the X11 benchmark (pasted: the US layout has no key for most of their
// characters). A text's time runs from the call to the last character's arrival; the 20-character
// text's time is the latency an expansion is felt with. Run by bench/typing_desktop_vs_x11.sh.
//
//   qv_desktop_typing_bench gnome|kde
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/platform_ops.h"
#include "quavel.h"
#include "support/fixture.h"
#include "support/monotonic_clock.h"
#include "support/typing_text.h"
#ifdef QV_GNOME_MODULE
#include "gnome/gnome_fixture.h"
#endif
#ifdef QV_KDE_MODULE
#include "kde/kde_fixture.h"
#endif

namespace {

// What differs between the desktops: their session, the application the text goes to, and the
// keys it pastes on.
struct desktop {
    const char *name; // the backend's, as platform_select takes it
    const char *module;
    bool (*start)(std::string *why);
    void (*stop)(void);
    bool (*open_app)(std::string *out_path, std::string *why);
    void (*close_apps)(void);
    int paste_keys;
};

#ifdef QV_GNOME_MODULE
gnome_session g_gnome;
#endif
#ifdef QV_KDE_MODULE
kwin_session g_kwin;
#endif

const desktop k_desktops[] = {
#ifdef QV_GNOME_MODULE
    {"gnome", QV_GNOME_MODULE, [](std::string *why) { return gnome_start(&g_gnome, why); },
     [] { gnome_stop(&g_gnome); },
     [](std::string *out, std::string *why) { return foot_open(&g_gnome, out, why); },
     [] { app_stop_all(&g_gnome); },
     // foot is a terminal; no extension names it under plain mutter, so its paste keys are given.
     PASTE_KEYS_CTRL_SHIFT_V},
#endif
#ifdef QV_KDE_MODULE
    {"kde", QV_KDE_MODULE, [](std::string *why) { return kwin_start(&g_kwin, why); },
     [] { kwin_stop(&g_kwin); },
     [](std::string *out, std::string *why) { return gtk_open(&g_kwin, "4.0", out, nullptr, why); },
     [] {
         for (child_process &a : g_kwin.apps)
             child_stop(&a);
         g_kwin.apps.clear();
     },
     PASTE_KEYS_DEFAULT},
#endif
};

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

result run(const desktop &d, const std::string &text, bool paste) {
    std::string out, why;
    if (!d.open_app(&out, &why)) {
        fprintf(stderr, "%s\n", why.c_str());
        exit(1);
    }
    uint64_t start = now_us();
    int r = paste ? platform_active()->paste_text_utf8(text.c_str(), d.paste_keys, 0)
                  : type_text_utf8(text.c_str(), 0);
    if (r == TYPE_FAILED) fprintf(stderr, "typing failed\n");
    uint64_t last_growth = arrival_us([&] { return read_file(out); }, text, start);
    std::vector<uint32_t> want = decode(text), have = decode(read_file(out));
    d.close_apps();
    return {(double)(last_growth - start) / 1e6, have.size(), edit_distance(want, have)};
}

} // namespace

int main(int argc, char **argv) {
    const desktop *d = nullptr;
    for (const desktop &c : k_desktops)
        if (argc == 2 && strcmp(argv[1], c.name) == 0) d = &c;
    if (!d) {
        fprintf(stderr, "usage: qv_desktop_typing_bench BACKEND (built for:");
        for (const desktop &c : k_desktops)
            fprintf(stderr, " %s", c.name);
        fprintf(stderr, ")\n");
        return 2;
    }
    if (!dlopen(d->module, RTLD_NOW | RTLD_GLOBAL)) {
        fprintf(stderr, "cannot load the module: %s\n", dlerror());
        return 1;
    }
    std::string why;
    if (!d->start(&why)) {
        fprintf(stderr, "%s\n", why.c_str());
        return 1;
    }
    char err[512] = "";
    if (!platform_select(d->name, err, sizeof err)) {
        fprintf(stderr, "%s\n", err);
        d->stop();
        return 1;
    }
    struct text_case {
        const char *name;
        std::string text;
        bool paste;
    } cases[] = {
        {"ascii, typed", ascii_text(20), false},
        {"ascii, pasted", ascii_text(20), true},
        {"ascii, typed", ascii_text(50), false},
        {"ascii, pasted", ascii_text(50), true},
        {"ascii, typed", ascii_text(200), false},
        {"ascii, pasted", ascii_text(200), true},
        {"ascii, typed", ascii_text(2000), false},
        {"ascii, pasted", ascii_text(2000), true},
        {"mixed, pasted", mixed_text(2000, false) + "\n", true},
        {"narrow, pasted", mixed_text(2000, true) + "\n", true},
    };
    printf("%-16s %6s %10s %10s %10s %14s\n", "text", "chars", "seconds", "chars/s", "received",
           "wrong or lost");
    for (const text_case &c : cases) {
        result r = run(*d, c.text, c.paste);
        size_t n = decode(c.text).size();
        printf("%-16s %6zu %10.3f %10.0f %10zu %14zu\n", c.name, n, r.seconds,
               r.seconds > 0 ? (double)n / r.seconds : 0.0, r.received, r.errors);
    }
    d->stop();
    return 0;
}
