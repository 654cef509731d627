#include "utf8.h"

#include "char_width_table.h"

#include <locale.h>
#include <stdint.h>
#include <stdio.h>
#include <wctype.h>

namespace quavel_cli {

namespace {

// Decodes one well-formed character at text[i]; returns its length, or 0 when malformed.
size_t decode(std::string_view text, size_t i, uint32_t *cp) {
    const auto *s = reinterpret_cast<const unsigned char *>(text.data());
    size_t n = text.size();
    // The caller must pass i below the text's size. The unsigned view matters because plain char
    // may be signed, which would make bytes from 0x80 up look like ASCII.
    unsigned char c = s[i];
    if (c < 0x80) {
        *cp = c;
        return 1;
    }
    size_t len;
    uint32_t min;
    if ((c & 0xE0) == 0xC0) {
        len = 2, min = 0x80, *cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3, min = 0x800, *cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4, min = 0x10000, *cp = c & 0x07;
    } else {
        return 0;
    }
    // Comes before the loop so that a sequence cut off by the end of the text is not read past it.
    if (i + len > n) return 0;
    for (size_t k = 1; k < len; k++) {
        if ((s[i + k] & 0xC0) != 0x80) return 0;
        *cp = (*cp << 6) | (s[i + k] & 0x3F);
    }
    // min catches overlong forms: C1 81 decodes to 0x41, which is below 0x80 and so needs only one
    // byte.
    if (*cp < min || *cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF)) return 0;
    return len;
}

size_t char_width(uint32_t cp) {
    return static_cast<size_t>(char_columns(cp));
}

} // namespace

size_t utf8_invalid_at(std::string_view text) {
    uint32_t cp;
    for (size_t i = 0; i < text.size();) {
        size_t len = decode(text, i, &cp);
        if (len == 0) return i;
        i += len;
    }
    return std::string_view::npos;
}

namespace {

// Characters that show nothing yet change what a terminal shows: bidi controls reorder the text
// around them (a trigger or a path that reads as another), zero-width ones make two different
// texts look the same, line and paragraph separators break a line. The joiners and tag characters
// belong to real text too (emoji sequences, scripts that join letters): kept after a character
// that is not ASCII, where they join something.
bool invisible(uint32_t cp, uint32_t prev) {
    if (cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
        (cp >= 0x2066 && cp <= 0x2069))
        return true;
    if (cp == 0x200B || (cp >= 0x2060 && cp <= 0x2064) || cp == 0xFEFF || cp == 0x180E ||
        cp == 0x2028 || cp == 0x2029)
        return true;
    if (cp == 0x200C || cp == 0x200D) return prev < 0x80;
    if (cp >= 0xE0000 && cp <= 0xE007F)
        return !(prev == 0x1F3F4 || (prev >= 0xE0000 && prev <= 0xE007F));
    return false;
}

std::string escape_controls(std::string_view text, bool keep_lines, bool invisibles = true) {
    std::string out;
    out.reserve(text.size());
    uint32_t cp, prev = 0;
    for (size_t i = 0; i < text.size(); prev = cp) {
        size_t len = decode(text, i, &cp);
        char esc[8];
        if (len == 0) {
            snprintf(esc, sizeof esc, "\\x%02X", static_cast<unsigned char>(text[i]));
            out += esc;
            i++;
            cp = 0;
            continue;
        }
        if (invisibles && invisible(cp, prev)) {
            char wide[16];
            snprintf(wide, sizeof wide, cp > 0xFFFF ? "\\U%08X" : "\\u%04X",
                     static_cast<unsigned>(cp));
            out += wide;
        } else if (keep_lines && (cp == '\n' || cp == '\t')) {
            out += static_cast<char>(cp);
        } else if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\t') {
            out += "\\t";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) {
            snprintf(esc, sizeof esc, "\\x%02X", static_cast<unsigned>(cp));
            out += esc;
        } else {
            out.append(text.substr(i, len));
        }
        i += len;
    }
    return out;
}

} // namespace

std::string printable(std::string_view text) {
    return escape_controls(text, false);
}

std::string terminal_safe(std::string_view text) {
    return escape_controls(text, true);
}

std::string controls_escaped(std::string_view text) {
    return escape_controls(text, false, false);
}

size_t display_width(std::string_view text) {
    size_t width = 0;
    uint32_t cp;
    for (size_t i = 0; i < text.size();) {
        size_t len = decode(text, i, &cp);
        if (len == 0) {
            // A malformed byte counts as one column here, but printable turns it into four
            // characters, so escape before measuring.
            width++;
            i++;
            continue;
        }
        width += char_width(cp);
        i += len;
    }
    return width;
}

std::string fit_width(std::string_view text, size_t width) {
    if (display_width(text) <= width) return std::string(text);
    if (width == 0) return "";
    static constexpr std::string_view ellipsis = "\u2026";
    // One column is set aside for the ellipsis: "abcdef" in 4 gives "abc" plus the ellipsis. Three
    // two-column characters in 4 leave room for just one, so the result takes 3.
    size_t room = width - 1;
    size_t used = 0;
    size_t end = 0;
    uint32_t cp;
    while (end < text.size()) {
        size_t len = decode(text, end, &cp);
        size_t w = len ? char_width(cp) : 1;
        if (len == 0) len = 1;
        // Zero-width characters never exceed the room, so combining marks stay with the base
        // character before them.
        if (used + w > room) break;
        used += w;
        end += len;
    }
    return std::string(text.substr(0, end)) + std::string(ellipsis);
}

std::u32string case_folded(std::string_view text) {
    // Lower case by the Unicode tables of the C.UTF-8 locale, whatever the user's locale is: the
    // same search finds the same snippets everywhere. Without that locale, ASCII only.
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    std::u32string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        uint32_t cp;
        size_t len = decode(text, i, &cp);
        if (len == 0) cp = 0xFFFD, len = 1;
        if (utf8)
            cp = static_cast<uint32_t>(towlower_l(static_cast<wint_t>(cp), utf8));
        else if (cp >= 'A' && cp <= 'Z')
            cp += 'a' - 'A';
        out += static_cast<char32_t>(cp);
        i += len;
    }
    return out;
}

} // namespace quavel_cli
