// The import array. Importing the same text a second time must append nothing and leave the table
// as the first import left it: every trigger is then known, and the last element of each trigger
// wins both times.
#include <string.h>

#include "fuzz_support.h"

namespace {

const char k_store[] = "snippets.json";

std::string table_json() {
    const char *t = qv_snippets_json();
    FZ_CHECK(t != nullptr, "qv_snippets_json returned NULL");
    return t;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fz_reset();
    std::string json = fz_split(data, size, 1)[0];
    qv_snippet_count();

    int before = E.snippet_count;
    fz_clear_err();
    int replaced = -1;
    int added = qv_snippet_import_ex(json.c_str(), &replaced);
    fz_check_no_save_failure("import");
    FZ_CHECK(added >= 0 && replaced >= 0, "import: added %d replaced %d", added, replaced);
    FZ_CHECK(E.snippet_count == before + added, "import: count %d + %d -> %d", before, added,
             E.snippet_count);
    fz_check_snippets(E.snippet_count + 1);
    fz_check_unique_triggers();
    bool saved = false;
    fz_read_file(k_store, &saved);
    if (saved)
        fz_check_store_matches_table(k_store);
    else
        FZ_CHECK(added == 0 && replaced == 0, "import changed the table without saving");

    std::string first = table_json();
    before = E.snippet_count;
    fz_clear_err();
    int again = qv_snippet_import_ex(json.c_str(), nullptr);
    fz_check_no_save_failure("second import");
    FZ_CHECK(again == 0 && E.snippet_count == before, "second import appended %d", again);
    FZ_CHECK(table_json() == first, "second import changed the table");
    if (saved) fz_check_store_matches_table(k_store);
    return 0;
}
