// Setting the clipboard on a host's behalf (quavel pick --copy): checked here, done by the backend.
#include <string.h>

#include "core/engine.h"
#include "core/platform_calls.h"
#include "util/utf8.h"

namespace {

// As much as the paste path keeps of a user's clipboard: more is no text anyone pastes.
constexpr size_t k_clipboard_max = 64u << 20;
constexpr int k_owned_poll_ms = 50;

} // namespace

extern "C" {

QV_API int qv_clipboard_set(const char *text) {
    if (!text) {
        qv_set_err_internal("clipboard: null text");
        return 0;
    }
    size_t n = strnlen(text, k_clipboard_max + 1);
    if (n > k_clipboard_max) {
        qv_set_err_internal("clipboard: text too long (%zu bytes, at most %zu)", strlen(text),
                            k_clipboard_max);
        return 0;
    }
    if (!utf8_valid(text)) {
        qv_set_err_internal("clipboard: the text is not UTF-8");
        return 0;
    }
    char err[QV_ERROR_SIZE] = "";
    if (!pf_clipboard_set(text, err, sizeof err)) {
        qv_set_err_internal("%s", err[0] ? err : "the clipboard could not be set");
        return 0;
    }
    return 1;
}

QV_API int qv_clipboard_owned(int timeout_ms) {
    uint64_t until = pf_now_millis() + (uint64_t)(timeout_ms > 0 ? timeout_ms : 0);
    for (;;) {
        if (!pf_clipboard_owned()) return 0;
        if (timeout_ms == 0 || (timeout_ms > 0 && pf_now_millis() >= until)) return 1;
        pf_sleep_ms(k_owned_poll_ms);
    }
}

} // extern "C"
