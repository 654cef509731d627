// The legacy keysyms that stand for a Unicode character, sorted by keysym, which x11_keysym.cpp
// looks characters up in (generated: x11_keysym_table.cpp). Internal to the backend.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct x11_keysym_ucs {
    uint32_t keysym;
    uint32_t ucs;
};
extern const x11_keysym_ucs x11_keysym_table[];
extern const size_t x11_keysym_table_size;
