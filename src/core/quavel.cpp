// The home of the engine's lifecycle (qv_start, qv_configure, qv_stop, qv_status, the worker loop
// and its run flag) and of the application-rule calls.
#include <string.h>
#include <yyjson.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <new>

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
    memset(E.dry_log, 0, sizeof E.dry_log);
    running_set(1);
    uint64_t h = pf_thread_launch(worker_fn, nullptr);
    if (h == 0) {
        running_set(0);
        if (EI.key_input) pf_keys_close();
        if (hotkey) pf_hotkey_unwatch();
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
    return 1;
}

extern "C" QV_API int qv_status(void) {
    return running_get() ? 1 : 0;
}

namespace {

// What the clipboard poll has seen: the text, and the backend's generation of it.
struct clip_seen {
    char text[k_clip_size];
    uint64_t generation; // 0: the backend cannot tell copies apart
    bool baseline;       // the first read is taken as it is: only a later change fires
};

// One clipboard poll. The text that was there when the worker started never fires, so a worker
// started with the session types nothing by itself. A changed text fires; so does the same text
// copied again, where the backend can tell a new copy (a new generation).
void clipboard_poll(clip_seen *seen, char *cur) {
    uint64_t gen = pf_clipboard_generation();
    if (gen != 0 && gen == seen->generation) return;
    cur[0] = '\0';
    const char *text = pf_clipboard_text(cur, k_clip_size);
    uint64_t now = pf_clipboard_generation();
    if (!text) {
        // An owner that did not answer tells nothing: not the baseline (the text already there
        // would fire at the next read) and not a change.
        if (pf_clipboard_unanswered()) return;
        // No text is not another text: the same text copied after it fires only as a new copy.
        if (now != 0) seen->generation = now;
        seen->baseline = false;
        return;
    }
    bool changed = strcmp(cur, seen->text) != 0 || (now != 0 && now != seen->generation);
    bool first = seen->baseline;
    seen->baseline = false;
    seen->generation = now;
    if (!changed && !first) return;
    size_t n = strnlen(cur, k_clip_size - 1);
    memcpy(seen->text, cur, n);
    seen->text[n] = '\0';
    if (!first) qv_watch_pass();
}

} // namespace

extern "C" QV_API void *worker_fn(void *) {
    bool keys;
    {
        QV_LOCKED;
        keys = EI.key_input != 0;
    }
    // The key source qv_start opened is closed by its loop, even when stopped before it began.
    if (keys) {
        key_input_run();
        return nullptr;
    }
    if (!running_get()) return nullptr;
    // On the heap: the worker's stack holds only what its calls need.
    std::unique_ptr<clip_seen> seen(new (std::nothrow) clip_seen());
    std::unique_ptr<char[]> cur(new (std::nothrow) char[k_clip_size]);
    if (!seen || !cur) return nullptr;
    seen->baseline = true;
    for (;;) {
        // A display that went away answers no poll again: end as the key input does.
        if (pf_display_lost()) {
            qv_set_err_internal("watching ended: the display is gone");
            running_set(0);
            return nullptr;
        }
        int mode, poll;
        char hotkey[sizeof E.hotkey];
        {
            QV_LOCKED;
            mode = E.mode;
            poll = E.poll_ms;
            memcpy(hotkey, E.hotkey, sizeof hotkey);
        }
        if (mode == MODE_HOTKEY) {
            // Presses are counted between polls, each once, however long it was held.
            for (int n = pf_hotkey_presses(hotkey); n > 0 && running_get(); n--)
                qv_watch_pass();
        } else {
            clipboard_poll(seen.get(), cur.get());
        }
        pf_idle();
        pf_sleep_ms(poll > 0 ? poll : 100);
        if (!running_get()) return nullptr;
    }
}

// ---- Application rules ------------------------------------------------------------------------

extern "C" QV_API int qv_rule_set(const char *process, const char *json) {
    QV_LOCKED;
    engine_prologue();
    if (!process || !process[0]) {
        qv_set_err_internal("rule: null process");
        return 0;
    }
    // A rule holding anything but UTF-8 would make every later save fail.
    if (!utf8_valid(process)) {
        qv_set_err_internal("rule: process name is not valid UTF-8");
        return 0;
    }
    if (!json) json = "{}";
    yyjson_doc *doc;
    yyjson_val *root =
        jparse_root(json, 0, &doc, "rule json parse failed", "rule must be a JSON object");
    if (!root) return 0;
    // Read as anything else, a mistyped "allow" would let expansions through or block silently.
    if (jflag(root) < 0) {
        yyjson_doc_free(doc);
        qv_set_err_internal("rule: allow must be true, false, 0 or 1");
        return 0;
    }
    app_rule rule;
    rule_from_json(&rule, process, root);
    rule_insert ins{};
    int ok = rule_insert_parse(root, &ins);
    yyjson_doc_free(doc);
    if (!ok) return 0;

    int slot = -1;
    for (int i = 0; i < E.rule_count; i++) {
        if (ascii_casecmp_eq(E.rules[i].process, rule.process)) {
            slot = i;
            break;
        }
    }
    if (slot < 0) {
        if (E.rule_count >= MAX_RULES) {
            qv_set_err_internal("rule limit reached");
            return 0;
        }
        slot = E.rule_count++;
    }
    rule_copy(&E.rules[slot], &rule);
    EI.rule_ins[slot] = ins;
    return qv_store_write();
}

extern "C" QV_API int qv_rule_remove(const char *process) {
    QV_LOCKED;
    engine_prologue();
    if (!process || !process[0]) {
        qv_set_err_internal("rule: null process");
        return 0;
    }
    // Matched as qv_rule_set matches an existing rule, so that a name sets and removes the same
    // one.
    int slot = -1;
    for (int i = 0; i < E.rule_count; i++) {
        if (ascii_casecmp_eq(E.rules[i].process, process)) {
            slot = i;
            break;
        }
    }
    if (slot < 0) {
        qv_set_err_internal("no such rule: %s", process);
        return 0;
    }
    for (int i = slot; i + 1 < E.rule_count; i++) {
        rule_copy(&E.rules[i], &E.rules[i + 1]);
        EI.rule_ins[i] = EI.rule_ins[i + 1];
    }
    memset(&E.rules[E.rule_count - 1], 0, sizeof E.rules[0]);
    EI.rule_ins[E.rule_count - 1] = rule_insert{};
    E.rule_count--;
    return qv_store_write();
}

extern "C" QV_API const char *qv_rules_json(void) {
    QV_LOCKED;
    engine_prologue();
    yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
    if (!doc) return nullptr;
    yyjson_mut_val *root = yyjson_mut_arr(doc);
    if (root) {
        yyjson_mut_doc_set_root(doc, root);
        for (int i = 0; i < E.rule_count; i++) {
            yyjson_mut_val *o = yyjson_mut_arr_add_obj(doc, root);
            // A rule that cannot be listed whole for lack of memory is left as far as it got.
            if (o) json_add_rule(doc, o, &E.rules[i], &EI.rule_ins[i]);
        }
    }
    return result_json(doc);
}
