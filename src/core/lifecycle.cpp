// The engine's lifecycle: qv_configure, qv_start, qv_stop, qv_status and the run flag.
#include <string.h>

#include <atomic>
#include <mutex>

#include "core/engine.h"
#include "core/platform_calls.h"

// The run flag lives in the public record (hosts read E.running); the worker and qv_stop reach it
// atomically.
int running_get(void) {
    return std::atomic_ref<int32_t>(E.running).load();
}
void running_set(int v) {
    std::atomic_ref<int32_t>(E.running).store(v);
}

namespace {

// Serialises start and stop, so two stops never join the same thread. Taken before the engine
// lock, never the other way round.
std::mutex g_life_mu;

// The common part of qv_configure and qv_start: defaults, the running check, the configuration,
// then the store's first read. Caller holds the lifecycle and engine locks.
int configure_locked(const char *config) {
    qv_load_defaults();
    if (running_get()) {
        qv_set_err_internal("already running");
        return 0;
    }
    if (!config_apply(config)) return 0;
    store_read_once();
    return 1;
}

} // namespace

extern "C" QV_API int qv_configure(const char *config) {
    std::lock_guard<std::mutex> life(g_life_mu);
    QV_LOCKED;
    return configure_locked(config);
}

extern "C" QV_API int qv_start(const char *config) {
    std::lock_guard<std::mutex> life(g_life_mu);
    QV_LOCKED;
    if (!configure_locked(config)) return 0;
    if (EI.key_input && !key_input_open()) return 0;
    // A hotkey that can never fire is refused now, not left to run for ever. With key input it is
    // watched too: the key source reports its presses, and the application never receives it.
    bool hotkey = E.mode == MODE_HOTKEY;
    if (hotkey) {
        char err[QV_ERROR_SIZE];
        if (!pf_hotkey_watch(E.hotkey, err, sizeof err)) {
            if (EI.key_input) pf_keys_close();
            qv_set_err_internal("%s", err);
            return 0;
        }
    }
    if (EI.picker_hotkey[0]) {
        char err[QV_ERROR_SIZE];
        if (!pf_picker_hotkey_watch(EI.picker_hotkey, err, sizeof err)) {
            if (EI.key_input) pf_keys_close();
            if (hotkey) pf_hotkey_unwatch();
            qv_set_err_internal("%s", err);
            return 0;
        }
        EI.picker_watched = 1;
    }
    memset(E.dry_log, 0, sizeof E.dry_log);
    running_set(1);
    uint64_t h = pf_thread_launch(worker_fn, nullptr);
    if (h == 0) {
        running_set(0);
        if (EI.key_input) pf_keys_close();
        if (hotkey) pf_hotkey_unwatch();
        if (EI.picker_watched) pf_picker_hotkey_unwatch();
        EI.picker_watched = 0;
        qv_set_err_internal("worker thread failed to start");
        return 0;
    }
    E.worker_thread = h;
    return 1;
}

namespace {
// Kept per thread, like the results of other calls: a stop on one thread never changes what
// another thread's stop had to say.
thread_local char t_stop_notice[QV_ERROR_SIZE];
} // namespace

extern "C" QV_API const char *qv_stop_notice(void) {
    return t_stop_notice;
}

extern "C" QV_API int qv_stop(void) {
    std::lock_guard<std::mutex> life(g_life_mu);
    t_stop_notice[0] = '\0';
    uint64_t h;
    {
        QV_LOCKED;
        h = E.worker_thread;
    }
    // A worker that ended by itself (its key source went away) is still joined.
    if (!running_get() && h == 0) return 1;
    running_set(0);
    // A long typing in progress stops at its next check instead of running to its end.
    pf_interrupt_typing();
    // The worker takes the engine lock for its passes: join without holding it.
    if (h) pf_thread_join(h);
    pf_worker_stopped(t_stop_notice, sizeof t_stop_notice);
    QV_LOCKED;
    E.worker_thread = 0;
    if (E.mode == MODE_HOTKEY) pf_hotkey_unwatch();
    if (EI.picker_watched) pf_picker_hotkey_unwatch();
    EI.picker_watched = 0;
    return 1;
}

extern "C" QV_API int qv_picker_presses(void) {
    {
        QV_LOCKED;
        if (!EI.picker_watched) return 0;
    }
    return pf_picker_hotkey_presses();
}

extern "C" QV_API int qv_status(void) {
    return running_get() ? 1 : 0;
}
