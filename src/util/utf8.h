// UTF-8 helpers shared by the engine, the backends and their modules: where text may be cut,
// how long a character is, how many characters text holds, and a code point's bytes.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Length of the longest prefix of src[0..n) that fits cap bytes and does not end inside a UTF-8
// character (a cut backs off over at most three continuation bytes, to the lead byte of a
// character that crosses the limit; bytes that are not UTF-8 there are cut at the limit).
size_t utf8_cut_len(const char *src, size_t n, size_t cap);
// Length of the strict UTF-8 sequence (no overlong form, surrogate or code point above U+10FFFF)
// that starts s[0..n), or 0 when none does: what the JSON writer accepts. Text that does not come
// through the JSON reader (process names) is checked with it before it reaches a saved field.
size_t utf8_seq_len(const char *s, size_t n);
bool utf8_valid(const char *s); // the whole NUL-terminated text
// Bytes of the character that starts s[0, n): its lead byte and the continuation bytes behind it,
// four bytes at most (0 when n is 0).
size_t utf8_char_len(const char *s, size_t n);
// Where the character that ends at s[at] (the one before at) starts: at - 1 backed off over at most
// three continuation bytes; 0 when at is 0.
size_t utf8_char_start(const char *s, size_t at);
// Characters in s[0, n): its bytes other than continuation bytes.
size_t utf8_char_count(const char *s, size_t n);
// Writes cp (a Unicode scalar value) as UTF-8 with a NUL behind it: at most 5 bytes.
void utf8_encode(uint32_t cp, char out[8]);
