// Add, update and delete with outside snippet JSON. The input is split at NUL bytes into: the JSON
// given to add, the JSON given to update, the trigger to update (default: the one just added, else
// a seed's) and a trigger to delete.
#include <string.h>

#include "fuzz_support.h"

namespace {

const char k_store[] = "snippets.json";

// The table and the store file after a call: valid, without duplicates, and on disk as in memory
// when the call saved; unchanged on disk when it refused the input.
void check_after(const char *what, int ok, const std::string &store_before) {
    fz_check_no_save_failure(what);
    fz_check_snippets(E.snippet_count + 1);
    fz_check_unique_triggers();
    if (ok)
        fz_check_store_matches_table(k_store);
    else
        FZ_CHECK(fz_read_file(k_store) == store_before, "%s: refused input changed the store",
                 what);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fz_reset();
    std::vector<std::string> parts = fz_split(data, size, 4);
    qv_snippet_count(); // defaults and seeds, as a host sees them first

    int before = E.snippet_count;
    std::string store = fz_read_file(k_store);
    fz_clear_err();
    int ok = qv_snippet_add(parts[0].c_str());
    check_after("add", ok, store);
    FZ_CHECK(E.snippet_count == before + (ok ? 1 : 0), "add: count %d -> %d", before,
             E.snippet_count);
    std::string target = ok ? E.snippets[E.snippet_count - 1].trigger : ">>email";

    if (parts.size() > 1) {
        if (parts.size() > 2) target = parts[2];
        before = E.snippet_count;
        store = fz_read_file(k_store);
        fz_clear_err();
        ok = qv_snippet_update(target.c_str(), parts[1].c_str());
        check_after("update", ok, store);
        FZ_CHECK(E.snippet_count == before, "update changed the count");
    }
    if (parts.size() > 3) {
        before = E.snippet_count;
        int idx = qv_snippet_find(parts[3].c_str());
        store = fz_read_file(k_store);
        fz_clear_err();
        ok = qv_snippet_delete(parts[3].c_str());
        check_after("delete", ok, store);
        FZ_CHECK(ok == (idx >= 0), "delete: result %d for index %d", ok, idx);
        FZ_CHECK(E.snippet_count == before - (ok ? 1 : 0), "delete: count %d -> %d", before,
                 E.snippet_count);
    }
    return 0;
}
