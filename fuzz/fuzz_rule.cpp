// Rule objects and process names from outside. The input is split at NUL bytes into the process
// name, the rule JSON (absent: NULL, meaning {}) and a second process name set with the same JSON.
#include <string.h>

#include "fuzz_support.h"

namespace {

const char k_store[] = "snippets.json";

void check_unique_processes(void) {
    for (int i = 0; i < E.rule_count; i++)
        for (int j = i + 1; j < E.rule_count; j++)
            FZ_CHECK(!ascii_casecmp_eq(E.rules[i].process, E.rules[j].process),
                     "process %s has two rules", E.rules[i].process);
}

void set_rule(const std::string &process, const char *json) {
    int before = E.rule_count;
    std::string store = fz_read_file(k_store);
    fz_clear_err();
    int ok = qv_rule_set(process.c_str(), json);
    fz_check_no_save_failure("rule_set");
    fz_check_rules();
    check_unique_processes();
    FZ_CHECK(E.rule_count == before || (ok && E.rule_count == before + 1), "rule_count %d -> %d",
             before, E.rule_count);
    if (ok)
        fz_check_store_matches_table(k_store);
    else
        FZ_CHECK(fz_read_file(k_store) == store, "refused rule changed the store");
    FZ_CHECK(ok || E.rule_count == before, "refused rule changed the table");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fz_reset();
    std::vector<std::string> parts = fz_split(data, size, 3);
    const char *json = parts.size() > 1 ? parts[1].c_str() : nullptr;
    set_rule(parts[0], json);
    if (parts.size() > 2) set_rule(parts[2], json);
    fz_check_snippets(E.snippet_count);
    return 0;
}
