/*
 * Builds the repeatable text for typing benchmarks and measures the result. mixed_text draws code
 * points from pools that decode has split and encodes them back to UTF-8; edit_distance compares
 * decoded texts, while arrival_us compares raw bytes and times their last growth.
 */
#include "support/typing_text.h"

#include <unistd.h>

#include <algorithm>

#include "support/monotonic_clock.h"

std::vector<uint32_t> decode(const std::string &s) {
    std::vector<uint32_t> out;
    for (size_t i = 0; i < s.size();) {
        unsigned char b = (unsigned char)s[i];
        size_t len = b < 0x80 ? 1 : (b & 0xe0) == 0xc0 ? 2 : (b & 0xf0) == 0xe0 ? 3 : 4;
        // The mask keeps the lead byte's payload: for 0xc3 0xa9, len is 2, the mask 0x1f leaves 3,
        // and the next byte makes it 0xe9.
        uint32_t cp = len == 1 ? b : b & (0xff >> (len + 1));
        for (size_t k = 1; k < len && i + k < s.size(); k++)
            cp = (cp << 6) | ((unsigned char)s[i + k] & 0x3f);
        out.push_back(cp);
        i += len;
    }
    return out;
}

std::string mixed_text(size_t chars, bool narrow) {
    const char *pools[] = {
        "the quick brown fox jumps over lazy dogs 0123456789 ,.;:!?()-",
        "éèêëàâäçîïôöûüùÿñÉÀÇÑßøåæ",
        "αβγδεζηθικλμνξοπρστυφχψωΩΣΔ",
        "абвгдежзийклмнопрстуфхцчшщыэюяЖЩ",
        "日本語中文漢字東京大阪北京上海",
        "😀😂🎉👍🚀🌏🍕❤",
    };
    const int wide[] = {80, 6, 4, 4, 4, 2}, slim[] = {90, 10, 0, 0, 0, 0}; // percent
    const int *weights = narrow ? slim : wide;
    std::vector<std::vector<uint32_t>> p;
    for (const char *s : pools)
        p.push_back(decode(s));
    // The fixed seed makes each run produce the same text.
    uint64_t seed = 0x9e3779b97f4a7c15ull;
    auto next = [&seed]() {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        // The low bits of such a generator repeat quickly, so the high ones are used.
        return (uint32_t)(seed >> 33);
    };
    std::string out;
    for (size_t n = 0; n < chars; n++) {
        uint32_t cp;
        uint32_t r = next() % 200;
        if (r == 0) {
            cp = '\n';
        } else if (r == 1) {
            cp = '\t';
        } else {
            int w = (int)(next() % 100), k = 0;
            // The weights add up to 100 and w is below that, so k stays in range. With the wide
            // set, w = 83 leaves 3 after the first pool, which is under 6, so the second is
            // chosen.
            while (w >= weights[k])
                w -= weights[k++];
            cp = p[(size_t)k][next() % p[(size_t)k].size()];
        }
        if (cp < 0x80) {
            out += (char)cp;
        } else if (cp < 0x800) {
            out += (char)(0xc0 | (cp >> 6));
            out += (char)(0x80 | (cp & 0x3f));
        } else if (cp < 0x10000) {
            out += (char)(0xe0 | (cp >> 12));
            out += (char)(0x80 | ((cp >> 6) & 0x3f));
            out += (char)(0x80 | (cp & 0x3f));
        } else {
            out += (char)(0xf0 | (cp >> 18));
            out += (char)(0x80 | ((cp >> 12) & 0x3f));
            out += (char)(0x80 | ((cp >> 6) & 0x3f));
            out += (char)(0x80 | (cp & 0x3f));
        }
    }
    return out;
}

size_t edit_distance(const std::vector<uint32_t> &a, const std::vector<uint32_t> &b) {
    // Two rows suffice: prev holds the distances from the first i - 1 characters of a to each
    // prefix of b.
    std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
    for (size_t j = 0; j <= b.size(); j++)
        prev[j] = j;
    for (size_t i = 1; i <= a.size(); i++) {
        cur[0] = i;
        for (size_t j = 1; j <= b.size(); j++) {
            size_t sub = prev[j - 1] + (a[i - 1] != b[j - 1]);
            cur[j] = std::min(sub, std::min(prev[j], cur[j - 1]) + 1);
        }
        prev.swap(cur);
    }
    return prev[b.size()];
}

uint64_t arrival_us(const std::function<std::string()> &received, const std::string &text,
                    uint64_t start_us) {
    uint64_t last_growth = start_us;
    size_t seen = 0;
    for (;;) {
        std::string got = received();
        uint64_t now = now_us();
        if (got.size() != seen) {
            seen = got.size();
            last_growth = now;
        }
        // Growth is judged by size alone. start_us must come from now_us and not lie ahead of it,
        // or the unsigned difference wraps and ends the wait at once.
        if (got == text || now - last_growth > 2000000) return last_growth;
        usleep(500);
    }
}
