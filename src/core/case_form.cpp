// Case that carries over from a typed trigger to its expansion.
#include <locale.h>
#include <string.h>
#include <wctype.h>

#include <string>

#include "core/engine.h"

namespace {

bool small(char c) {
    return c >= 'a' && c <= 'z';
}
bool capital(char c) {
    return c >= 'A' && c <= 'Z';
}

// The Unicode case mappings, the same whatever locale the process runs in; NULL where the C
// library has no C.UTF-8 locale (then only ASCII letters change).
locale_t unicode_locale() {
    static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", (locale_t)0);
    return loc;
}

// One UTF-8 character at s (n bytes left): its code point and length; 0 with length 1 for a byte
// that starts none.
uint32_t decode(const unsigned char *s, size_t n, size_t *len) {
    *len = utf8_seq_len((const char *)s, n);
    if (*len == 0) {
        *len = 1;
        return 0;
    }
    if (*len == 1) return s[0];
    uint32_t cp = s[0] & (0xff >> (*len + 1));
    for (size_t i = 1; i < *len; i++)
        cp = (cp << 6) | (s[i] & 0x3f);
    return cp;
}

uint32_t upper(uint32_t cp, locale_t loc) {
    if (!loc) return cp >= 'a' && cp <= 'z' ? cp - 32 : cp;
    return (uint32_t)towupper_l((wint_t)cp, loc);
}

bool letter(uint32_t cp, locale_t loc) {
    if (!loc) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
    return iswalpha_l((wint_t)cp, loc);
}

} // namespace

int case_form_of(const char *typed, const char *trigger, size_t n) {
    size_t letters = 0, capitals = 0, small_written = 0;
    bool first_seen = false, first_capitalised = false;
    for (size_t i = 0; i < n; i++) {
        char t = typed[i], w = trigger[i];
        if (!small(t) && !capital(t)) continue;
        letters++;
        capitals += capital(t);
        small_written += small(w);
        if (!first_seen) {
            first_seen = true;
            first_capitalised = capital(t) && small(w);
        }
    }
    if (letters >= 2 && capitals == letters && small_written > 0) return CASE_FORM_UPPER;
    return first_capitalised ? CASE_FORM_CAPITAL : CASE_FORM_AS_WRITTEN;
}

std::string case_applied(const std::string &text, int form, size_t cap) {
    if (form == CASE_FORM_AS_WRITTEN) return text;
    locale_t loc = unicode_locale();
    std::string out;
    out.reserve(text.size());
    const unsigned char *s = (const unsigned char *)text.data();
    bool done = false; // the first letter has been capitalised
    for (size_t i = 0; i < text.size();) {
        size_t len;
        uint32_t cp = decode(s + i, text.size() - i, &len);
        char enc[8];
        bool change = cp && !done && letter(cp, loc);
        if (change) {
            utf8_encode(upper(cp, loc), enc);
            if (form == CASE_FORM_CAPITAL) done = true;
        }
        size_t add = change ? strlen(enc) : len;
        if (out.size() + add > cap) break;
        out.append(change ? enc : (const char *)s + i, add);
        i += len;
    }
    return out;
}
