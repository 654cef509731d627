// The configuration document of start and configure, applied with qv_configure (no worker thread
// is ever started). Inputs that select the x11 backend or name a store outside the private
// directory are skipped: the one would reach for a desktop, the other could read any file.
#include <string.h>
#include <yyjson.h>

#include "fuzz_support.h"

namespace {

struct settings {
    int32_t mode, poll_ms, dry_run;
    std::string hotkey, store_path;
    bool operator==(const settings &o) const {
        return mode == o.mode && poll_ms == o.poll_ms && dry_run == o.dry_run &&
               hotkey == o.hotkey && store_path == o.store_path;
    }
};

settings snapshot() {
    return {E.mode, E.poll_ms, E.dry_run, E.hotkey, E.store_path};
}

bool skipped(const std::string &text) {
    yyjson_doc *doc = yyjson_read(text.data(), text.size(), 0);
    if (!doc) return false;
    yyjson_val *root = yyjson_doc_get_root(doc);
    const char *backend = jstr(root, "backend");
    const char *store = jstr(root, "store");
    bool skip = (backend && strcmp(backend, "x11") == 0) || (store && strchr(store, '/')) ||
                (store && strcmp(store, "..") == 0);
    yyjson_doc_free(doc);
    return skip;
}

void check_text_field(const char *f, size_t size, const char *name) {
    size_t n = strnlen(f, size);
    FZ_CHECK(n < size && fz_valid_utf8(f, n), "%s is not NUL-terminated valid UTF-8", name);
    for (size_t i = n; i < size; i++)
        FZ_CHECK(f[i] == 0, "%s has bytes behind its NUL", name);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string config = fz_split(data, size, 1)[0];
    if (skipped(config)) return -1; // keeps the input out of the corpus
    fz_reset();
    // A second store in the directory, so a switch to it reads something.
    fz_write_file("alt.json", "{\"snippets\":[{\"trigger\":\"alt\",\"text\":\"A\"}],\"rules\":"
                              "[{\"process\":\"alt\",\"allow\":0}]}");
    qv_load_defaults();
    settings before = snapshot();
    int ok = qv_configure(config.c_str());
    FZ_CHECK(!running_get(), "configure started the worker");
    if (ok) {
        FZ_CHECK(E.mode == MODE_CLIPBOARD || E.mode == MODE_HOTKEY, "mode %d", E.mode);
        FZ_CHECK(config.empty() || E.poll_ms >= 20, "poll_ms %d after a configuration", E.poll_ms);
        FZ_CHECK(E.dry_run == 0 || E.dry_run == 1, "dry_run %d", E.dry_run);
        FZ_CHECK(E.store_path[0], "store path became empty");
    } else {
        FZ_CHECK(snapshot() == before, "refused configuration changed the settings");
    }
    check_text_field(E.hotkey, sizeof E.hotkey, "hotkey");
    check_text_field(E.store_path, sizeof E.store_path, "store_path");
    fz_check_snippets(E.snippet_count + 1);
    fz_check_rules();
    // An empty configuration keeps every setting.
    settings now = snapshot();
    FZ_CHECK(qv_configure(nullptr) == 1 && qv_configure("") == 1, "empty configuration refused");
    FZ_CHECK(snapshot() == now, "empty configuration changed the settings");
    return 0;
}
