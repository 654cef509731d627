/*
 * Supplies benchmarks with their snippet data, an engine in a known state and a scratch directory.
 * JSON files in the corpus directory become lists of records or one long run of prose, and the big
 * store is assembled from both. Where the corpus yields nothing usable, words computed from a
 * counter take its place, so runs are repeatable either way. The engine helpers change the global
 * table under QV_LOCKED: empty it first, then fill it and set rules. The corpus and scratch paths
 * are worked out once, on first use, and kept for the process.
 */
#include "bench_data.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <yyjson.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "core/engine.h"
#include "core/trigger_index.h"

#ifndef QV_BENCH_CORPUS
#define QV_BENCH_CORPUS ""
#endif

namespace {

bool is_dir(const std::string &p) {
    struct stat st;
    return !p.empty() && stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Deterministic stand-ins: letter-only words, so no stand-in trigger matches the watched texts.
std::string synthetic_word(size_t i) {
    // Base-26 digits, lowest first: 0 gives "a", 25 "z", 26 "ab" and 7919 "psl". Different numbers
    // give different words, and the do-while makes sure that 0 still yields a letter.
    std::string w;
    do {
        w += (char)('a' + i % 26);
        i /= 26;
    } while (i);
    return w;
}

std::vector<bench_snippet> synthetic(size_t n) {
    std::vector<bench_snippet> out;
    for (size_t i = 0; i < n; i++) {
        std::string w = synthetic_word(i);
        out.push_back({"qz" + w, "corrected " + w + " text", "synthetic", "*"});
    }
    return out;
}

std::string to_json(const std::vector<bench_snippet> &v) {
    // The strn calls store pointers, not copies, so v must stay alive and unchanged until the
    // document is written.
    yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
    yyjson_mut_val *arr = yyjson_mut_arr(doc);
    yyjson_mut_doc_set_root(doc, arr);
    for (const bench_snippet &s : v) {
        yyjson_mut_val *o = yyjson_mut_arr_add_obj(doc, arr);
        yyjson_mut_obj_add_strn(doc, o, "trigger", s.trigger.data(), s.trigger.size());
        yyjson_mut_obj_add_strn(doc, o, "text", s.text.data(), s.text.size());
        yyjson_mut_obj_add_strn(doc, o, "folder", s.folder.data(), s.folder.size());
        yyjson_mut_obj_add_strn(doc, o, "apps", s.apps.data(), s.apps.size());
    }
    size_t len = 0;
    char *json = yyjson_mut_write(doc, 0, &len);
    std::string out(json, len);
    free(json);
    yyjson_mut_doc_free(doc);
    return out;
}

std::string member(yyjson_val *obj, const char *key, const char *dflt) {
    // A missing key, a value that is not a string and an obj that is not an object all end in
    // dflt. Copying by length keeps NUL bytes inside the text and lets the result outlive the
    // document.
    yyjson_val *v = yyjson_obj_get(obj, key);
    return yyjson_is_str(v) ? std::string(yyjson_get_str(v), yyjson_get_len(v)) : dflt;
}

// Cuts s to at most n bytes without splitting a UTF-8 character.
std::string cut_utf8(const std::string &s, size_t n) {
    if (s.size() <= n) return s;
    // s[n] is the first byte dropped; while it is a continuation byte the cut would fall inside a
    // character, so it moves back. "aé" is 3 bytes: with n = 2 the cut lands on the second byte of
    // é and retreats to 1, leaving "a".
    while (n > 0 && ((unsigned char)s[n] & 0xC0) == 0x80)
        n--;
    return s.substr(0, n);
}

} // namespace

const std::string &bench_corpus_dir() {
    // Evaluated on the first call only; changing the environment variable later has no effect.
    static const std::string dir = [] {
        // When set, it is the corpus or there is none: a way to run on synthetic data.
        const char *env = getenv("QV_BENCH_CORPUS");
        if (env) return is_dir(env) ? std::string(env) : std::string();
        return is_dir(QV_BENCH_CORPUS) ? std::string(QV_BENCH_CORPUS) : std::string();
    }();
    return dir;
}

std::string bench_read_file(const std::string &path) {
    // A file that cannot be opened gives an empty string and no error; the corpus readers take
    // that as their signal to fall back.
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void bench_write_file(const std::string &path, const std::string &bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << bytes;
}

std::vector<bench_snippet> bench_corpus_file(const char *name, size_t fallback_count) {
    const std::string &dir = bench_corpus_dir();
    if (dir.empty()) return synthetic(fallback_count);
    std::string text = bench_read_file(dir + "/" + name);
    yyjson_doc *doc = yyjson_read(text.data(), text.size(), 0);
    std::vector<bench_snippet> out;
    // A failed parse leaves root null, which yyjson_is_arr rejects, so unreadable, malformed and
    // non-array files all reach the fallback below.
    yyjson_val *root = doc ? yyjson_doc_get_root(doc) : nullptr;
    size_t idx, max;
    yyjson_val *el;
    if (yyjson_is_arr(root)) {
        yyjson_arr_foreach(root, idx, max, el) {
            if (!yyjson_is_obj(el)) continue;
            out.push_back({member(el, "trigger", ""), member(el, "text", ""),
                           member(el, "folder", ""), member(el, "apps", "*")});
        }
    }
    yyjson_doc_free(doc);
    if (out.empty()) {
        fprintf(stderr, "bench: %s/%s unreadable, using synthetic data\n", dir.c_str(), name);
        return synthetic(fallback_count);
    }
    return out;
}

std::string bench_corpus_json(const char *name, size_t fallback_count) {
    const std::string &dir = bench_corpus_dir();
    if (!dir.empty()) {
        std::string text = bench_read_file(dir + "/" + name);
        // The bytes go out unparsed, so the fallback here depends only on the file being empty or
        // unreadable, unlike in bench_corpus_file.
        if (!text.empty()) return text;
    }
    return to_json(synthetic(fallback_count));
}

std::vector<bench_snippet> bench_short_snippets(size_t n) {
    // Typofixer entries come first, so they win when both files share a trigger. Without a corpus
    // both calls return the same n synthetic records, and the second set drops out as duplicates.
    std::vector<bench_snippet> all = bench_corpus_file("typofixer-en.json", n);
    std::vector<bench_snippet> more = bench_corpus_file("misspell-en.json", n);
    all.insert(all.end(), more.begin(), more.end());
    std::vector<bench_snippet> out;
    std::set<std::string> seen;
    for (const bench_snippet &s : all) {
        if (out.size() == n) break;
        // The result can hold fewer than n records once empty, overlong and repeated triggers are
        // gone; callers that need a full table must check its size.
        if (s.trigger.empty() || s.trigger.size() > 255 || !seen.insert(s.trigger).second) continue;
        out.push_back(s);
    }
    return out;
}

std::string bench_text_pool(size_t min_len) {
    std::string pool;
    const std::string &dir = bench_corpus_dir();
    if (!dir.empty()) {
        std::error_code ec;
        std::set<std::string> files; // a stable order
        // Directory order is unspecified, so the paths are sorted in the set before reading. A
        // directory that cannot be opened gives an empty loop, and the synthetic words take over.
        for (auto &e : std::filesystem::directory_iterator(dir, ec))
            if (e.path().extension() == ".json") files.insert(e.path().string());
        for (const std::string &f : files) {
            yyjson_doc *doc = yyjson_read_file(f.c_str(), 0, nullptr, nullptr);
            yyjson_val *root = doc ? yyjson_doc_get_root(doc) : nullptr;
            size_t idx, max;
            yyjson_val *el;
            if (yyjson_is_arr(root)) {
                yyjson_arr_foreach(root, idx, max, el) {
                    std::string t = member(el, "text", "");
                    // The pool ends up in NUL-terminated strings, where an embedded NUL would cut
                    // the text short.
                    if (t.find('\0') != std::string::npos) continue;
                    pool += t;
                    pool += '\n';
                }
            }
            yyjson_doc_free(doc);
        }
    }
    if (pool.empty()) {
        for (size_t i = 0; pool.size() < 65536; i++)
            pool += synthetic_word(i * 7919) + " ";
    }
    std::string out;
    // Whole copies of the pool are appended, so the result usually overshoots min_len; callers cut
    // it to size.
    while (out.size() < min_len)
        out += pool;
    return out;
}

std::string bench_big_store_json(size_t target_bytes, int rules) {
    std::vector<bench_snippet> base = bench_short_snippets(MAX_SNIPPETS);
    std::string pool = bench_text_pool(1 << 20);
    // Texts are slices of the pool at rotating offsets; their length is adjusted until the whole
    // document is just under target_bytes (escapes make the written form longer than the text).
    size_t text_len = target_bytes / MAX_SNIPPETS - 128;
    std::string out;
    for (int round = 0; round < 4; round++) {
        yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
        yyjson_mut_val *root = yyjson_mut_obj(doc);
        yyjson_mut_doc_set_root(doc, root);
        yyjson_mut_val *snips = yyjson_mut_arr(doc);
        yyjson_mut_obj_add_val(doc, root, "snippets", snips);
        std::vector<std::string> texts;
        // The document points into these strings until it is written. Reserving keeps them from
        // being moved as the vector grows, which would leave pointers to short, inline strings
        // dangling.
        texts.reserve(base.size());
        for (size_t i = 0; i < base.size(); i++) {
            // The modulus leaves text_len + 4 bytes after the offset. Skipping continuation bytes
            // uses up to three of them, and at least one remains past the cut so that cut_utf8 can
            // see where a character begins.
            size_t off = (i * 7919) % (pool.size() - text_len - 4);
            while (((unsigned char)pool[off] & 0xC0) == 0x80)
                off++;
            texts.push_back(cut_utf8(pool.substr(off, text_len + 4), text_len));
            yyjson_mut_val *o = yyjson_mut_arr_add_obj(doc, snips);
            yyjson_mut_obj_add_strn(doc, o, "trigger", base[i].trigger.data(),
                                    base[i].trigger.size());
            yyjson_mut_obj_add_strn(doc, o, "text", texts.back().data(), texts.back().size());
            yyjson_mut_obj_add_str(doc, o, "folder", "bench");
            yyjson_mut_obj_add_str(doc, o, "apps", "*");
        }
        yyjson_mut_val *rarr = yyjson_mut_arr(doc);
        yyjson_mut_obj_add_val(doc, root, "rules", rarr);
        for (int r = 0; r < rules; r++) {
            yyjson_mut_val *o = yyjson_mut_arr_add_obj(doc, rarr);
            char name[32];
            snprintf(name, sizeof name, "APP%04d", r);
            // Copied, unlike the other strings, because name is overwritten on the next turn.
            yyjson_mut_obj_add_strcpy(doc, o, "process", name);
            yyjson_mut_obj_add_int(doc, o, "allow", 1);
            yyjson_mut_obj_add_str(doc, o, "prefix", "");
        }
        size_t len = 0;
        char *json = yyjson_mut_write(doc, 0, &len);
        yyjson_mut_doc_free(doc);
        if (!json) {
            fprintf(stderr, "bench: cannot write the big store\n");
            exit(1);
        }
        out.assign(json, len);
        free(json);
        // Accepts a document at or below the target by less than 0.5%. The first test must come
        // first, since the unsigned subtraction would wrap for a longer one. After the fourth
        // round the last document is returned even if it misses this window.
        if (len <= target_bytes && target_bytes - len < target_bytes / 200) break;
        // Aims at 99.8% of the target, inside the accepted window. If 3968-byte texts wrote
        // 20,000,000 bytes against 16 MiB, the scale is about 0.837 and the next length 3321.
        double scale = (double)target_bytes * 0.998 / (double)len;
        text_len = (size_t)((double)text_len * scale);
    }
    return out;
}

void bench_engine_clear_table() {
    QV_LOCKED;
    for (int i = 0; i < E.snippet_count; i++)
        snippet_clear(&E.snippets[i]);
    E.snippet_count = 0;
    // The index describes the records just cleared, so it has to be dropped with them.
    trigger_index_forget();
}

void bench_engine_empty() {
    engine_reset_for_tests();
    QV_LOCKED;
    qv_load_defaults();
    // No store: the read-once step finds the empty path already read, and saving writes nothing.
    E.store_path[0] = '\0';
    EI.store_read = 1;
    EI.read_path[0] = '\0';
    // Runs last, to remove whatever the defaults put in the table. It enters QV_LOCKED while this
    // function already holds it, so the lock has to nest.
    bench_engine_clear_table();
}

void bench_engine_fill(const std::vector<bench_snippet> &snippets) {
    QV_LOCKED;
    for (const bench_snippet &s : snippets) {
        // Records are appended to what the table already holds, and those beyond MAX_SNIPPETS are
        // dropped silently. Duplicate triggers are not checked here.
        if (E.snippet_count >= MAX_SNIPPETS) break;
        snippet_view v{s.trigger.c_str(), s.trigger.size(), s.text.c_str(), s.text.size(),
                       s.folder.c_str(),  s.folder.size(),  s.apps.c_str(), s.apps.size()};
        snippet_store_view(&E.snippets[E.snippet_count++], &v);
        trigger_index_appended(E.snippet_count - 1); // as an add keeps it, outside any timing
    }
}

void bench_engine_rules(int n, const char *process) {
    QV_LOCKED;
    E.rule_count = 0;
    for (int r = 0; r < n && r < MAX_RULES; r++) {
        app_rule rule;
        memset(&rule, 0, sizeof rule);
        // With n = 3 the rules are APP0000, APP0001 and process. n must not exceed MAX_RULES, or
        // the loop ends before the named rule is stored.
        if (r == n - 1)
            snprintf(rule.process, sizeof rule.process, "%s", process);
        else
            snprintf(rule.process, sizeof rule.process, "APP%04d", r);
        rule.allow = 1;
        rule_copy(&E.rules[E.rule_count++], &rule);
    }
}

const std::string &bench_tmp_dir() {
    static const std::string dir = [] {
        const char *base = getenv("TMPDIR");
        std::string tmpl = std::string(base && base[0] ? base : "/tmp") + "/quavel-bench-XXXXXX";
        // mkdtemp replaces the X characters in place, so it needs a writable, NUL-terminated
        // buffer.
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data())) {
            perror("bench: mkdtemp");
            exit(1);
        }
        return std::string(buf.data());
    }();
    return dir;
}

void bench_tmp_cleanup() {
    std::error_code ec;
    // Call this last: the path stays cached and the directory is not created again. Failures to
    // remove are ignored.
    std::filesystem::remove_all(bench_tmp_dir(), ec);
}
