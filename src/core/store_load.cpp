// Reading the store file into the tables.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yyjson.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/engine.h"
#include "core/file_replace.h"
#include "core/store_members.h"
#include "core/store_merge.h"
#include "core/trigger_index.h"

// Every store that the save can write for a full table is read back: the largest records the
// member tables can be written as (the tables are constant, set before this is computed), and the
// root's members. Anything larger was not written by this library.
const size_t STORE_READ_LIMIT = (size_t)MAX_SNIPPETS * members_written_max(k_snippet_members) +
                                (size_t)MAX_RULES * members_written_max(k_rule_members) + 64;

void store_rule_from_json(yyjson_val *obj, app_rule *dst, rule_insert *ins) {
    app_rule r;
    rule_from_json(&r, jstr(obj, "process"), obj);
    rule_copy(dst, &r);
    // A setting this version does not know is read as auto, like a rule written before it (the
    // loss check notes it).
    rule_insert_parse(obj, ins);
}

namespace {

// A store that exists but cannot be used is remembered, so the next save keeps its bytes aside
// instead of replacing them.
void mark_bad(const char *why) {
    FIELD_SET(EI.bad_path, E.store_path);
    EI.bad_partial = 0;
    FIELD_SET(EI.bad_reason, why);
    char keep[1200];
    store_keep_name(keep, sizeof keep, E.store_path);
    qv_set_err_internal("store %s is unusable (%s); its contents will be kept as %s before the "
                        "next save",
                        E.store_path, why, keep);
}

// Fills the tables from a parsed root object, noting in *lost what it could not take whole. A
// "snippets" or "rules" array replaces its table, with the valid entries, even when there are none.
// true when both did: the tables are then the file's alone.
bool load_document(yyjson_val *root, load_losses *lost) {
    losses_note_root(lost, root);
    yyjson_val *snips = jget(root, "snippets");
    if (yyjson_is_arr(snips)) {
        int accepted = 0;
        size_t pos = 0;
        yyjson_arr_iter it;
        yyjson_arr_iter_init(snips, &it);
        yyjson_val *el;
        while (accepted < MAX_SNIPPETS && (el = yyjson_arr_iter_next(&it))) {
            snippet_view v;
            bool taken = snippet_view_parse(el, &v);
            losses_note_snippet(lost, el, ++pos, taken);
            if (!taken) continue;
            snippet_put(accepted, &v);
            accepted++;
        }
        losses_note_overflow(lost, "snippets", yyjson_arr_size(snips) - pos, MAX_SNIPPETS);
        E.snippet_count = accepted;
    }
    yyjson_val *rules = jget(root, "rules");
    if (yyjson_is_arr(rules)) {
        int kept = 0;
        size_t pos = 0;
        yyjson_arr_iter it;
        yyjson_arr_iter_init(rules, &it);
        yyjson_val *el;
        while (kept < MAX_RULES && (el = yyjson_arr_iter_next(&it))) {
            const char *proc = yyjson_is_obj(el) ? jstr(el, "process") : nullptr;
            bool taken = proc && proc[0];
            losses_note_rule(lost, el, ++pos, taken);
            if (!taken) continue;
            store_rule_from_json(el, &E.rules[kept], &EI.rule_ins[kept]);
            kept++;
        }
        losses_note_overflow(lost, "rules", yyjson_arr_size(rules) - pos, MAX_RULES);
        E.rule_count = kept;
    }
    trigger_index_forget();
    return yyjson_is_arr(snips) && yyjson_is_arr(rules);
}

const char k_partial_msg[] =
    "not loaded from the store: %s; the file will be kept as %s before the next save";

// A readable store whose every part did not load: the next save keeps the former file aside.
void mark_partial(const load_losses *lost) {
    FIELD_SET(EI.bad_path, E.store_path);
    EI.bad_partial = 1;
    char summary[sizeof lost->text + 32];
    if (lost->untold)
        snprintf(summary, sizeof summary, "%s and %d more", lost->text, lost->untold);
    else
        snprintf(summary, sizeof summary, "%s", lost->text);
    FIELD_SET(EI.bad_reason, summary);
    char keep[1200];
    store_keep_name(keep, sizeof keep, E.store_path);
    qv_set_err_internal(k_partial_msg, summary, keep);
}

// What reading the store file found, besides its bytes.
enum read_outcome {
    READ_OK,
    READ_ABSENT,      // nothing there, or nothing to lose (an empty file)
    READ_NOT_REGULAR, // a directory, device or pipe: no bytes a save could destroy
    READ_UNUSABLE,    // a file that exists and cannot be used: keep its bytes before a save
};

// A store's bytes with YYJSON_PADDING_SIZE zero bytes behind them, which the parser needs to work
// in place. The pages of a large buffer are filled in one call (MADV_POPULATE_WRITE) rather than
// by a page fault per 4 KiB, which in a fresh process (every command) cost more than the read;
// from malloc, so that a process that reads the store again reuses them. Huge pages
// (MADV_HUGEPAGE) saved as much in the median but stalled a fresh process for tens of
// milliseconds when memory was short of them, which on a busy machine was often.
struct store_bytes {
    char *p = nullptr;
    size_t size = 0;
};

constexpr size_t k_populate_from = 2u << 20;

bool bytes_alloc(store_bytes *b, size_t size) {
    size_t need = size + YYJSON_PADDING_SIZE;
    char *p = (char *)malloc(need);
    if (!p) return false;
#ifdef MADV_POPULATE_WRITE
    if (need >= k_populate_from) {
        // Whole pages inside the buffer; a kernel without the call faults them in as before.
        const uintptr_t page = 4096;
        uintptr_t from = ((uintptr_t)p + page - 1) & ~(page - 1);
        uintptr_t to = ((uintptr_t)p + need) & ~(page - 1);
        if (to > from) madvise((void *)from, to - from, MADV_POPULATE_WRITE);
    }
#endif
    memset(p + size, 0, YYJSON_PADDING_SIZE);
    *b = {p, size};
    return true;
}

void bytes_free(store_bytes *b) {
    free(b->p);
    *b = {};
}

// Reads the file whole into *out (the caller frees it with bytes_free), its status into *st.
read_outcome read_file(const char *path, store_bytes *out, struct stat *st_out, char *why,
                       size_t why_size) {
    memset(st_out, 0, sizeof *st_out);
    // Non-blocking, so that a pipe at the store path cannot stall the caller in open().
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        int err = errno;
        struct stat lst;
        // A missing file, a parent that is not a directory, or a dangling link: nothing to keep.
        if (err == ENOENT || err == ENOTDIR || lstat(path, &lst) != 0) return READ_ABSENT;
        snprintf(why, why_size, "cannot open: %s", strerror(err));
        return READ_UNUSABLE;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        snprintf(why, why_size, "cannot take its size: %s", strerror(errno));
        close(fd);
        return READ_UNUSABLE;
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        snprintf(why, why_size, "not a regular file");
        return READ_NOT_REGULAR;
    }
    *st_out = st;
    if (st.st_size == 0) {
        close(fd);
        return READ_ABSENT;
    }
    if ((uint64_t)st.st_size > STORE_READ_LIMIT) {
        close(fd);
        snprintf(why, why_size, "larger than %zu bytes", STORE_READ_LIMIT);
        return READ_UNUSABLE;
    }
    size_t size = (size_t)st.st_size;
    store_bytes b;
    if (!bytes_alloc(&b, size)) {
        close(fd);
        snprintf(why, why_size, "out of memory for %zu bytes", size);
        return READ_UNUSABLE;
    }
    // One read() returns at most about 2 GiB and may return less on any file system: loop.
    size_t got = 0;
    while (got < size) {
        ssize_t n = read(fd, b.p + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += (size_t)n;
    }
    int read_errno = errno;
    close(fd);
    if (got != size) {
        bytes_free(&b);
        if (got < size) snprintf(why, why_size, "read failed: %s", strerror(read_errno));
        return READ_UNUSABLE;
    }
    *out = b;
    return READ_OK;
}

// When the store file is missing: the newest temporary file of a save of it that holds a whole
// store, into out. On a file system whose rename is not atomic (some FUSE ones copy or link, then
// remove), a crash between the two steps leaves that file as the only copy of the store.
bool newest_whole_leftover(const char *path, char *out, size_t out_size) {
    struct candidate {
        std::string file;
        struct timespec mtime;
    };
    std::vector<candidate> found;
    file_replace_leftovers(
        path,
        [](void *ctx, const char *file, const struct stat *st) {
            ((std::vector<candidate> *)ctx)->push_back({file, st->st_mtim});
        },
        &found);
    std::sort(found.begin(), found.end(), [](const candidate &a, const candidate &b) {
        return a.mtime.tv_sec != b.mtime.tv_sec ? a.mtime.tv_sec > b.mtime.tv_sec
                                                : a.mtime.tv_nsec > b.mtime.tv_nsec;
    });
    for (const candidate &c : found) {
        // A save that was killed while writing left a cut file: not a whole document.
        store_bytes bytes;
        struct stat st;
        char why[128];
        if (read_file(c.file.c_str(), &bytes, &st, why, sizeof why) != READ_OK) continue;
        yyjson_doc *doc = yyjson_read_opts(bytes.p, bytes.size, 0, nullptr, nullptr);
        bytes_free(&bytes);
        bool whole = doc && yyjson_is_obj(yyjson_doc_get_root(doc));
        yyjson_doc_free(doc);
        if (whole && (size_t)snprintf(out, out_size, "%s", c.file.c_str()) < out_size) return true;
    }
    return false;
}

// read_file of the store, or of the leftover that recovers it when it is missing (its path then
// into recovered, else "").
read_outcome read_store(const char *path, store_bytes *out, struct stat *st, char *why,
                        size_t why_size, char *recovered, size_t recovered_size) {
    recovered[0] = '\0';
    read_outcome got = read_file(path, out, st, why, why_size);
    if (got != READ_ABSENT || st->st_mode) return got;
    if (!newest_whole_leftover(path, recovered, recovered_size)) return got;
    got = read_file(recovered, out, st, why, why_size);
    if (got != READ_OK) recovered[0] = '\0';
    return got;
}

} // namespace

