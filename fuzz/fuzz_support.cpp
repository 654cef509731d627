/*
 * Gives the harnesses a disposable working directory and checks the engine's tables, store file
 * and error text against their rules. fz_reset comes first for each input, because it enters the
 * private directory before emptying the current one. The checks read the shared records E and
 * tl_err directly and end in fz_fail, which aborts. The store comparison brings the file and the
 * engine's own JSON listings to one minified form, so that differences in whitespace don't count.
 */
#include "fuzz_support.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <yyjson.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>

#include "platform/test_double.h"

namespace {

std::string g_dir;

// Leaves the directory before deleting it, and deletes nothing if that fails. It is registered
// with atexit, which abort() does not run, so the directory outlives a broken invariant.
void remove_dir_at_exit() {
    if (g_dir.empty()) return;
    if (chdir("/") != 0) return;
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
}

// As long as the largest field, the 65536-byte text: check_field compares up to a whole field with
// it, so a larger field would need a larger array.
const char k_zeros[65536] = {};

void check_field(const char *f, size_t size, const char *table, int idx, const char *name) {
    size_t n = strnlen(f, size);
    FZ_CHECK(n < size, "%s[%d].%s has no NUL", table, idx, name);
    FZ_CHECK(fz_valid_utf8(f, n), "%s[%d].%s is not valid UTF-8", table, idx, name);
    // The compared range starts at the NUL itself. In a 128-byte field holding "abc", n is 3 and
    // the 125 bytes from the NUL on must be zero.
    FZ_CHECK(memcmp(f + n, k_zeros, size - n) == 0, "%s[%d].%s has bytes behind its NUL", table,
             idx, name);
}

// A JSON value written minified, the form both sides of a comparison are brought to.
std::string canonical(yyjson_val *v) {
    size_t len = 0;
    char *s = yyjson_val_write(v, 0, &len);
    // Also stops on a missing member: yyjson_obj_get gives NULL for it, and NULL cannot be
    // written.
    FZ_CHECK(s != nullptr, "value cannot be written back");
    std::string out(s, len);
    free(s);
    return out;
}

// The listings share one buffer per thread that the next text call overwrites, hence the copy.
// NULL becomes "", which yyjson_read refuses, so the caller's parse check reports it.
std::string copy_text(const char *s) {
    return s ? std::string(s) : std::string();
}

} // namespace

// There is at least one piece, even for empty input, so callers may use parts[0] unchecked. With
// max_parts 3, the bytes a NUL b NUL c NUL d give "a", "b" and "c"; d is dropped. Adjacent NULs
// give an empty piece.
std::vector<std::string> fz_split(const uint8_t *data, size_t size, size_t max_parts) {
    std::vector<std::string> parts;
    const char *p = (const char *)data, *end = p + size;
    while (parts.size() + 1 < max_parts) {
        const char *nul = (const char *)memchr(p, '\0', (size_t)(end - p));
        if (!nul) break;
        parts.emplace_back(p, nul);
        p = nul + 1;
    }
    const char *nul = (const char *)memchr(p, '\0', (size_t)(end - p));
    parts.emplace_back(p, nul ? nul : end);
    return parts;
}

void fz_fail(const char *file, int line, const char *cond, const char *fmt, ...) {
    fprintf(stderr, "\n==== invariant broken at %s:%d: %s\n     ", file, line, cond);
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fprintf(stderr, "\n     last error text: %s\n", tl_err);
    abort();
}

void fz_setup_once(void) {
    static bool done = false;
    if (done) return;
    done = true;
    unsetenv("DISPLAY");
    const char *base = getenv("TMPDIR");
    std::string tmpl = std::string(base && base[0] ? base : "/tmp") + "/quavel-fuzz-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable, NUL-terminated copy.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()) || chdir(buf.data()) != 0) {
        perror("fuzz: private directory");
        abort();
    }
    g_dir = buf.data();
    atexit(remove_dir_at_exit);
}

void fz_reset(void) {
    // Must precede the loop below, which deletes everything in the current directory: without the
    // chdir that would be the caller's.
    fz_setup_once();
    engine_reset_for_tests();
    td_install();
    std::error_code ec;
    for (auto &entry : std::filesystem::directory_iterator(".", ec))
        std::filesystem::remove_all(entry.path(), ec);
}

