// Bounded copies into the fixed text fields of the state record.
//
// Fields always hold NUL-terminated text with zero bytes behind the NUL. Writers keep that by
// touching only the bytes the old and the new text occupy, so a full table of short snippets stays
// small in memory and moving a record costs what its text costs, not its capacity. Cuts never end
// inside a UTF-8 character: a split character would make the JSON writer refuse the record.
#include <string.h>

#include "core/engine.h"

bool word_char(uint32_t cp) {
    if (cp < 0x80) return is_word_byte((unsigned char)cp);
    // Punctuation, spaces, symbols and emoji: the blocks that hold no letters, digits or marks.
    // Everything else beyond ASCII counts as part of a word, whatever its script.
    static const uint32_t k_not_word[][2] = {
        {0x80, 0xBF},     {0xD7, 0xD7},     {0xF7, 0xF7},     {0x2000, 0x206F}, {0x20A0, 0x20CF},
        {0x2190, 0x23FF}, {0x2500, 0x27BF}, {0x2900, 0x2BFF}, {0x2E00, 0x2E7F}, {0x3000, 0x3004},
        {0x3008, 0x3020}, {0x3030, 0x3030}, {0xFE10, 0xFE1F}, {0xFE30, 0xFE6F}, {0xFF00, 0xFF0F},
        {0xFF1A, 0xFF20}, {0xFF3B, 0xFF40}, {0xFF5B, 0xFF65}, {0xFFF0, 0xFFFF}, {0x1F000, 0x1FAFF},
    };
    for (const auto &r : k_not_word)
        if (cp >= r[0] && cp <= r[1]) return false;
    return true;
}

bool word_char_before(const char *s, size_t at) {
    if (at == 0) return false;
    size_t p = utf8_char_start(s, at);
    size_t len = utf8_seq_len(s + p, at - p);
    if (len != at - p) return is_word_byte((unsigned char)s[at - 1]);
    uint32_t cp = len == 1 ? (unsigned char)s[p] : (unsigned char)s[p] & (0x7F >> len);
    for (size_t i = 1; i < len; i++)
        cp = (cp << 6) | ((unsigned char)s[p + i] & 0x3F);
    return word_char(cp);
}

void field_set_n(char *field, size_t field_size, const char *src, size_t n) {
    size_t len = utf8_cut_len(src, n, field_size - 1);
    if (len) memmove(field, src, len);
    // Clear what the old text used beyond the new one; everything behind it is zero already. It
    // is measured from the new end, so a rewrite of a long text reads it once, not twice.
    size_t rest = strnlen(field + len, field_size - len);
    if (rest) memset(field + len, 0, rest);
    field[len] = '\0';
}

void field_set(char *field, size_t field_size, const char *src) {
    if (!src) src = "";
    field_set_n(field, field_size, src, strnlen(src, field_size));
}

void snippet_clear(snippet_rec *rec) {
    FIELD_SET(rec->trigger, "");
    FIELD_SET(rec->text, "");
    FIELD_SET(rec->folder, "");
    FIELD_SET(rec->apps, "");
}

void rule_copy(app_rule *dst, const app_rule *src) {
    memcpy(dst, src, sizeof *dst);
}

void snippet_store_view(snippet_rec *dst, const snippet_view *v) {
    field_set_n(dst->trigger, sizeof dst->trigger, v->trigger, v->trigger_len);
    field_set_n(dst->text, sizeof dst->text, v->text, v->text_len);
    field_set_n(dst->folder, sizeof dst->folder, v->folder, v->folder_len);
    field_set_n(dst->apps, sizeof dst->apps, v->apps, v->apps_len);
}

void snippet_put(int index, const snippet_view *v) {
    snippet_store_view(&E.snippets[index], v);
    EI.snip_opts[index] = v->opts;
}

const char *case_name(int mode) {
    return mode == CASE_PROPAGATE ? "propagate" : "exact";
}

int case_parse(const char *name) {
    if (!name) return -1;
    if (strcmp(name, "exact") == 0) return CASE_EXACT;
    if (strcmp(name, "propagate") == 0) return CASE_PROPAGATE;
    return -1;
}

static inline char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? (char)(c + 32) : c;
}

int ascii_casecmp_eq(const char *a, const char *b) {
    for (;; a++, b++) {
        if (ascii_lower(*a) != ascii_lower(*b)) return 0;
        if (!*a) return 1;
    }
}

void ascii_upper(char *s) {
    for (; *s; s++)
        if (*s >= 'a' && *s <= 'z') *s = (char)(*s - 32);
}