int store_read_into(void) {
    QV_LOCKED;
    int usable = 0;
    char why[128] = "";
    store_bytes bytes;
    // A later read of this path replaces an earlier verdict on it.
    if (strcmp(EI.bad_path, E.store_path) == 0) {
        FIELD_SET(EI.bad_path, "");
        EI.bad_partial = 0;
    }
    struct stat st;
    bool whole = false; // the tables are the file's alone
    char recovered[4200];
    read_outcome got =
        read_store(E.store_path, &bytes, &st, why, sizeof why, recovered, sizeof recovered);
    if (got == READ_OK) {
        // Parsed in place: strings are unescaped in the buffer, which lives as long as the
        // document, instead of being copied once more before they are copied into the records.
        yyjson_read_err err;
        yyjson_doc *doc = yyjson_read_opts(bytes.p, bytes.size, YYJSON_READ_INSITU, nullptr, &err);
        if (!doc) {
            snprintf(why, sizeof why, "not valid JSON: %s at byte %zu", err.msg, err.pos);
            mark_bad(why);
        } else {
            yyjson_val *root = yyjson_doc_get_root(doc);
            if (!yyjson_is_obj(root)) {
                mark_bad("its root is not a JSON object");
            } else {
                usable = 1;
                load_losses lost;
                memset(&lost, 0, sizeof lost);
                // The summary gets what the message leaves of the error text (the kept name is
                // at most ".bad.9999" longer than the path).
                size_t fixed = strlen(k_partial_msg) - 4 + strlen(E.store_path) + 9;
                lost.room = fixed + 40 < QV_ERROR_SIZE ? QV_ERROR_SIZE - 1 - fixed : 40;
                if (lost.room > sizeof lost.text) lost.room = sizeof lost.text;
                whole = load_document(root, &lost) && !recovered[0];
                if (lost.count)
                    mark_partial(&lost);
                else if (recovered[0])
                    qv_set_err_internal("store %s was missing; recovered it from %s, which a save "
                                        "that did not finish left",
                                        E.store_path, recovered);
            }
            yyjson_doc_free(doc);
        }
        bytes_free(&bytes);
    } else if (got == READ_UNUSABLE) {
        mark_bad(why);
    } else if (got == READ_NOT_REGULAR) {
        // Nothing to keep aside: a save's rename fails on a directory and replaces anything else.
        qv_set_err_internal("store %s is not read (%s)", E.store_path, why);
    }
    // The examples are for a first run: a store that was read decides the table, even when empty.
    if (!usable && E.snippet_count == 0) qv_seed_snippets();
    if (usable && whole)
        store_base_loaded(&st);
    else
        store_base_take(st.st_mode ? &st : nullptr);
    return usable;
}

