// The store file given to the loader. The input is written as the store and read with
// qv_store_reload(); then a save must succeed, keep the exact bytes of an unusable store, or of
// one that did not load whole, aside as <store>.bad, and write a file that reads back into the
// same tables.
#include <string.h>
#include <yyjson.h>

#include "fuzz_support.h"

namespace {

const char k_store[] = "snippets.json";
const char k_bad[] = "snippets.json.bad";

std::string text_of(const char *t) {
    FZ_CHECK(t != nullptr, "listing returned NULL");
    return t;
}

// What the loader must make of the bytes: an object root in strict JSON is usable.
bool usable(const uint8_t *data, size_t size) {
    if (size == 0) return false;
    yyjson_doc *doc = yyjson_read((const char *)data, size, 0);
    if (!doc) return false;
    bool obj = yyjson_is_obj(yyjson_doc_get_root(doc));
    yyjson_doc_free(doc);
    return obj;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fz_reset();
    std::string bytes((const char *)data, size);
    fz_write_file(k_store, bytes);

    int ok = qv_store_reload();
    bool expect = usable(data, size);
    FZ_CHECK(ok == (expect ? 1 : 0), "reload returned %d for a %s store of %zu bytes", ok,
             expect ? "usable" : "unusable", size);
    if (!ok) FZ_CHECK(tl_err[0], "failed reload left no message");
    fz_check_snippets(E.snippet_count + 1);
    fz_check_rules();
    FZ_CHECK(fz_read_file(k_store) == bytes, "reading changed the store file");

    // What the load could not take whole: the save must keep the file first.
    bool partial = ok && EI.bad_partial;
    if (partial)
        FZ_CHECK(strstr(tl_err, "not loaded from the store: "),
                 "no message names what was not loaded");
    fz_clear_err();
    FZ_CHECK(qv_store_write() == 1, "save after a load failed: %s", tl_err);
    bool kept = false;
    std::string bad = fz_read_file(k_bad, &kept);
    // An empty file holds nothing to lose; any other unusable store, and a usable one that did
    // not load whole, is kept byte for byte.
    if ((!ok && size > 0) || partial)
        FZ_CHECK(kept && bad == bytes, "store not kept aside whole");
    else
        FZ_CHECK(!kept, "a store read whole, or an empty one, was kept aside");
    fz_check_store_matches_table(k_store);

    std::string snips = text_of(qv_snippets_json()), rules = text_of(qv_rules_json());
    engine_reset_for_tests();
    FZ_CHECK(qv_store_reload() == 1, "the saved store does not read back: %s", tl_err);
    FZ_CHECK(text_of(qv_snippets_json()) == snips, "snippets differ after a round trip");
    FZ_CHECK(text_of(qv_rules_json()) == rules, "rules differ after a round trip");
    return 0;
}
