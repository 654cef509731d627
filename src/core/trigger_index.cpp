#include "core/trigger_index.h"

#include <stdlib.h>
#include <string.h>

#include "core/engine.h"

namespace {

// FNV-1a: triggers are short, and every byte counts for equality anyway.
uint32_t hash_bytes(const char *s, size_t n) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; i++)
        h = (h ^ (unsigned char)s[i]) * 16777619u;
    return h;
}

// Twice the table's capacity, so probe runs stay short even when the table is full.
constexpr uint32_t k_slots = 2 * MAX_SNIPPETS;
static_assert((k_slots & (k_slots - 1)) == 0, "slot count must be a power of two");

bool same_trigger(int index, const char *trigger, size_t n) {
    const char *t = E.snippets[index].trigger;
    return memcmp(t, trigger, n) == 0 && t[n] == '\0';
}

} // namespace

trigger_index::trigger_index() {
    slots_ = (slot *)malloc(sizeof(slot) * k_slots);
    if (!slots_) return;
    mask_ = k_slots - 1;
    for (uint32_t i = 0; i < k_slots; i++)
        slots_[i] = {0, -1};
    for (int i = 0; i < E.snippet_count; i++) {
        const char *t = E.snippets[i].trigger;
        size_t n = strnlen(t, sizeof E.snippets[i].trigger);
        if (find(t, n) < 0) insert(hash_bytes(t, n), i);
    }
}

trigger_index::~trigger_index() {
    free(slots_);
}

void trigger_index::insert(uint32_t hash, int index) {
    uint32_t p = hash & mask_;
    while (slots_[p].index >= 0)
        p = (p + 1) & mask_;
    slots_[p] = {hash, index};
}

int trigger_index::find(const char *trigger, size_t n) const {
    if (n >= sizeof E.snippets[0].trigger) return -1; // no field holds a trigger that long
    if (!slots_) {
        char key[sizeof E.snippets[0].trigger];
        memcpy(key, trigger, n);
        key[n] = '\0';
        return qv_snippet_find(key);
    }
    uint32_t hash = hash_bytes(trigger, n);
    for (uint32_t p = hash & mask_; slots_[p].index >= 0; p = (p + 1) & mask_) {
        if (slots_[p].hash == hash && same_trigger(slots_[p].index, trigger, n))
            return slots_[p].index;
    }
    return -1;
}

void trigger_index::added(int index) {
    if (!slots_) return;
    const char *t = E.snippets[index].trigger;
    insert(hash_bytes(t, strnlen(t, sizeof E.snippets[index].trigger)), index);
}
