// The timed targets, each next to the baseline it is judged against, in one process and one run:
// scripts/bench reads the medians of both and prints their ratio. Baselines do the least work the
// engine's task needs (the JSON library alone, plain memcmp, plain write and fsync), on the same
// data.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yyjson.h>

#include <memory>
#include <string>
#include <vector>

#include "bench_data.h"
#include "core/engine.h"
#include "core/trigger_index.h"
#include "support/child_process.h"

namespace {

constexpr const char *kApp = "editor";
constexpr const char *kRuleProcess = "EDITOR";
// The watched texts end alike and end in no trigger, so every pass scans the whole table.
constexpr const char kTail[] = "(see #4711) ok ~";
static_assert(sizeof kTail - 1 == 16);

void fail(benchmark::State &state, const char *what) {
    state.SkipWithError(what);
    fprintf(stderr, "bench: %s\n", what);
}

// ---- Data built once per process -------------------------------------------------------------

const std::vector<bench_snippet> &short_snippets() {
    static const std::vector<bench_snippet> v = bench_short_snippets(MAX_SNIPPETS);
    return v;
}

const std::string &watched_text(size_t len) {
    static std::string short_text = kTail;
    static std::string long_text = [] {
        std::string t = bench_text_pool(256 * 1024).substr(0, 256 * 1024 - 16);
        return t + kTail;
    }();
    return len <= 16 ? short_text : long_text;
}

// The 16 MiB store (4096 snippets of about 4 KiB and 1024 rules), written once.
const std::string &big_store_path() {
    static const std::string path = [] {
        std::string p = bench_tmp_dir() + "/big.json";
        bench_write_file(p, bench_big_store_json(16u << 20, MAX_RULES));
        return p;
    }();
    return path;
}

// The largest corpus file, as an import array and as a store of the same snippets.
const std::string &import_json() {
    static const std::string json = bench_corpus_json("misspell-en.json", 28047);
    return json;
}

const std::string &same_size_store_path() {
    static const std::string path = [] {
        std::string p = bench_tmp_dir() + "/same-size.json";
        bench_write_file(p, "{\"snippets\":" + import_json() + ",\"rules\":[]}");
        return p;
    }();
    return path;
}

void set_store_path(const std::string &p) {
    QV_LOCKED;
    FIELD_SET(E.store_path, p.c_str());
}

bool load_big_store() {
    bench_engine_empty();
    set_store_path(big_store_path());
    int ok = store_read_into();
    return ok && E.snippet_count == MAX_SNIPPETS && E.rule_count == MAX_RULES;
}

// ---- 1. Watch pass ---------------------------------------------------------------------------

bool setup_watch() {
    bench_engine_empty();
    bench_engine_fill(short_snippets());
    bench_engine_rules(MAX_RULES, kRuleProcess);
    return E.snippet_count == MAX_SNIPPETS && qv_watch_find(watched_text(16).c_str(), kApp) < 0 &&
           qv_watch_find(watched_text(1 << 18).c_str(), kApp) < 0;
}

void BM_watch_find(benchmark::State &state) {
    if (!setup_watch()) return fail(state, "watch set-up failed or a trigger matched");
    const char *text = watched_text((size_t)state.range(0)).c_str();
    for (auto _ : state)
        benchmark::DoNotOptimize(qv_watch_find(text, kApp));
}
BENCHMARK(BM_watch_find)->Arg(16)->Arg(256 * 1024)->Unit(benchmark::kMicrosecond);

void BM_watch_pass_text(benchmark::State &state) {
    if (!setup_watch()) return fail(state, "watch set-up failed or a trigger matched");
    const char *text = watched_text((size_t)state.range(0)).c_str();
    for (auto _ : state)
        benchmark::DoNotOptimize(qv_watch_pass_text(text, kApp));
}
BENCHMARK(BM_watch_pass_text)->Arg(16)->Arg(256 * 1024)->Unit(benchmark::kMicrosecond);

// What finding the end of the watched text costs alone: a pass over a NUL-terminated text cannot
// cost less.
void BM_text_strlen(benchmark::State &state) {
    const char *text = watched_text((size_t)state.range(0)).c_str();
    for (auto _ : state) {
        benchmark::DoNotOptimize(text);
        benchmark::DoNotOptimize(strlen(text));
    }
}
BENCHMARK(BM_text_strlen)->Arg(16)->Arg(256 * 1024)->Unit(benchmark::kMicrosecond);

// Baseline: one memcmp per snippet of its trigger against the text's end, trigger lengths known.
void BM_memcmp_triggers(benchmark::State &state) {
    if (!setup_watch()) return fail(state, "watch set-up failed");
    const std::string &text = watched_text(1 << 18);
    const char *end = text.data() + text.size();
    std::vector<size_t> lens;
    for (int i = 0; i < E.snippet_count; i++)
        lens.push_back(strlen(E.snippets[i].trigger));
    for (auto _ : state) {
        for (int i = 0; i < E.snippet_count; i++)
            benchmark::DoNotOptimize(memcmp(E.snippets[i].trigger, end - lens[i], lens[i]));
    }
}
BENCHMARK(BM_memcmp_triggers)->Unit(benchmark::kMicrosecond);

// ---- 1b. A pass per keystroke ------------------------------------------------------------------

// What a user has just typed: ordinary words, none of them a trigger of the table.
constexpr const char *kTyped[] = {
    "Thanks for the quick reply, I will send the report tomorrow",
    "The meeting moved to the afternoon, see you there",
    "Please review the budget before Friday",
    "We should book the flights soon",
};

// The first n short snippets, no rules: the matcher's own cost, text by text as typing goes.
bool setup_keystroke(size_t n) {
    bench_engine_empty();
    std::vector<bench_snippet> v(short_snippets().begin(), short_snippets().begin() + n);
    bench_engine_fill(v);
    if ((size_t)E.snippet_count != n) return false;
    for (const char *t : kTyped)
        if (qv_watch_find(t, kApp) >= 0) return false;
    return true;
}

// The passes of a keystroke benchmark over the first n snippets: texts that match nothing, or
// (last) one that ends in the last snippet's trigger, in capitals with capitals set.
void keystroke_passes(benchmark::State &state, size_t n, bool last, bool capitals) {
    std::vector<std::string> texts;
    if (last) {
        std::string t = E.snippets[n - 1].trigger;
        for (char &c : t)
            if (capitals && c >= 'a' && c <= 'z') c = (char)(c - 32);
        texts.push_back("I wrote " + t);
        if (qv_watch_find(texts[0].c_str(), kApp) != (int)n - 1)
            return fail(state, "the last snippet is not the one that matches");
    } else {
        texts.assign(std::begin(kTyped), std::end(kTyped));
    }
    size_t k = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(qv_watch_find(texts[k].c_str(), kApp));
        if (++k == texts.size()) k = 0;
    }
}

