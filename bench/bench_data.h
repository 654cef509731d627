// Data and engine set-up shared by the benchmarks: the corpus (or synthetic stand-ins when this
// checkout has none), the stores built from it, and the engine brought to a known state.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

struct bench_snippet {
    std::string trigger, text, folder, apps;
};

// The corpus directory, or "" when it is absent (then every set below is synthetic).
const std::string &bench_corpus_dir();
std::string bench_read_file(const std::string &path);
void bench_write_file(const std::string &path, const std::string &bytes);

// The elements of one corpus file ("misspell-en.json", ...), in file order; synthetic elements
// (fallback_count of them) when the corpus is absent.
std::vector<bench_snippet> bench_corpus_file(const char *name, size_t fallback_count);
// The text of one corpus file as it would be imported; synthetic when absent.
std::string bench_corpus_json(const char *name, size_t fallback_count);
// The first n distinct-trigger short snippets of the typo corpus: the "4096 short snippets".
std::vector<bench_snippet> bench_short_snippets(size_t n);
// Realistic prose made of every corpus text, at least min_len bytes, without NUL bytes.
std::string bench_text_pool(size_t min_len);

// 4096 snippets of about 4 KiB each (corpus texts repeated) and `rules` rules, written as a store
// document of about target_bytes.
std::string bench_big_store_json(size_t target_bytes, int rules);

// The engine as a freshly loaded library after its defaults, with no store (saving writes
// nothing, nothing is read) and an empty snippet table.
void bench_engine_empty();
// Empties the snippet table (and nothing else).
void bench_engine_clear_table();
void bench_engine_fill(const std::vector<bench_snippet> &snippets);
// n rules for other applications, the last one allowing `process` (so a named pass scans them
// all and is not blocked).
void bench_engine_rules(int n, const char *process);

// A private scratch directory, removed by bench_tmp_cleanup.
const std::string &bench_tmp_dir();
void bench_tmp_cleanup();
