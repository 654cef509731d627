// The state record, its defaults and seed snippets, and the lookups on the snippet table.
#include <stddef.h>
#include <string.h>

#include "core/engine.h"
#include "core/trigger_index.h"

extern "C" {
QV_API engine_state E;
}

engine_internal EI;

namespace {

struct seed_row {
    const char *trigger, *text, *folder, *apps;
};

const seed_row seeds[] = {
    {">>addr", "123 Example Street\nAuckland 1010\nNew Zealand", "Home", "*"},
    {">>email", "someone@example.com", "Work", "*"},
    {">>signoff", "Kind regards,\nName", "Work", "*"},
};

} // namespace

// Works once per process state: later calls return at the flag, so a store path or mode set since
// then is not put back to its default.
extern "C" QV_API void qv_load_defaults(void) {
    QV_LOCKED;
    if (E.defaults_loaded) return;
    E.defaults_loaded = 1;
    FIELD_SET(E.store_path, "snippets.json");
    E.mode = MODE_CLIPBOARD;
    E.poll_ms = 100;
    E.dry_run = 0;
    FIELD_SET(E.hotkey, "");
    // Rows already in the table suppress the examples. The nested call takes the lock again, so
    // QV_LOCKED has to be re-entrant.
    if (E.snippet_count == 0) qv_seed_snippets();
}

extern "C" QV_API void qv_seed_snippets(void) {
    QV_LOCKED;
    for (const seed_row &row : seeds) {
        if (E.snippet_count >= MAX_SNIPPETS) return;
        // Options sit in a parallel array under the same index as the record; without the reset, a
        // reused slot would keep its former snippet's options.
        EI.snip_opts[E.snippet_count] = snippet_opts{};
        snippet_rec *r = &E.snippets[E.snippet_count++];
        FIELD_SET(r->trigger, row.trigger);
        FIELD_SET(r->text, row.text);
        FIELD_SET(r->folder, row.folder);
        FIELD_SET(r->apps, row.apps);
        // The count has already grown: the first seed in an empty table makes it 1 and is indexed
        // as row 0.
        trigger_index_appended(E.snippet_count - 1);
    }
}

extern "C" QV_API int qv_snippet_find(const char *trigger) {
    if (!trigger) return -1;
    QV_LOCKED;
    return trigger_find(trigger, strlen(trigger));
}

extern "C" QV_API void qv_snippets_changed(void) {
    QV_LOCKED;
    trigger_index_forget();
}

extern "C" QV_API int qv_snippet_count(void) {
    QV_LOCKED;
    engine_prologue();
    return E.snippet_count;
}

// The four text fields come back as pointers into the live record, not copies, so a later reload
// can change them under the caller.
extern "C" QV_API const char *qv_snippet_field(int index, const char *field) {
    QV_LOCKED;
    engine_prologue();
    if (index < 0 || index >= E.snippet_count) {
        qv_set_err_internal("snippet index out of range: %d", index);
        return nullptr;
    }
    if (!field) {
        qv_set_err_internal("null field");
        return nullptr;
    }
    snippet_rec *r = &E.snippets[index];
    if (strcmp(field, "trigger") == 0) return r->trigger;
    if (strcmp(field, "text") == 0) return r->text;
    if (strcmp(field, "folder") == 0) return r->folder;
    if (strcmp(field, "apps") == 0) return r->apps;
    if (strcmp(field, "case") == 0) return case_name(EI.snip_opts[index].case_mode);
    if (strcmp(field, "word") == 0) return EI.snip_opts[index].word ? "true" : "false";
    qv_set_err_internal("unknown field: %s", field);
    return nullptr;
}

// Defaults go first because they set the path the store is read from; a "snippets" array read
// there then replaces the seeded examples.
void engine_prologue(void) {
    qv_load_defaults();
    store_read_once();
}
