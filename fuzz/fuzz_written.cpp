// Stores the library writes itself. The input, split at NUL bytes, is a sequence of changes made
// through the management calls: the first byte of a piece chooses the call and the rest is its
// argument ('s' add a snippet, 'i' import, 'u' update a snippet, 'x' delete a snippet, 'r' set a
// rule, 'R' import rules, 'd' remove a rule; the piece of an update or a rule is the trigger or
// process name, a line feed, then the JSON). Whatever the calls accepted and saved must load with
// nothing noted as lost and save back byte for byte.
#include <string.h>

#include "fuzz_support.h"

namespace {

const char k_store[] = "snippets.json";

std::string text_of(const char *t) {
    FZ_CHECK(t != nullptr, "listing returned NULL");
    return t;
}

void apply(const std::string &piece) {
    if (piece.empty()) return;
    const std::string arg = piece.substr(1);
    fz_clear_err();
    switch (piece[0]) {
    case 's':
        qv_snippet_add(arg.c_str());
        break;
    case 'i':
        qv_snippet_import(arg.c_str());
        break;
    case 'x':
        qv_snippet_delete(arg.c_str());
        break;
    case 'u':
    case 'r': {
        size_t nl = arg.find('\n');
        std::string name = arg.substr(0, nl);
        const char *json = nl == std::string::npos ? nullptr : arg.c_str() + nl + 1;
        if (piece[0] == 'u')
            qv_snippet_update(name.c_str(), json);
        else
            qv_rule_set(name.c_str(), json);
        break;
    }
    case 'R':
        qv_rules_import(arg.c_str(), nullptr);
        break;
    case 'd':
        qv_rule_remove(arg.c_str());
        break;
    default:
        return;
    }
    fz_check_no_save_failure("change");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fz_reset();
    qv_load_defaults(); // the store path, so that a run of no change still writes a store
    for (const std::string &piece : fz_split(data, size, 16))
        apply(piece);
    fz_clear_err();
    FZ_CHECK(qv_store_write() == 1, "save failed: %s", tl_err);
    const std::string written = fz_read_file(k_store);
    const std::string snips = text_of(qv_snippets_json()), rules = text_of(qv_rules_json());

    engine_reset_for_tests();
    fz_clear_err();
    FZ_CHECK(qv_store_reload() == 1, "a written store does not read back: %s", tl_err);
    FZ_CHECK(!EI.bad_path[0] && !tl_err[0], "a written store did not load whole: %s", tl_err);
    FZ_CHECK(snips == text_of(qv_snippets_json()), "snippets differ after a round trip");
    FZ_CHECK(rules == text_of(qv_rules_json()), "rules differ after a round trip");
    FZ_CHECK(qv_store_write() == 1, "save after the load failed: %s", tl_err);
    FZ_CHECK(fz_read_file(k_store) == written, "the store did not save back byte for byte");
    bool kept = false;
    fz_read_file("snippets.json.bad", &kept);
    FZ_CHECK(!kept, "a copy was kept aside");
    return 0;
}