int store_file_parse(const char *path, yyjson_doc **doc, struct stat *st, char *why,
                     size_t why_size) {
    store_bytes bytes;
    char recovered[4200];
    read_outcome got = read_store(path, &bytes, st, why, why_size, recovered, sizeof recovered);
    if (got == READ_ABSENT) return 0;
    if (got != READ_OK) return -1;
    yyjson_read_err err;
    *doc = yyjson_read_opts(bytes.p, bytes.size, 0, nullptr, &err);
    bytes_free(&bytes);
    if (!*doc) {
        snprintf(why, why_size, "not valid JSON: %s at byte %zu", err.msg, err.pos);
        return -1;
    }
    if (!yyjson_is_obj(yyjson_doc_get_root(*doc))) {
        yyjson_doc_free(*doc);
        *doc = nullptr;
        snprintf(why, why_size, "its root is not a JSON object");
        return -1;
    }
    return 1;
}

int store_read_now(void) {
    EI.store_read = 1;
    FIELD_SET(EI.read_path, E.store_path);
    return store_read_into();
}

void store_read_once(void) {
    QV_LOCKED;
    if (EI.store_read && strcmp(EI.read_path, E.store_path) == 0) return;
    store_read_now();
}

extern "C" QV_API int qv_store_reload(void) {
    QV_LOCKED;
    qv_load_defaults();
    if (!store_read_now()) {
        if (strcmp(EI.bad_path, E.store_path) != 0)
            qv_set_err_internal("cannot read store %s", E.store_path);
        return 0;
    }
    return 1;
}
