// Templates given to the renderer. The input is split at the first NUL into the template and the
// clipboard text (no second part: no clipboard).
#include <string.h>

#include "fuzz_support.h"
#include "platform/test_double.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fz_reset();
    std::vector<std::string> parts = fz_split(data, size, 2);
    const std::string &tmpl = parts[0];
    td_script s;
    s.fixed_clock = true;
    s.local.tm_year = 125;
    s.local.tm_mon = 11;
    s.local.tm_mday = 24;
    s.clipboard_present = parts.size() > 1;
    if (s.clipboard_present) s.clipboard = parts[1];
    td_set(s);

    const char *out = qv_render(tmpl.c_str());
    FZ_CHECK(out == tl_buf, "render did not return the result buffer");
    size_t n = strnlen(out, QV_RESULT_SIZE);
    FZ_CHECK(n < QV_RESULT_SIZE, "render result not terminated");
    bool clip_ok = !s.clipboard_present || fz_valid_utf8(s.clipboard.data(), s.clipboard.size());
    if (fz_valid_utf8(tmpl.data(), tmpl.size()) && clip_ok)
        FZ_CHECK(fz_valid_utf8(out, n), "valid input rendered into invalid UTF-8");
    if (!memchr(tmpl.data(), '{', tmpl.size())) {
        // Nothing to replace: the template itself, whole or cut before the limit.
        FZ_CHECK(n <= tmpl.size() && memcmp(out, tmpl.data(), n) == 0, "plain text altered");
        FZ_CHECK(n == tmpl.size() || n + 4 > QV_RESULT_SIZE - 1, "plain text cut at %zu", n);
    }
    FZ_CHECK(qv_render(nullptr) == nullptr, "NULL template rendered");
    return 0;
}
