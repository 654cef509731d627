// The snippet table's index by trigger (see trigger_index.h).
#include "core/trigger_index.h"

#include <stdint.h>
#include <string.h>

#include "core/engine.h"

namespace {

// A trigger field holds at most 255 bytes and a NUL, but a host writing E directly may leave no
// NUL: the matcher then takes all 256 bytes, and so does the index.
constexpr size_t k_field = sizeof E.snippets[0].trigger;
// Twice the table's capacity, so probe runs stay short even when the table is full.
constexpr uint32_t k_slots = 2 * MAX_SNIPPETS;
static_assert((k_slots & (k_slots - 1)) == 0, "slot count must be a power of two");
static_assert(MAX_SNIPPETS <= INT16_MAX, "record indexes are kept in 16 bits");

// Polynomial hash h(s) = sum of s[i] * B^(n-1-i): it grows by a byte at either end in one step,
// so the matcher hashes the text's end backwards and its start forwards without rereading.
constexpr uint64_t k_base = 0x9E3779B97F4A7C15ull;

struct powers {
    uint64_t p[k_field + 1];
    constexpr powers() : p() {
        p[0] = 1;
        for (size_t i = 1; i <= k_field; i++)
            p[i] = p[i - 1] * k_base;
    }
};
constexpr powers k_pow;

// The key of a trigger: its hash and length, mixed so that every bit reaches the slot number.
inline uint64_t key_of(uint64_t h, size_t len) {
    h ^= (uint64_t)len * 0xD6E8FEB86659FD93ull;
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ull;
    h ^= h >> 33;
    return h;
}

inline unsigned char fold(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? (unsigned char)(c + 32) : c;
}

// The hash of s's bytes, or (folded) of them with ASCII capitals taken as small letters: the key
// of a trigger that matches in any letter case.
inline uint64_t hash_bytes(const char *s, size_t n, bool folded = false) {
    uint64_t h = 0;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)s[i];
        h = h * k_base + (folded ? fold(c) : c);
    }
    return h;
}

bool has_capital(const char *s, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (s[i] >= 'A' && s[i] <= 'Z') return true;
    return false;
}

// One chain: the records whose trigger has this key's upper half, in table order.
struct slot {
    uint32_t tag;
    int16_t first; // k_empty, or k_emptied: its chain lost its last record, probes go on past it
    int16_t last;
};
constexpr int16_t k_empty = -1, k_emptied = -2;

struct index_state {
    bool described; // key, len and ws_end describe records [0, count)
    bool linked;    // the slots and length counts match them
    int count;
    uint64_t key[MAX_SNIPPETS];
    uint16_t len[MAX_SNIPPETS];
    bool ws_end[MAX_SNIPPETS]; // the trigger ends in whitespace: it can only match a text's start
    bool folded[MAX_SNIPPETS]; // matched in any letter case: keyed by the folded hash
    int16_t next[MAX_SNIPPETS];
    // Triggers of each length, by how they can match; lengths nobody has are never probed.
    uint16_t end_lens[k_field + 1];
    uint16_t start_lens[k_field + 1];
    uint16_t fold_end_lens[k_field + 1]; // the same for the folded triggers
    uint16_t fold_start_lens[k_field + 1];
    size_t max_end, max_start;
    slot slots[k_slots];
};

index_state X;

void describe(int i) {
    const char *t = E.snippets[i].trigger;
    size_t n = strnlen(t, k_field);
    X.len[i] = (uint16_t)n;
    X.folded[i] = EI.snip_opts[i].case_mode == CASE_PROPAGATE;
    X.key[i] = key_of(hash_bytes(t, n, X.folded[i]), n);
    X.ws_end[i] = n > 0 && is_trailing_ws((unsigned char)t[n - 1]);
}

// The slot holding key's chain, or the empty slot where it would go.
slot *find_slot(uint64_t key) {
    uint32_t tag = (uint32_t)(key >> 32);
    uint32_t p = (uint32_t)key & (k_slots - 1);
    while (X.slots[p].first != k_empty && X.slots[p].tag != tag)
        p = (p + 1) & (k_slots - 1);
    return &X.slots[p];
}

void count_len(int i, int delta) {
    size_t n = X.len[i];
    if (n == 0) return;
    uint16_t *lens = X.ws_end[i] ? (X.folded[i] ? X.fold_start_lens : X.start_lens)
                                 : (X.folded[i] ? X.fold_end_lens : X.end_lens);
    size_t *max = X.ws_end[i] ? &X.max_start : &X.max_end;
    lens[n] = (uint16_t)(lens[n] + delta);
    if (n > *max) *max = n; // a removal leaves it high: a longer loop, never a wrong one
}

// Puts record i into its chain, in table order.
void link(int i) {
    count_len(i, 1);
    slot *s = find_slot(X.key[i]);
    if (s->first < 0) {
        *s = {(uint32_t)(X.key[i] >> 32), (int16_t)i, (int16_t)i};
        X.next[i] = -1;
    } else if (s->last < i) {
        X.next[i] = -1;
        X.next[s->last] = (int16_t)i;
        s->last = (int16_t)i;
    } else if (s->first > i) {
        X.next[i] = s->first;
        s->first = (int16_t)i;
    } else {
        int p = s->first;
        while (X.next[p] < i)
            p = X.next[p];
        X.next[i] = X.next[p];
        X.next[p] = (int16_t)i;
    }
}

// Takes record i out of its chain.
void unlink(int i) {
    count_len(i, -1);
    slot *s = find_slot(X.key[i]);
    int prev = -1;
    for (int p = s->first; p != i; p = X.next[p])
        prev = p;
    if (prev < 0)
        s->first = X.next[i] < 0 ? k_emptied : X.next[i];
    else
        X.next[prev] = X.next[i];
    if (s->last == i) s->last = (int16_t)prev;
}