// range(0): snippets in the table; range(1): 0 texts that match nothing, 1 a text that ends in
// the last snippet's trigger (the plain scan's worst case).
void BM_keystroke(benchmark::State &state) {
    size_t n = (size_t)state.range(0);
    if (!setup_keystroke(n)) return fail(state, "keystroke set-up failed or a trigger matched");
    keystroke_passes(state, n, state.range(1) != 0, false);
}
BENCHMARK(BM_keystroke)
    ->Args({16, 0})
    ->Args({MAX_SNIPPETS, 0})
    ->Args({16, 1})
    ->Args({MAX_SNIPPETS, 1})
    ->Unit(benchmark::kMicrosecond);

// The same with every snippet matching in any letter case (kept by its folded bytes), and the text
// ending in the last snippet's trigger typed in capitals: still an index lookup, not a scan.
void BM_keystroke_any_case(benchmark::State &state) {
    size_t n = (size_t)state.range(0);
    if (!setup_keystroke(n)) return fail(state, "keystroke set-up failed or a trigger matched");
    {
        QV_LOCKED;
        for (size_t i = 0; i < n; i++)
            EI.snip_opts[i] = {CASE_PROPAGATE, 0};
    }
    qv_snippets_changed();
    keystroke_passes(state, n, state.range(1) != 0, true);
    QV_LOCKED;
    for (size_t i = 0; i < n; i++)
        EI.snip_opts[i] = snippet_opts{};
}
BENCHMARK(BM_keystroke_any_case)
    ->Args({MAX_SNIPPETS, 0})
    ->Args({MAX_SNIPPETS, 1})
    ->Unit(benchmark::kMicrosecond);

