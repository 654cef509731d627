// What the user has typed since the caret last moved elsewhere: whole characters, the newest last,
// bounded so that the longest trigger and the character before it always fit. Platform-free.
// It holds what the user types (passwords too): never log or copy it anywhere but to matching.
#pragma once

#include <stddef.h>

#include "util/utf8.h"

// Longest trigger (255 bytes) plus the character before it, which decides the word boundary.
#define TYPED_BUFFER_SIZE 264

struct typed_buffer {
    char text[TYPED_BUFFER_SIZE]; // NUL-terminated UTF-8
    size_t len;
};

void typed_clear(typed_buffer *b); // wipes the bytes too, not just the length
// Appends one character (its UTF-8 bytes, 1 to 4); the oldest whole characters make room.
void typed_append(typed_buffer *b, const char *ch);
// Appends every character of NUL-terminated UTF-8 text, in order.
void typed_append_text(typed_buffer *b, const char *text);
// Drops the last character; nothing when empty.
void typed_backspace(typed_buffer *b);
// Whether the text ends with s exactly (no trailing whitespace skipped).
bool typed_ends_with(const typed_buffer *b, const char *s, size_t n);
