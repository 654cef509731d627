// Typing rate and fidelity of the Wayland backend against wtype, on one private headless sway,
// each typist into a fresh foot running `cat > FILE`, with the same 2,000-character mixed text
// (and a final Return, so that foot's tty hands the last line to cat). Run by
// bench/typing_wayland_vs_wtype.sh.
//
//   qv_wayland_typing_bench [CHARS]
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/platform_ops.h"
#include "quavel.h"
#include "support/fixture.h"
#include "support/monotonic_clock.h"
#include "support/typing_text.h"
#include "wayland/wayland_fixture.h"

namespace {

struct result {
    double seconds;
    size_t received, errors;
};

// Starts foot, runs typist, and waits until the text has arrived or nothing came for 2 s.
result run(sway_session *s, const std::string &text, const std::function<void()> &typist) {
    std::string out, why;
    if (!foot_start(s, &out, &why)) {
        fprintf(stderr, "%s\n", why.c_str());
        exit(1);
    }
    uint64_t start = now_us();
    typist();
    uint64_t last_growth = arrival_us([&] { return read_file(out); }, text, start);
    std::vector<uint32_t> want = decode(text), have = decode(read_file(out));
    return {(double)(last_growth - start) / 1e6, have.size(), edit_distance(want, have)};
}

} // namespace

int main(int argc, char **argv) {
    size_t chars = argc > 1 ? (size_t)atol(argv[1]) : 2000;
    if (!dlopen(QV_WAYLAND_MODULE, RTLD_NOW | RTLD_GLOBAL)) {
        fprintf(stderr, "cannot load the module: %s\n", dlerror());
        return 1;
    }
    sway_session session;
    std::string why;
    if (!sway_start(&session, &why)) {
        fprintf(stderr, "%s\n", why.c_str());
        return 1;
    }
    // First, so that the headless seat has a keyboard before any foot starts.
    char err[256];
    if (!platform_select("wayland", err, sizeof err)) {
        fprintf(stderr, "%s\n", err);
        sway_stop(&session);
        return 1;
    }
    std::string text = mixed_text(chars, false) + "\n", file = session.dir + "/text.txt";
    write_file(file, text);
    if (chown(file.c_str(), session.uid, session.gid) != 0) perror("chown");
    size_t n = decode(text).size();
    printf("text: %zu characters with the final Return, %zu bytes\n\n", n, text.size());
    printf("%-28s %10s %12s %10s %16s\n", "typist", "seconds", "chars/s", "received",
           "wrong or lost");
    struct method {
        const char *name;
        std::function<void()> typist;
    };
    std::vector<method> methods = {
        {"quavel type_text_utf8", [&] { type_text_utf8(text.c_str(), 0); }},
        {"wtype - (no delay)",
         [&] {
             run_as_user(&session, {"sh", "-c", "wtype - < " + file});
         }},
    };
    for (const method &m : methods) {
        result r = run(&session, text, m.typist);
        printf("%-28s %10.3f %12.0f %10zu %16zu\n", m.name, r.seconds,
               r.seconds > 0 ? (double)n / r.seconds : 0.0, r.received, r.errors);
        fflush(stdout);
    }
    platform_install(nullptr);
    sway_stop(&session);
    return 0;
}
