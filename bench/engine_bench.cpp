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

// ---- 3. Store save ---------------------------------------------------------------------------

void BM_store_save(benchmark::State &state) {
    if (!load_big_store()) return fail(state, "the 16 MiB store did not load whole");
    set_store_path(bench_tmp_dir() + "/save/snippets.json");
    for (auto _ : state)
        if (!qv_store_write()) return fail(state, qv_last_error());
}
BENCHMARK(BM_store_save)->Unit(benchmark::kMillisecond)->UseRealTime();

// Baseline: the same document built over the records in place, written by the JSON library, then
// one write and one fsync of its bytes.
void BM_yyjson_write_fsync(benchmark::State &state) {
    if (!load_big_store()) return fail(state, "the 16 MiB store did not load whole");
    std::string path = bench_tmp_dir() + "/baseline-save.json";
    for (auto _ : state) {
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
        size_t len = 0;
        char *json = yyjson_mut_write_opts(doc, 0, nullptr, &len, nullptr);
        yyjson_mut_doc_free(doc);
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
