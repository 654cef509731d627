// The typed buffer.
#include "core/typed_buffer.h"

#include <string.h>

#include "util/utf8.h"

void typed_clear(typed_buffer *b) {
    // Volatile stores, so the wipe is not dropped as a dead store before the buffer goes away.
    volatile char *p = b->text;
    for (size_t i = 0; i < sizeof b->text; i++)
        p[i] = 0;
    b->len = 0;
}

void typed_append(typed_buffer *b, const char *ch) {
    size_t n = strnlen(ch, 4);
    if (n == 0) return;
    n = utf8_char_len(ch, n); // one character only
    size_t drop = 0;
    while (b->len - drop + n > sizeof b->text - 1)
        drop += utf8_char_len(b->text + drop, b->len - drop);
    if (drop) {
        memmove(b->text, b->text + drop, b->len - drop);
        b->len -= drop;
        memset(b->text + b->len, 0, drop);
    }
    memcpy(b->text + b->len, ch, n);
    b->len += n;
    b->text[b->len] = '\0';
}

void typed_append_text(typed_buffer *b, const char *text) {
    for (size_t at = 0, len = strlen(text); at < len;) {
        size_t n = utf8_char_len(text + at, len - at);
        char one[5] = {};
        memcpy(one, text + at, n);
        typed_append(b, one);
        explicit_bzero(one, sizeof one); // typed keys
        at += n;
    }
}

void typed_backspace(typed_buffer *b) {
    size_t start = utf8_char_start(b->text, b->len);
    memset(b->text + start, 0, b->len - start);
    b->len = start;
}

bool typed_ends_with(const typed_buffer *b, const char *s, size_t n) {
    return n <= b->len && memcmp(b->text + b->len - n, s, n) == 0;
}
