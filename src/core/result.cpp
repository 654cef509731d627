// The error text (one for the process) and the result text (one buffer per thread).
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "core/engine.h"

extern "C" {
QV_API char tl_err[QV_ERROR_SIZE];
QV_API __thread char tl_buf[QV_RESULT_SIZE];
}

namespace {
// Writers of the error text take this lock so that two threads never interleave a message.
std::mutex g_err_mu;
std::atomic<uint64_t> g_err_serial{0};
// Results too long for tl_buf are handed out whole from here (grown on demand, freed with the
// thread).
thread_local std::vector<char> t_big;
} // namespace

extern "C" QV_API void qv_set_err_internal(const char *fmt, ...) {
    if (!fmt) return; // nothing to say: the error text stays
    char tmp[QV_ERROR_SIZE * 2];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(tmp, sizeof tmp, fmt, ap);
    va_end(ap);
    size_t len = n < 0 ? 0 : strnlen(tmp, sizeof tmp);
    len = utf8_cut_len(tmp, len, QV_ERROR_SIZE - 1);
    std::lock_guard<std::mutex> g(g_err_mu);
    memcpy(tl_err, tmp, len);
    tl_err[len] = '\0';
    g_err_serial++;
}

uint64_t err_serial(void) {
    return g_err_serial.load();
}

extern "C" QV_API const char *qv_last_error(void) {
    return tl_err;
}

extern "C" QV_API const char *qv_tb_internal(const char *text) {
    if (!text) {
        tl_buf[0] = '\0';
        return tl_buf;
    }
    size_t n = utf8_cut_len(text, strnlen(text, QV_RESULT_SIZE), QV_RESULT_SIZE - 1);
    memmove(tl_buf, text, n);
    tl_buf[n] = '\0';
    return tl_buf;
}

const char *result_text(const char *text, size_t len) {
    if (len < QV_RESULT_SIZE) {
        memcpy(tl_buf, text, len);
        tl_buf[len] = '\0';
        return tl_buf;
    }
    t_big.resize(len + 1);
    memcpy(t_big.data(), text, len);
    t_big[len] = '\0';
    return t_big.data();
}