void link_all() {
    for (uint32_t p = 0; p < k_slots; p++)
        X.slots[p].first = k_empty;
    memset(X.end_lens, 0, sizeof X.end_lens);
    memset(X.start_lens, 0, sizeof X.start_lens);
    memset(X.fold_end_lens, 0, sizeof X.fold_end_lens);
    memset(X.fold_start_lens, 0, sizeof X.fold_start_lens);
    X.max_end = X.max_start = 0;
    for (int i = 0; i < X.count; i++)
        link(i);
    X.linked = true;
}

// Brings the index up to date with the table before it answers.
void ensure() {
    if (!X.described || X.count != E.snippet_count) {
        int n = E.snippet_count;
        X.count = n < 0 ? 0 : n > MAX_SNIPPETS ? MAX_SNIPPETS : n;
        for (int i = 0; i < X.count; i++)
            describe(i);
        X.described = true;
        X.linked = false;
    }
    if (!X.linked) link_all();
}

// Visits key's chain, records of length n only.
void visit_chain(uint64_t key, size_t n, trigger_visit visit, void *ctx) {
    slot *s = find_slot(key);
    for (int i = s->first; i >= 0; i = X.next[i])
        if (X.len[i] == n && !visit(ctx, i, n)) return;
}

} // namespace

int trigger_find(const char *trigger, size_t n) {
    if (n >= k_field) return -1; // no field holds a trigger that long
    ensure();
    // A trigger that matches in any letter case is keyed by its folded bytes, which differ from
    // its own only when it has capitals.
    int found = -1;
    for (int folded = 0; folded <= (int)has_capital(trigger, n); folded++) {
        slot *s = find_slot(key_of(hash_bytes(trigger, n, folded), n));
        for (int i = s->first; i >= 0; i = X.next[i])
            if (X.len[i] == n && memcmp(E.snippets[i].trigger, trigger, n) == 0 &&
                E.snippets[i].trigger[n] == '\0') {
                if (found < 0 || i < found) found = i;
                break;
            }
    }
    return found;
}

void trigger_index_appended(int index) {
    if (!X.described || index != X.count || index != E.snippet_count - 1) {
        X.described = false;
        return;
    }
    describe(index);
    X.count++;
    if (X.linked) link(index);
}

void trigger_index_rewritten(int index) {
    if (!X.described || index < 0 || index >= X.count) {
        X.described = false;
        return;
    }
    if (X.linked) unlink(index);
    describe(index);
    if (X.linked) link(index);
}

void trigger_index_removed(int index) {
    if (!X.described || index < 0 || index >= X.count) {
        X.described = false;
        return;
    }
    if (X.linked) {
        // The later records move up one place: so do their numbers, wherever they are kept.
        unlink(index);
        for (uint32_t p = 0; p < k_slots; p++) {
            slot &s = X.slots[p];
            s.first = (int16_t)(s.first - (s.first > index));
            s.last = (int16_t)(s.last - (s.last > index));
        }
        for (int i = 0; i < index; i++)
            X.next[i] = (int16_t)(X.next[i] - (X.next[i] > index));
        for (int i = index; i + 1 < X.count; i++)
            X.next[i] = (int16_t)(X.next[i + 1] - (X.next[i + 1] > index));
    }
    size_t rest = (size_t)(X.count - index - 1);
    memmove(&X.key[index], &X.key[index + 1], rest * sizeof X.key[0]);
    memmove(&X.len[index], &X.len[index + 1], rest * sizeof X.len[0]);
    memmove(&X.ws_end[index], &X.ws_end[index + 1], rest * sizeof X.ws_end[0]);
    memmove(&X.folded[index], &X.folded[index + 1], rest * sizeof X.folded[0]);
    X.count--;
}

void trigger_index_forget(void) {
    X.described = false;
}

void trigger_candidates(const char *s, size_t len, size_t stripped, trigger_visit visit,
                        void *ctx) {
    ensure();
    const unsigned char *u = (const unsigned char *)s;
    // Triggers that end in something else than whitespace end where the stripped text ends, and
    // start at a word boundary: only those lengths are asked.
    // Triggers matched in any letter case are asked by the folded hash, and visited again by the
    // plain one when both are the same: the visitor compares the bytes either way.
    size_t lim = stripped < X.max_end ? stripped : X.max_end;
    uint64_t h = 0, hf = 0;
    for (size_t n = 1; n <= lim; n++) {
        h += u[stripped - n] * k_pow.p[n - 1];
        hf += fold(u[stripped - n]) * k_pow.p[n - 1];
        if (!X.end_lens[n] && !X.fold_end_lens[n]) continue;
        if (n != stripped && is_word_byte(u[stripped - n - 1])) continue;
        if (X.end_lens[n]) visit_chain(key_of(h, n), n, visit, ctx);
        if (X.fold_end_lens[n]) visit_chain(key_of(hf, n), n, visit, ctx);
    }
    // One that ends in whitespace is longer than the stripped text and starts the text.
    if (X.max_start <= stripped || len <= stripped) return;
    lim = len < X.max_start ? len : X.max_start;
    h = hf = 0;
    for (size_t n = 1; n <= lim; n++) {
        h = h * k_base + u[n - 1];
        hf = hf * k_base + fold(u[n - 1]);
        if (n <= stripped) continue;
        if (X.start_lens[n]) visit_chain(key_of(h, n), n, visit, ctx);
        if (X.fold_start_lens[n]) visit_chain(key_of(hf, n), n, visit, ctx);
    }
}

size_t trigger_index_bytes(void) {
    return sizeof X;
}