// Indexing a full table again from its records, as after a store read or a host's direct write;
// the index's memory goes out as a counter.
void BM_index_rebuild(benchmark::State &state) {
    if (!setup_keystroke(MAX_SNIPPETS)) return fail(state, "keystroke set-up failed");
    std::string last = E.snippets[MAX_SNIPPETS - 1].trigger;
    for (auto _ : state) {
        qv_snippets_changed();
        if (qv_snippet_find(last.c_str()) != MAX_SNIPPETS - 1) return fail(state, "lookup failed");
    }
    state.counters["index_bytes"] = (double)trigger_index_bytes();
}
BENCHMARK(BM_index_rebuild)->Unit(benchmark::kMicrosecond);

// ---- 2. Store load ---------------------------------------------------------------------------

void BM_store_load(benchmark::State &state) {
    if (!load_big_store()) return fail(state, "the 16 MiB store did not load whole");
    for (auto _ : state)
        benchmark::DoNotOptimize(store_read_into());
    state.SetBytesProcessed((int64_t)state.iterations() *
                            (int64_t)bench_read_file(big_store_path()).size());
}
BENCHMARK(BM_store_load)->Unit(benchmark::kMillisecond);

// Baseline: read the file whole and parse it, nothing else.
yyjson_doc *read_and_parse(const char *path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    fstat(fd, &st);
    char *buf = (char *)malloc((size_t)st.st_size + 1);
    ssize_t got = read(fd, buf, (size_t)st.st_size);
    close(fd);
    yyjson_doc *doc =
        got == st.st_size ? yyjson_read_opts(buf, (size_t)got, 0, nullptr, nullptr) : nullptr;
    free(buf);
    return doc;
}

void BM_yyjson_read(benchmark::State &state) {
    const char *path = big_store_path().c_str();
    for (auto _ : state) {
        yyjson_doc *doc = read_and_parse(path);
        if (!doc) return fail(state, "read failed");
        benchmark::DoNotOptimize(yyjson_doc_get_root(doc));
        yyjson_doc_free(doc);
    }
}
BENCHMARK(BM_yyjson_read)->Unit(benchmark::kMillisecond);

// ---- 2b. Store load in a fresh process ---------------------------------------------------------

// The same 16 MiB store as snippets.json in a directory of its own, for the command's way in.
const std::string &big_store_dir() {
    static const std::string dir = [] {
        std::string d = bench_tmp_dir() + "/cold";
        mkdir(d.c_str(), 0700);
        bench_write_file(d + "/snippets.json", bench_read_file(big_store_path()));
        return d;
    }();
    return dir;
}

// Runs quavel_cold_load (beside this program) with mode and arg; true when it exited 0.
bool run_cold_load(const char *mode, const std::string &arg) {
    static const std::string exe = [] {
        char self[4096];
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        std::string p(self, n > 0 ? (size_t)n : 0);
        return p.substr(0, p.rfind('/') + 1) + "quavel_cold_load";
    }();
    return child_run({exe, mode, arg}) == 0;
}

