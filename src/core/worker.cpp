// The worker loop: watching the clipboard or the hotkey, or following the typed keys.
#include <string.h>

#include <memory>
#include <new>

#include "core/engine.h"
#include "core/platform_calls.h"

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
