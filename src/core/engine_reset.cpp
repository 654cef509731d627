// Bringing the engine back to a freshly loaded library between test cases. Built into the tests'
// static archive only, never into the shipped library.
#include <stddef.h>
#include <string.h>

#include "core/engine.h"
#include "core/platform_calls.h"
#include "core/store_merge.h"
#include "core/trigger_index.h"

void engine_reset_for_tests(void) {
    qv_stop();
    QV_LOCKED;
    // A field is all zero when its first byte is (zeros stay behind every NUL), so only records
    // in use need clearing: the fuzz harnesses reset once per input.
    for (int i = 0; i < MAX_SNIPPETS; i++) {
        snippet_rec *r = &E.snippets[i];
        if (r->trigger[0] || r->text[0] || r->folder[0] || r->apps[0]) snippet_clear(r);
    }
    size_t from = offsetof(engine_state, snippet_count);
    memset((char *)&E + from, 0, sizeof E - from);
    memset(&EI, 0, sizeof EI);
    trigger_index_forget();
    store_base_forget();
    rng_reset();
    memset(tl_err, 0, sizeof tl_err);
    tl_buf[0] = '\0';
    char err[64];
    pf_select_backend("inert", err, sizeof err);
}
