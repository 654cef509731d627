// The trigger index against the plain scan. The input is split at NUL bytes into: the watched
// text, the application name (an empty part: none), a rule (process, then a flag byte, odd:
// blocked, and a prefix), and then records, each "trigger" or "trigger\x01apps". Records are
// written straight into the table (any bytes), then the table is changed through the calls:
// after each step every lookup and the matcher's choice over a set of texts built from the
// triggers must be what a walk over every record gives.
#include <string.h>
#include <yyjson.h>

#include <string>
#include <vector>

#include "core/trigger_index.h"
#include "fuzz_support.h"

namespace {

int scan_find(const char *t) {
    size_t n = strlen(t);
    if (n >= sizeof E.snippets[0].trigger) return -1;
    for (int i = 0; i < E.snippet_count; i++)
        if (memcmp(E.snippets[i].trigger, t, n + 1) == 0) return i;
    return -1;
}

std::string folded(std::string s) {
    for (char &c : s)
        if (c >= 'A' && c <= 'Z') c = (char)(c + 32);
    return s;
}

std::string capitals(std::string s) {
    for (char &c : s)
        if (c >= 'a' && c <= 'z') c = (char)(c - 32);
    return s;
}

// A trigger whose case carries over matches in any ASCII letter case: as the plain match of both
// taken in small letters (case changes no word byte and no whitespace).
int scan_choose(const char *text, const char *app) {
    watch_filter f;
    if (!text[0] || !watch_filter_init(&f, app)) return -1;
    std::string small = folded(text);
    for (int i = 0; i < E.snippet_count; i++) {
        bool any_case = EI.snip_opts[i].case_mode == CASE_PROPAGATE;
        std::string t(E.snippets[i].trigger, strnlen(E.snippets[i].trigger, 256));
        bool m = any_case ? qv_match_trailing_trigger(small.c_str(), folded(t).c_str()) != nullptr
                          : qv_match_trailing_trigger(text, t.c_str()) != nullptr;
        if (m && watch_filter_admits(&f, &E.snippets[i])) return i;
    }
    return -1;
}

// The text, and texts ending in (or, with blanks behind, starting with) each trigger.
void check(const char *step, const std::string &text, const char *app) {
    std::vector<std::string> texts = {text};
    for (int i = 0; i < E.snippet_count && i < 16; i++) {
        std::string t = E.snippets[i].trigger;
        texts.insert(texts.end(), {text + t, text + " " + t, t + " \n", t,
                                   t.substr(t.empty() ? 0 : 1), text + " " + capitals(t)});
        FZ_CHECK(qv_snippet_find(t.c_str()) == scan_find(t.c_str()), "%s: find %s", step,
                 t.c_str());
        std::string longer = t + "x";
        FZ_CHECK(qv_snippet_find(longer.c_str()) == scan_find(longer.c_str()), "%s: find %s+x",
                 step, t.c_str());
    }
    for (const std::string &t : texts) {
        int got = qv_watch_find(t.c_str(), app), want = scan_choose(t.c_str(), app);
        FZ_CHECK(got == want, "%s: text '%s' chose %d, the scan %d", step, t.c_str(), got, want);
    }
}

std::string snippet_json(const char *trigger) {
    yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
    yyjson_mut_val *o = yyjson_mut_obj(doc);
    yyjson_mut_doc_set_root(doc, o);
    yyjson_mut_obj_add_str(doc, o, "trigger", trigger);
    yyjson_mut_obj_add_str(doc, o, "text", "t");
    char *s = yyjson_mut_write(doc, 0, nullptr);
    std::string out = s ? s : "";
    free(s);
    yyjson_mut_doc_free(doc);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fz_reset();
    std::vector<std::string> parts = fz_split(data, size, 64);
    const std::string text = parts[0];
    const char *app = parts.size() > 1 && !parts[1].empty() ? parts[1].c_str() : nullptr;
    {
        QV_LOCKED;
        qv_load_defaults();
        E.store_path[0] = '\0'; // no saves: the table is what is checked
        EI.store_read = 1;
        EI.read_path[0] = '\0';
    }
    if (parts.size() > 2 && !parts[2].empty()) {
        app_rule *r = &E.rules[E.rule_count++];
        FIELD_SET(r->process, parts[2].c_str());
        ascii_upper(r->process);
        const std::string flags = parts.size() > 3 ? parts[3] : "";
        r->allow = !flags.empty() && (flags[0] & 1) ? 0 : 1;
        FIELD_SET(r->prefix, flags.empty() ? "" : flags.c_str() + 1);
    }
    check("seeds", text, app);
    for (size_t p = 4; p < parts.size() && E.snippet_count < MAX_SNIPPETS; p++) {
        std::string trigger = parts[p], apps = "*";
        size_t sep = trigger.find('\x01');
        if (sep != std::string::npos) {
            apps = trigger.substr(sep + 1);
            trigger.resize(sep);
        }
        // Every other record matches in any letter case when the text's first byte is odd.
        EI.snip_opts[E.snippet_count] = {
            (p & 1) && !text.empty() && (text[0] & 1) ? CASE_PROPAGATE : CASE_EXACT, 0};
        snippet_rec *r = &E.snippets[E.snippet_count++];
        FIELD_SET(r->trigger, trigger.c_str());
        FIELD_SET(r->text, "expanded");
        FIELD_SET(r->apps, apps.c_str());
    }
    check("written directly", text, app);
    if (E.snippet_count == 0) return 0;

    // Through the calls: rename the last, add the text's last word, import, delete the first.
    std::string last = E.snippets[E.snippet_count - 1].trigger;
    std::string renamed = E.snippets[0].trigger;
    renamed += "_";
    qv_snippet_update(last.c_str(), snippet_json(renamed.c_str()).c_str());
    check("update", text, app);
    size_t word = text.find_last_of(" \t\r\n");
    std::string tail = word == std::string::npos ? text : text.substr(word + 1);
    if (!tail.empty()) qv_snippet_add(snippet_json(tail.c_str()).c_str());
    check("add", text, app);
    // An import replacing the first of a trigger's records (repeats written directly stay) and
    // appending one more.
    std::string middle = E.snippets[E.snippet_count / 2].trigger;
    std::string json = "[";
    json += snippet_json(middle.c_str()) + "," + snippet_json((middle + "+").c_str());
    json += "]";
    qv_snippet_import(json.c_str());
    check("import", text, app);
    std::string first = E.snippets[0].trigger;
    qv_snippet_delete(first.c_str());
    check("delete", text, app);
    return 0;
}
