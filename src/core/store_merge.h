// What this process last read from or wrote to its store, so that a save can tell its own changes
// from those another process saved since: the file's identity, and a fingerprint of every record.
// A save that finds another file at the store's name merges onto it (store_merge_before_save).
// Everything here runs under the engine lock.
#pragma once

#include <stddef.h>
#include <sys/stat.h>

// The tables as they are now are what the store file at E.store_path holds; st is that file's
// status as it was read or written (NULL: there was no file).
void store_base_take(const struct stat *st);
// The same for tables just loaded whole from the file st: the fingerprints are taken from that file
// (kept open) only when a save needs them, so that a load costs nothing more.
void store_base_loaded(const struct stat *st);
// The same in steps, for a writer that visits each snippet anyway: begin, then every snippet of the
// table in order (index from 0), then commit once the file is in place. A new begin drops what was
// staged and not committed.
void store_base_stage_begin(void);
void store_base_stage_snippet(int index);
void store_base_commit(const struct stat *st);
// Nothing is known of any store file (a freshly loaded library).
void store_base_forget(void);

// Called by a save holding the store's lock, before it writes. When the file at the store's name
// is another than the one last read or written here, brings what another process changed in it
// into the tables: snippets by trigger and rules by process name, a record this process changed
// (added, edited or removed) keeping this process's version. A file that cannot be used whole is
// marked to be kept aside, as a load marks it. *merged says whether the tables may have changed.
// 1, or 0 with a message when the merged tables would not fit (nothing changed then).
int store_merge_before_save(int *merged);

// The loader's reading of the store file at path for a merge (store_load.cpp): 1 with the parsed
// document in *doc (the caller frees it) and the file's status in *st; 0 when there is no file (or
// an empty one); -1 when it cannot be used, with why saying so.
struct yyjson_doc;
int store_file_parse(const char *path, yyjson_doc **doc, struct stat *st, char *why,
                     size_t why_size);
// The loader's reading of one rule object (its "process" present and not empty) into a record and
// its insertion settings.
struct yyjson_val;
struct app_rule;
struct rule_insert;
void store_rule_from_json(yyjson_val *obj, app_rule *dst, rule_insert *ins);