void BM_store_load_fresh(benchmark::State &state) {
    const std::string &dir = big_store_dir();
    for (auto _ : state)
        if (!run_cold_load("engine", dir)) return fail(state, "fresh load failed");
}
BENCHMARK(BM_store_load_fresh)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_yyjson_read_fresh(benchmark::State &state) {
    std::string file = big_store_dir() + "/snippets.json";
    for (auto _ : state)
        if (!run_cold_load("yyjson", file)) return fail(state, "fresh read failed");
}
BENCHMARK(BM_yyjson_read_fresh)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- 3. Store save ---------------------------------------------------------------------------

void BM_store_save(benchmark::State &state) {
    if (!load_big_store()) return fail(state, "the 16 MiB store did not load whole");
    set_store_path(bench_tmp_dir() + "/save/snippets.json");
    for (auto _ : state)
        if (!qv_store_write()) return fail(state, qv_last_error());
}
BENCHMARK(BM_store_save)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same document built over the records in place and written by the JSON library (the caller
// frees the text).
char *baseline_store_text(size_t *len) {
    yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
    yyjson_mut_val *root = yyjson_mut_obj(doc);
    yyjson_mut_doc_set_root(doc, root);
    yyjson_mut_val *snips = yyjson_mut_arr(doc);
    yyjson_mut_obj_add_val(doc, root, "snippets", snips);
    for (int i = 0; i < E.snippet_count; i++) {
        const snippet_rec *r = &E.snippets[i];
        yyjson_mut_val *o = yyjson_mut_arr_add_obj(doc, snips);
        yyjson_mut_obj_add_strn(doc, o, "trigger", r->trigger, strlen(r->trigger));
        yyjson_mut_obj_add_strn(doc, o, "text", r->text, strlen(r->text));
        yyjson_mut_obj_add_strn(doc, o, "folder", r->folder, strlen(r->folder));
        yyjson_mut_obj_add_strn(doc, o, "apps", r->apps, strlen(r->apps));
    }
    yyjson_mut_val *rules = yyjson_mut_arr(doc);
    yyjson_mut_obj_add_val(doc, root, "rules", rules);
    for (int i = 0; i < E.rule_count; i++) {
        const app_rule *r = &E.rules[i];
        yyjson_mut_val *o = yyjson_mut_arr_add_obj(doc, rules);
        yyjson_mut_obj_add_strn(doc, o, "process", r->process, strlen(r->process));
        yyjson_mut_obj_add_int(doc, o, "allow", r->allow);
        yyjson_mut_obj_add_strn(doc, o, "prefix", r->prefix, strlen(r->prefix));
    }
    char *json = yyjson_mut_write_opts(doc, 0, nullptr, len, nullptr);
    yyjson_mut_doc_free(doc);
    return json;
}

// Baseline: the least a durable replace needs: the same text written to a new file beside the
// store, fsync, rename over the store, fsync of the directory.
void BM_durable_replace(benchmark::State &state) {
    if (!load_big_store()) return fail(state, "the 16 MiB store did not load whole");
    std::string dir = bench_tmp_dir() + "/durable";
    mkdir(dir.c_str(), 0700);
    std::string path = dir + "/snippets.json", tmp = dir + "/.snippets.json.tmp";
    for (auto _ : state) {
        size_t len = 0;
        char *json = baseline_store_text(&len);
        int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        bool ok = json && fd >= 0 && write(fd, json, len) == (ssize_t)len && fsync(fd) == 0;
        if (fd >= 0) close(fd);
        free(json);
        ok = ok && rename(tmp.c_str(), path.c_str()) == 0;
        int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ok = ok && dfd >= 0 && fsync(dfd) == 0;
        if (dfd >= 0) close(dfd);
        if (!ok) return fail(state, "durable replace failed");
    }
}
BENCHMARK(BM_durable_replace)->Unit(benchmark::kMillisecond)->UseRealTime();

// Baseline: the same text, then one write and one fsync of its bytes over the same file.
void BM_yyjson_write_fsync(benchmark::State &state) {
    if (!load_big_store()) return fail(state, "the 16 MiB store did not load whole");
    std::string path = bench_tmp_dir() + "/baseline-save.json";
    for (auto _ : state) {
        size_t len = 0;
        char *json = baseline_store_text(&len);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        bool ok = json && fd >= 0 && write(fd, json, len) == (ssize_t)len && fsync(fd) == 0;
        if (fd >= 0) close(fd);
        free(json);
        if (!ok) return fail(state, "write failed");
    }
}
BENCHMARK(BM_yyjson_write_fsync)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- 4. Table edits --------------------------------------------------------------------------

bool setup_edits() {
    bench_engine_empty();
    bench_engine_fill(short_snippets());
    return E.snippet_count == MAX_SNIPPETS;
}

void BM_delete_first(benchmark::State &state) {
    if (!setup_edits()) return fail(state, "edit set-up failed");
    auto first_record = [] {
        const snippet_rec &r = E.snippets[0];
        return bench_snippet{r.trigger, r.text, r.folder, r.apps};
    };
    bench_snippet first = first_record();
    for (auto _ : state) {
        int ok = qv_snippet_delete(first.trigger.c_str());
        state.PauseTiming();
        if (!ok) {
            state.ResumeTiming();
            return fail(state, qv_last_error());
        }
        // Back to 4096: the deleted snippet goes to the end, outside the timing.
        bench_engine_fill({first});
        first = first_record();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_delete_first)->Unit(benchmark::kMicrosecond);

// The last record: the lookups scan the whole table.
void BM_update_one(benchmark::State &state) {
    if (!setup_edits()) return fail(state, "edit set-up failed");
    std::string trigger = E.snippets[MAX_SNIPPETS - 1].trigger;
    std::string json[2];
    for (int k = 0; k < 2; k++) {
        yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
        yyjson_mut_val *o = yyjson_mut_obj(doc);
        yyjson_mut_doc_set_root(doc, o);
        yyjson_mut_obj_add_strn(doc, o, "trigger", trigger.data(), trigger.size());
        yyjson_mut_obj_add_str(doc, o, "text", k ? "second version" : "first version, longer");
        yyjson_mut_obj_add_str(doc, o, "folder", "bench");
        char *s = yyjson_mut_write(doc, 0, nullptr);
        json[k] = s;
        free(s);
        yyjson_mut_doc_free(doc);
    }
    int k = 0;
    for (auto _ : state) {
        if (!qv_snippet_update(trigger.c_str(), json[k ^= 1].c_str()))
            return fail(state, qv_last_error());
    }
}
BENCHMARK(BM_update_one)->Unit(benchmark::kMicrosecond);

// The short snippets with texts cut from prose: range 40 and 100 give every text that length, 0
// gives lengths spread over 40-120 bytes, as in real collections of phrases.
bool setup_text_edits(size_t text_len) {
    bench_engine_empty();
    std::string pool = bench_text_pool(1 << 20);
    std::vector<bench_snippet> v = short_snippets();
    for (size_t i = 0; i < v.size(); i++) {
        size_t len = text_len ? text_len : 40 + (i * 37) % 81;
        size_t off = (i * 7919) % (pool.size() - 256);
        while (((unsigned char)pool[off] & 0xC0) == 0x80)
            off++;
        while (((unsigned char)pool[off + len] & 0xC0) == 0x80)
            len--;
        v[i].text = pool.substr(off, len);
    }
    bench_engine_fill(v);
    return E.snippet_count == MAX_SNIPPETS;
}

void BM_delete_first_text(benchmark::State &state) {
    if (!setup_text_edits((size_t)state.range(0))) return fail(state, "edit set-up failed");
    for (auto _ : state) {
        state.PauseTiming();
        const snippet_rec &r = E.snippets[0];
        bench_snippet first{r.trigger, r.text, r.folder, r.apps};
        state.ResumeTiming();
        if (!qv_snippet_delete(first.trigger.c_str())) return fail(state, qv_last_error());
        state.PauseTiming();
        bench_engine_fill({first}); // back to 4096, outside the timing
        state.ResumeTiming();
    }
}
BENCHMARK(BM_delete_first_text)->Arg(40)->Arg(100)->Arg(0)->Unit(benchmark::kMicrosecond);

// The same with the records out of the caches, as a command's one delete finds them: 64 MiB of
// other memory is written between deletes, untimed.
void BM_delete_first_text_cold(benchmark::State &state) {
    if (!setup_text_edits((size_t)state.range(0))) return fail(state, "edit set-up failed");
    std::vector<char> other(64u << 20);
    for (auto _ : state) {
        state.PauseTiming();
        const snippet_rec &r = E.snippets[0];
        bench_snippet first{r.trigger, r.text, r.folder, r.apps};
        memset(other.data(), (int)state.iterations(), other.size());
        benchmark::ClobberMemory();
        state.ResumeTiming();
        if (!qv_snippet_delete(first.trigger.c_str())) return fail(state, qv_last_error());
        state.PauseTiming();
        bench_engine_fill({first});
        state.ResumeTiming();
    }
}
BENCHMARK(BM_delete_first_text_cold)->Arg(0)->Unit(benchmark::kMicrosecond);

// One add to a table of 4095 (the lookup of the new trigger included), taken back untimed.
void BM_add_one(benchmark::State &state) {
    if (!setup_text_edits(0)) return fail(state, "edit set-up failed");
    std::string last = E.snippets[MAX_SNIPPETS - 1].trigger;
    if (!qv_snippet_delete(last.c_str())) return fail(state, qv_last_error());
    std::string json = "{\"trigger\":\"" + last + "\",\"text\":\"added text\"}";
    for (auto _ : state) {
        if (!qv_snippet_add(json.c_str())) return fail(state, qv_last_error());
        state.PauseTiming();
        if (!qv_snippet_delete(last.c_str())) {
            state.ResumeTiming();
            return fail(state, qv_last_error());
        }
        state.ResumeTiming();
    }
}
BENCHMARK(BM_add_one)->Unit(benchmark::kMicrosecond);

// Baseline: closing the gap at the front of a full table by moving whole records.
void BM_whole_record_move(benchmark::State &state) {
    std::unique_ptr<snippet_rec[]> table(new snippet_rec[MAX_SNIPPETS]());
    for (auto _ : state) {
        memmove(&table[0], &table[1], sizeof(snippet_rec) * (MAX_SNIPPETS - 1));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_whole_record_move)->Unit(benchmark::kMillisecond);

// ---- 6. Import -------------------------------------------------------------------------------

void BM_import_largest(benchmark::State &state) {
    bench_engine_empty();
    const char *json = import_json().c_str();
    for (auto _ : state) {
        state.PauseTiming();
        bench_engine_clear_table();
        state.ResumeTiming();
        benchmark::DoNotOptimize(qv_snippet_import(json));
    }
    if (E.snippet_count != MAX_SNIPPETS) fail(state, "import did not fill the table");
}
BENCHMARK(BM_import_largest)->Unit(benchmark::kMillisecond);

// Baseline: the engine loading a store that holds the same array.
void BM_load_same_size(benchmark::State &state) {
    bench_engine_empty();
    set_store_path(same_size_store_path());
    for (auto _ : state) {
        state.PauseTiming();
        bench_engine_clear_table();
        state.ResumeTiming();
        benchmark::DoNotOptimize(store_read_into());
    }
    if (E.snippet_count != MAX_SNIPPETS) fail(state, "load did not fill the table");
}
BENCHMARK(BM_load_same_size)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (bench_corpus_dir().empty())
        fprintf(stderr, "bench: corpus not found; every data set is synthetic\n");
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    bench_tmp_cleanup();
    return 0;
}
