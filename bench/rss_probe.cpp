// Resident memory of a host process that holds a full table of short snippets: imports one corpus
// file through the public calls (with a real store, so the save runs too), then reads VmRSS. For
// comparison it then touches every page of every record's full capacity and reads VmRSS again:
// what the table would cost if records were written or moved whole.
//
// Usage: quavel_rss <import.json>. Prints one JSON line.
//
// Built a second time as quavel_rss_names_e, the probe reads one field of E directly, as a host
// may: the executable then gets a copy relocation of the whole state record, which the dynamic
// loader fills at start, so all of it is resident before the first call.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "quavel.h"

namespace {

long vm_rss_kib() {
    FILE *f = fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long kib = -1;
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "VmRSS: %ld kB", &kib) == 1) break;
    fclose(f);
    return kib;
}

char *read_whole(const char *path) {
    FILE *f = fopen(path, "rb");
    if (!f) return nullptr;
    fseek(f, 0, SEEK_END);
    long n = ftell(f);
    fseek(f, 0, SEEK_SET);
    char *buf = (char *)malloc((size_t)n + 1);
    if (buf && fread(buf, 1, (size_t)n, f) != (size_t)n) {
        free(buf);
        buf = nullptr;
    }
    if (buf) buf[n] = '\0';
    fclose(f);
    return buf;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <import.json>\n", argv[0]);
        return 2;
    }
    char dir[] = "/tmp/quavel-rss-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    std::string store = std::string(dir) + "/snippets.json";
    long rss_start = vm_rss_kib();
    std::string config = "{\"backend\":\"inert\",\"store\":\"" + store + "\"}";
    if (!qv_configure(config.c_str())) {
        fprintf(stderr, "configure: %s\n", qv_last_error());
        return 1;
    }
    char *json = read_whole(argv[1]);
    if (!json) {
        fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    int added = qv_snippet_import(json);
    free(json); // a host drops the imported text once the call returns
#ifdef QV_RSS_NAMES_E
    int count = E.snippet_count;
#else
    int count = qv_snippet_count();
#endif
    long rss_table = vm_rss_kib();

    // Every page of every record written (with the byte it holds), as whole-record writes would.
    // The table is reached through a field pointer: naming E here would give this executable a
    // copy relocation of the whole record, which the loader fills (all of it resident) at start.
    volatile char *base = (volatile char *)qv_snippet_field(0, "trigger");
    for (size_t off = 0; off < sizeof(snippet_rec) * MAX_SNIPPETS; off += 4096)
        base[off] = base[off];
    long rss_full = vm_rss_kib();

    const char *name = strrchr(argv[1], '/');
#ifdef QV_RSS_NAMES_E
    const char *kind = "rss_names_e";
#else
    const char *kind = "rss";
#endif
    printf("{\"probe\":\"%s\",\"corpus\":\"%s\",\"added\":%d,\"snippets\":%d,"
           "\"start_kib\":%ld,\"table_kib\":%ld,\"full_kib\":%ld}\n",
           kind, name ? name + 1 : argv[1], added, count, rss_start, rss_table, rss_full);
    unlink(store.c_str());
    rmdir(dir);
    return count == MAX_SNIPPETS ? 0 : 1;
}
