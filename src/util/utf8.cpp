// UTF-8 helpers shared by the engine, the backends and their modules.
#include "util/utf8.h"

#include <string.h>

size_t utf8_cut_len(const char *src, size_t n, size_t cap) {
    if (n <= cap) return n;
    // src[cap] is the first byte left out. When it continues a character that began before the
    // cut (a lead byte at most three bytes back whose length reaches past the cut), the cut moves
    // before that lead byte. Bytes that are not UTF-8 there (stray continuation bytes, a lead
    // whose character ended before the cut) are cut by bytes at the limit: the cut never backs
    // over more than one character.
    size_t p = cap;
    while (p > 0 && cap - p < 3 && ((unsigned char)src[p] & 0xC0) == 0x80)
        p--;
    if (p == cap) return cap;
    unsigned lead = (unsigned char)src[p];
    size_t len = (lead & 0xE0) == 0xC0   ? 2
                 : (lead & 0xF0) == 0xE0 ? 3
                 : (lead & 0xF8) == 0xF0 ? 4
                                         : 0;
    return len && p + len > cap ? p : cap;
}

namespace {

bool continuation(char c) {
    return ((unsigned char)c & 0xC0) == 0x80;
}

} // namespace

size_t utf8_char_len(const char *s, size_t n) {
    if (n == 0) return 0;
    size_t len = 1;
    while (len < n && len < 4 && continuation(s[len]))
        len++;
    return len;
}

size_t utf8_char_start(const char *s, size_t at) {
    if (at == 0) return 0;
    size_t p = at - 1;
    while (p > 0 && at - p < 4 && continuation(s[p]))
        p--;
    return p;
}

size_t utf8_seq_len(const char *s, size_t n) {
    const unsigned char *p = (const unsigned char *)s;
    if (n == 0) return 0;
    unsigned c = p[0];
    if (c < 0x80) return 1;
    // Sequence length, the lead byte's payload and the smallest code point of that length.
    size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || n < len) return 0;
    unsigned cp = c & (0x7F >> len);
    const unsigned min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
    for (size_t i = 1; i < len; i++) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

bool utf8_valid(const char *s) {
    size_t n = strlen(s);
    for (size_t i = 0, len; i < n; i += len)
        if ((len = utf8_seq_len(s + i, n - i)) == 0) return false;
    return true;
}

size_t utf8_char_count(const char *s, size_t n) {
    size_t count = 0;
    for (size_t i = 0; i < n; i++)
        count += ((unsigned char)s[i] & 0xC0) != 0x80;
    return count;
}

void utf8_encode(uint32_t cp, char out[8]) {
    if (cp < 0x80) {
        out[0] = (char)cp;
        out[1] = 0;
    } else if (cp < 0x800) {
        out[0] = (char)(0xc0 | (cp >> 6));
        out[1] = (char)(0x80 | (cp & 0x3f));
        out[2] = 0;
    } else if (cp < 0x10000) {
        out[0] = (char)(0xe0 | (cp >> 12));
        out[1] = (char)(0x80 | ((cp >> 6) & 0x3f));
        out[2] = (char)(0x80 | (cp & 0x3f));
        out[3] = 0;
    } else {
        out[0] = (char)(0xf0 | (cp >> 18));
        out[1] = (char)(0x80 | ((cp >> 12) & 0x3f));
        out[2] = (char)(0x80 | ((cp >> 6) & 0x3f));
        out[3] = (char)(0x80 | (cp & 0x3f));
        out[4] = 0;
    }
}
