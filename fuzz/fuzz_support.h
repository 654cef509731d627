// Shared parts of the fuzz harnesses: a private working directory, the per-input reset, and the
// invariants every harness checks after each input. A broken invariant aborts with a message, so
// libFuzzer keeps the input as a crash and the replay tests fail on it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "core/engine.h"

// Splits data at NUL bytes into at most max_parts pieces; the last piece keeps any further NULs
// only when max_parts is reached (then it is cut at its first NUL, as a C string would be).
std::vector<std::string> fz_split(const uint8_t *data, size_t size, size_t max_parts);

// Once per process: chdir into a new private directory under $TMPDIR (removed at exit), unset
// DISPLAY so that no desktop is ever reached. libFuzzer reads corpus files lazily, so give it
// absolute corpus paths (scripts/fuzz does).
void fz_setup_once(void);
// Per input: state of a freshly loaded library, the test double installed, the working directory
// emptied.
void fz_reset(void);

// Aborts with the message when cond is false.
#define FZ_CHECK(cond, ...)                                                                        \
    do {                                                                                           \
        if (!(cond)) fz_fail(__FILE__, __LINE__, #cond, __VA_ARGS__);                              \
    } while (0)
[[noreturn]] void fz_fail(const char *file, int line, const char *cond, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

bool fz_valid_utf8(const char *s, size_t n);

// Snippet table: records below snippet_count have a non-empty trigger; every field of the records
// up to `upto` (at least snippet_count) is NUL-terminated valid UTF-8 with zeros behind the NUL.
void fz_check_snippets(int upto);
// Rule table: the same for the rules in use, process names upper case (ASCII) and non-empty.
void fz_check_rules(void);
// No two snippets in use share a trigger.
void fz_check_unique_triggers(void);
// The store file is valid JSON whose "snippets" and "rules" arrays equal qv_snippets_json() and
// qv_rules_json().
void fz_check_store_matches_table(const char *store_path);
// A save that fails in the harness's own healthy directory is a fault: only data can break it.
// Callers clear the error text before the call (a successful call does not clear it) and check
// it afterwards.
void fz_clear_err(void);
void fz_check_no_save_failure(const char *what);

// The whole file, or "" with *exists false.
std::string fz_read_file(const char *path, bool *exists = nullptr);
void fz_write_file(const char *path, const std::string &bytes);
