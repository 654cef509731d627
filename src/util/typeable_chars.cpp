// UTF-8 decoding for typing.
#include "util/typeable_chars.h"

#include <stddef.h>

namespace {

// One UTF-8 sequence at s (n bytes left): its code point and length, or 0 with length 1 for a
// malformed byte (overlong forms, surrogates and values past U+10FFFF are malformed too).
uint32_t decode_one(const unsigned char *s, size_t n, size_t *len) {
    *len = 1;
    unsigned char b = s[0];
    if (b < 0x80) return b;
    size_t need;
    uint32_t cp, min;
    if ((b & 0xe0) == 0xc0) {
        need = 2, cp = b & 0x1f, min = 0x80;
    } else if ((b & 0xf0) == 0xe0) {
        need = 3, cp = b & 0x0f, min = 0x800;
    } else if ((b & 0xf8) == 0xf0) {
        need = 4, cp = b & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (n < need) return 0;
    for (size_t i = 1; i < need; i++) {
        if ((s[i] & 0xc0) != 0x80) return 0;
        cp = (cp << 6) | (s[i] & 0x3f);
    }
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
    *len = need;
    return cp;
}

} // namespace

std::vector<uint32_t> typeable_chars(const char *text) {
    std::vector<uint32_t> out;
    if (!text) return out;
    const unsigned char *s = (const unsigned char *)text;
    size_t n = 0;
    while (s[n])
        n++;
    for (size_t i = 0; i < n;) {
        size_t len;
        uint32_t cp = decode_one(s + i, n - i, &len);
        i += len;
        if (cp == '\r') {
            if (i < n && s[i] == '\n') i++;
            cp = '\n';
        }
        if (cp == '\n' || cp == '\t' || (cp >= 0x20 && cp != 0x7f && !(cp >= 0x80 && cp < 0xa0)))
            out.push_back(cp);
    }
    return out;
}
