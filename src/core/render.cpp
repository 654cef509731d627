// Template rendering: {date}, {time}, {year}, {clipboard} and {random6}.
//
// Runs without the engine lock (it reads the clipboard through the platform and touches no
// table). The {random6} generator is process-wide and has a lock of its own.
#include <stdio.h>
#include <string.h>

#include <mutex>

#include "core/engine.h"
#include "core/platform_calls.h"

namespace {

constexpr size_t k_out_max = QV_RESULT_SIZE - 1;

std::mutex g_rng_mu;
uint32_t g_seed; // 0: not seeded
char g_r6[8];

// Draws the next {random6} value into out (7 bytes with the NUL).
void draw_random6(char out[8]) {
    std::lock_guard<std::mutex> g(g_rng_mu);
    uint32_t s = g_seed;
    if (s == 0) {
        struct tm tm;
        time_t t = 0;
        pf_now_local(&tm, &t);
        uint32_t m = (uint32_t)pf_now_millis();
        s = ((uint32_t)(uint64_t)t * 2654435761u) ^ m;
    }
    g_seed = s * 1103515245u + 12345u;
    snprintf(g_r6, sizeof g_r6, "%06u", (unsigned)(g_seed >> 16));
    memcpy(out, g_r6, sizeof g_r6);
}

} // namespace

void rng_reset(void) {
    std::lock_guard<std::mutex> g(g_rng_mu);
    g_seed = 0;
    memset(g_r6, 0, sizeof g_r6);
}

const char *render_template(const char *tmpl) {
    if (!tmpl) return nullptr;
    char *clip = thread_scratch(SCRATCH_RENDER_CLIPBOARD, k_clip_size);
    char *out = thread_scratch(SCRATCH_RENDER_OUT, QV_RESULT_SIZE);
    if (!clip || !out) {
        qv_set_err_internal("render: out of memory");
        return nullptr;
    }
    const char *clipboard = pf_clipboard_text(clip, k_clip_size);
    struct tm tm;
    pf_now_local(&tm, nullptr);
    char date[32], tim[32], year[16];
    snprintf(date, sizeof date, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    snprintf(tim, sizeof tim, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
    snprintf(year, sizeof year, "%04d", tm.tm_year + 1900);

    size_t n = 0;
    size_t tlen = strlen(tmpl);
    size_t i = 0;
    while (i < tlen && n < k_out_max) {
        char c = tmpl[i];
        if (c != '{') {
            out[n++] = c;
            i++;
            continue;
        }
        // The first '}' within 64 bytes closes a name of at most 63 bytes.
        size_t room = tlen - i - 1 < 64 ? tlen - i - 1 : 64;
        const char *close = (const char *)memchr(tmpl + i + 1, '}', room);
        const char *value = nullptr;
        char r6[8];
        if (close) {
            size_t nlen = (size_t)(close - (tmpl + i + 1));
            const char *name = tmpl + i + 1;
            auto is = [&](const char *w) {
                return strlen(w) == nlen && memcmp(name, w, nlen) == 0;
            };
            if (is("date"))
                value = date;
            else if (is("time"))
                value = tim;
            else if (is("year"))
                value = year;
            else if (is("clipboard"))
                value = clipboard;
            else if (is("random6")) {
                draw_random6(r6);
                value = r6;
            }
        }
        if (!value) {
            out[n++] = c;
            i++;
            continue;
        }
        size_t vlen = strlen(value);
        if (n + vlen > k_out_max) {
            tlen = i; // a value that does not fit whole ends the output before it
            break;
        }
        memcpy(out + n, value, vlen);
        n += vlen;
        i = (size_t)(close - tmpl) + 1;
    }
    // Literal bytes stopped at the limit inside a character: end before that character. The
    // first byte left out goes behind the output (out has room for it) for the cut to see.
    if (n == k_out_max && i < tlen) {
        out[n] = tmpl[i];
        n = utf8_cut_len(out, n + 1, n);
    }
    memcpy(tl_buf, out, n);
    tl_buf[n] = '\0';
    return tl_buf;
}

extern "C" QV_API const char *qv_render(const char *tmpl) {
    if (!tmpl) {
        qv_set_err_internal("render: null template");
        return nullptr;
    }
    return render_template(tmpl);
}
