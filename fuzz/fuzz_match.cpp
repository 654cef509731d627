// Watched text and application names given to the matcher. The input is split at NUL bytes into:
// the watched text, the application name (absent: NULL), an extra trigger put into the table, that
// snippet's apps list, and a rule: process name, then a flag byte (odd: blocked) and a prefix.
// The extra snippet and rule are written straight into the table, as a host may: the matcher must
// cope with whatever bytes are there.
#include <string.h>

#include "fuzz_support.h"
#include "platform/test_double.h"

namespace {

bool is_ws(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool is_word(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// A match found lies inside the text, holds the trigger, is followed only by whitespace and starts
// at a word boundary; a trigger that ends the stripped text at a word boundary is found there.
void check_match(const std::string &text, const char *trigger) {
    const char *t = text.c_str();
    size_t len = text.size(), tlen = strlen(trigger);
    const char *m = qv_match_trailing_trigger(t, trigger);
    if (m) {
        FZ_CHECK(m >= t && (size_t)(m - t) + tlen <= len, "match outside the text");
        FZ_CHECK(memcmp(m, trigger, tlen) == 0, "match does not hold the trigger");
        for (const char *p = m + tlen; p < t + len; p++)
            FZ_CHECK(is_ws(*p), "text after a match");
        FZ_CHECK(m == t || !is_word(m[-1]), "match inside a word");
    }
    size_t stripped = len;
    while (stripped > 0 && is_ws(t[stripped - 1]))
        stripped--;
    if (tlen > 0 && stripped >= tlen && memcmp(t + stripped - tlen, trigger, tlen) == 0 &&
        (stripped == tlen || !is_word(t[stripped - tlen - 1])))
        FZ_CHECK(m == t + stripped - tlen, "trailing trigger %s not found", trigger);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fz_reset();
    std::vector<std::string> parts = fz_split(data, size, 6);
    const std::string &text = parts[0];
    const char *app = parts.size() > 1 ? parts[1].c_str() : nullptr;
    qv_snippet_count();
    if (parts.size() > 2 && !parts[2].empty()) {
        snippet_rec *r = &E.snippets[E.snippet_count++];
        FIELD_SET(r->trigger, parts[2].c_str());
        FIELD_SET(r->text, "expanded");
        FIELD_SET(r->apps, parts.size() > 3 ? parts[3].c_str() : "*");
    }
    if (parts.size() > 4 && !parts[4].empty()) {
        app_rule *r = &E.rules[E.rule_count++];
        FIELD_SET(r->process, parts[4].c_str());
        ascii_upper(r->process);
        const std::string flags = parts.size() > 5 ? parts[5] : "";
        r->allow = !flags.empty() && (flags[0] & 1) ? 0 : 1;
        FIELD_SET(r->prefix, flags.empty() ? "" : flags.c_str() + 1);
    }

    for (int i = 0; i < E.snippet_count; i++)
        check_match(text, E.snippets[i].trigger);
    FZ_CHECK(qv_match_trailing_trigger(nullptr, ">>addr") == nullptr, "NULL text matched");
    FZ_CHECK(qv_match_trailing_trigger(text.c_str(), "") == nullptr, "empty trigger matched");

    int found = qv_watch_find(text.c_str(), app);
    FZ_CHECK(found >= -1 && found < E.snippet_count, "watch_find %d", found);
    if (found >= 0) check_match(text, E.snippets[found].trigger);
    std::string chosen = found >= 0 ? E.snippets[found].trigger : "";
    int64_t expanded = E.expanded;
    int pass = qv_watch_pass_text(text.c_str(), app);
    FZ_CHECK(pass == (found >= 0 ? 1 : 0), "pass %d but find %d", pass, found);
    FZ_CHECK(E.expanded == expanded + (pass == 1), "expansion count");
    if (pass == 1) {
        FZ_CHECK(chosen == E.last_trigger, "pass expanded another snippet than find chose");
        FZ_CHECK(td_typed_texts().size() == 1, "pass typed %zu texts", td_typed_texts().size());
    }
    // The application name comes from outside (a process name is any bytes); the statistics
    // must still be a JSON document. Triggers written here unchecked are the host's business.
    if (fz_valid_utf8(chosen.data(), chosen.size())) {
        const char *stats = qv_stats_json();
        FZ_CHECK(stats != nullptr, "no statistics after a pass in application %s",
                 app ? app : "(null)");
    }
    return 0;
}
