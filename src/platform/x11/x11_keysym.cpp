// The keysym-to-character mapping.
#include "platform/x11/x11_keysym.h"

#include <X11/keysym.h>

#include "platform/x11/x11_keysym_table.h"

uint32_t x11_keysym_char(unsigned long ks) {
    if (ks == XK_Return) return X11_CHAR_RETURN;
    if (ks == XK_Tab) return X11_CHAR_TAB;
    if (ks == XK_BackSpace) return X11_CHAR_BACKSPACE;
    if (ks == XK_Left) return X11_CHAR_LEFT;
    if (ks == XK_Delete) return X11_CHAR_DELETE;
    if ((ks >= 0x20 && ks <= 0x7e) || (ks >= 0xa0 && ks <= 0xff)) return (uint32_t)ks;
    if ((ks & 0xff000000ul) == 0x01000000ul) {
        uint32_t cp = (uint32_t)(ks & 0x00fffffful);
        return cp >= 0x20 && cp <= 0x10ffff ? cp : 0;
    }
    size_t lo = 0, hi = x11_keysym_table_size;
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if (x11_keysym_table[mid].keysym < ks)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo < x11_keysym_table_size && x11_keysym_table[lo].keysym == ks
               ? x11_keysym_table[lo].ucs
               : 0;
}

unsigned long x11_char_keysym(uint32_t c) {
    if (c == X11_CHAR_RETURN) return XK_Return;
    if (c == X11_CHAR_TAB) return XK_Tab;
    if (c == X11_CHAR_BACKSPACE) return XK_BackSpace;
    if (c == X11_CHAR_LEFT) return XK_Left;
    if (c == X11_CHAR_DELETE) return XK_Delete;
    if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff)) return c;
    return 0x01000000ul | c;
}