bool fz_valid_utf8(const char *s, size_t n) {
    const unsigned char *p = (const unsigned char *)s, *end = p + n;
    while (p < end) {
        unsigned c = *p;
        if (c < 0x80) {
            p++;
            continue;
        }
        size_t len;
        unsigned cp, min;
        if ((c & 0xE0) == 0xC0)
            len = 2, cp = c & 0x1F, min = 0x80;
        else if ((c & 0xF0) == 0xE0)
            len = 3, cp = c & 0x0F, min = 0x800;
        else if ((c & 0xF8) == 0xF0)
            len = 4, cp = c & 0x07, min = 0x10000;
        else
            return false;
        // Checked before the continuation bytes are read, so a sequence cut off at the end never
        // leads past it.
        if ((size_t)(end - p) < len) return false;
        for (size_t i = 1; i < len; i++) {
            if ((p[i] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        // Refuses overlong forms, surrogates and values past the Unicode range. C3 A9 gives 0xE9
        // and passes; C0 AF gives 0x2F, below the two-byte minimum 0x80, and fails.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        p += len;
    }
    return true;
}

void fz_check_snippets(int upto) {
    FZ_CHECK(E.snippet_count >= 0 && E.snippet_count <= MAX_SNIPPETS, "snippet_count %d",
             E.snippet_count);
    // Callers pass snippet_count + 1 to include the slot just behind the table, where a delete or
    // a refused add could leave remains. With a full table, 4097 is brought back to 4096.
    if (upto < E.snippet_count) upto = E.snippet_count;
    if (upto > MAX_SNIPPETS) upto = MAX_SNIPPETS;
    for (int i = 0; i < upto; i++) {
        const snippet_rec *r = &E.snippets[i];
        // Only records in use need a trigger; a slot behind them may be empty but must still be
        // well formed.
        if (i < E.snippet_count) FZ_CHECK(r->trigger[0], "snippet %d in use has no trigger", i);
        check_field(r->trigger, sizeof r->trigger, "snippets", i, "trigger");
        check_field(r->text, sizeof r->text, "snippets", i, "text");
        check_field(r->folder, sizeof r->folder, "snippets", i, "folder");
        check_field(r->apps, sizeof r->apps, "snippets", i, "apps");
    }
}

void fz_check_rules(void) {
    FZ_CHECK(E.rule_count >= 0 && E.rule_count <= MAX_RULES, "rule_count %d", E.rule_count);
    for (int i = 0; i < E.rule_count; i++) {
        const app_rule *r = &E.rules[i];
        FZ_CHECK(r->process[0], "rule %d in use has no process", i);
        check_field(r->process, sizeof r->process, "rules", i, "process");
        check_field(r->prefix, sizeof r->prefix, "rules", i, "prefix");
        for (const char *c = r->process; *c; c++)
            FZ_CHECK(!(*c >= 'a' && *c <= 'z'), "rule %d process %s not upper case", i, r->process);
    }
}

void fz_check_unique_triggers(void) {
    // The views point into E, which must not change while the set lives. Triggers are compared
    // byte for byte, so "Ab" and "ab" may coexist.
    std::set<std::string_view> seen;
    for (int i = 0; i < E.snippet_count; i++) {
        std::string_view t(E.snippets[i].trigger);
        FZ_CHECK(seen.insert(t).second, "trigger %s appears twice", E.snippets[i].trigger);
    }
}

void fz_check_store_matches_table(const char *store_path) {
    bool exists = false;
    std::string bytes = fz_read_file(store_path, &exists);
    FZ_CHECK(exists, "store %s missing after a successful save", store_path);
    yyjson_doc *doc = yyjson_read(bytes.data(), bytes.size(), 0);
    FZ_CHECK(doc, "store %s is not valid JSON (%zu bytes)", store_path, bytes.size());
    yyjson_val *root = yyjson_doc_get_root(doc);
    FZ_CHECK(yyjson_is_obj(root) && yyjson_obj_size(root) == 2,
             "store root is not {snippets,rules}");
    yyjson_val *snips = yyjson_obj_get(root, "snippets");
    yyjson_val *rules = yyjson_obj_get(root, "rules");
    FZ_CHECK(yyjson_is_arr(snips) && yyjson_is_arr(rules), "store lacks its arrays");
    // The values belong to doc, so their text is taken before doc is freed. Minifying keeps the
    // order of elements and members, so a reordered table counts as different.
    std::string on_disk_snips = canonical(snips), on_disk_rules = canonical(rules);
    yyjson_doc_free(doc);

    std::string table = copy_text(qv_snippets_json());
    yyjson_doc *tdoc = yyjson_read(table.data(), table.size(), 0);
    FZ_CHECK(tdoc, "qv_snippets_json is not valid JSON");
    std::string mem_snips = canonical(yyjson_obj_get(yyjson_doc_get_root(tdoc), "snippets"));
    yyjson_doc_free(tdoc);
    FZ_CHECK(on_disk_snips == mem_snips, "store snippets differ from the table (%zu vs %zu bytes)",
             on_disk_snips.size(), mem_snips.size());

    std::string rules_text = copy_text(qv_rules_json());
    yyjson_doc *rdoc = yyjson_read(rules_text.data(), rules_text.size(), 0);
    FZ_CHECK(rdoc, "qv_rules_json is not valid JSON");
    // Here the root is the array itself, while qv_snippets_json wraps its array in an object.
    std::string mem_rules = canonical(yyjson_doc_get_root(rdoc));
    yyjson_doc_free(rdoc);
    FZ_CHECK(on_disk_rules == mem_rules, "store rules differ from the table");
}

void fz_clear_err(void) {
    memset(tl_err, 0, sizeof tl_err);
}

void fz_check_no_save_failure(const char *what) {
    // Messages of a failed save; anything else is a refusal of the input, which is fine.
    static const char *const save_failures[] = {
        "oom building store doc",
        "oom writing store",
        "cannot create a temporary file",
        "write failed",
        "cannot replace",
        "cannot lock",
        "cannot keep the former store",
    };
    // Only the beginning of the message is compared: a refusal that quotes "write failed" after
    // its own words does not match.
    for (const char *m : save_failures)
        FZ_CHECK(strncmp(tl_err, m, strlen(m)) != 0, "%s: save failed in a healthy directory",
                 what);
    // The lock's message begins with the store's path, which a refusal never does (a refusal may
    // quote the input, and so hold any words).
    FZ_CHECK(strncmp(tl_err, "store ", 6) != 0 ||
                 !strstr(tl_err, "is being saved by another process"),
             "%s: save lock not taken", what);
}

std::string fz_read_file(const char *path, bool *exists) {
    std::ifstream f(path, std::ios::binary);
    // Tells an absent file from an empty one, as both return "".
    if (exists) *exists = f.is_open();
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Replaces any former content. The stream's destructor flushes and closes the file, so the engine
// can read it as soon as this returns.
void fz_write_file(const char *path, const std::string &bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), (std::streamsize)bytes.size());
}
