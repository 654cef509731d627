// A lookup of the snippet table by trigger for one call that looks up many triggers (an import),
// so that call costs what its elements cost instead of elements times records. It lives only
// inside that call: built from the table at the start, told about every record the call appends,
// and dropped at the end. The caller holds the engine lock throughout.
#pragma once

#include <stddef.h>
#include <stdint.h>

class trigger_index {
public:
    // Indexes the first E.snippet_count records; where triggers repeat, the first record wins.
    trigger_index();
    ~trigger_index();
    trigger_index(const trigger_index &) = delete;
    trigger_index &operator=(const trigger_index &) = delete;

    // Index of the first record whose trigger is exactly these n bytes, or -1: the answer of
    // qv_snippet_find.
    int find(const char *trigger, size_t n) const;
    // Record index now holds a trigger that no earlier record has.
    void added(int index);

private:
    struct slot {
        uint32_t hash;
        int32_t index; // -1: empty
    };
    slot *slots_ = nullptr; // NULL when memory ran out: find falls back to the plain scan
    uint32_t mask_ = 0;
    void insert(uint32_t hash, int index);
};
