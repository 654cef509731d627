// The snippet table's index by trigger: the exact lookup of a trigger (qv_snippet_find, the
// management calls) and the triggers a watched text's end could match, both without visiting the
// records, whose triggers lie 66 KiB apart.
//
// Every trigger is kept as a hash of its bytes keyed with its length, in a table of chains that
// list the records holding it in table order. The hash only narrows the search: callers compare
// the record's own bytes, so the answers are the plain scan's. The engine's writers tell the index
// what they changed; a table written in other ways (a host writing E directly, a store read) is
// indexed again at the next use, and a changed count is noticed without being told. Everything
// here runs under the engine lock.
#pragma once

#include <stddef.h>

// Index of the first record whose trigger is exactly these n bytes, or -1.
int trigger_find(const char *trigger, size_t n);

// Record E.snippet_count - 1 has just been appended.
void trigger_index_appended(int index);
// Record index has been rewritten in place; its trigger may have changed.
void trigger_index_rewritten(int index);
// Record index has been removed and the later ones moved up one place.
void trigger_index_removed(int index);
// The table may have changed in any way: index it again at the next use.
void trigger_index_forget(void);

// Calls visit(ctx, index, len) with every record whose trigger may be the len bytes that end the
// watched text s (len bytes, stripped of its trailing whitespace to stripped bytes) as a match
// would take them: the last len bytes of the stripped text where they start at a word boundary,
// or for a trigger that itself ends in whitespace the first len bytes of the text when
// len > stripped. The records of one len come
// lowest index first; visit returns false to skip the rest of them.
using trigger_visit = bool (*)(void *ctx, int index, size_t len);
void trigger_candidates(const char *s, size_t len, size_t stripped, trigger_visit visit, void *ctx);

// Bytes the index holds for a full table.
size_t trigger_index_bytes(void);
