// Saving both tables to the store file: a temporary file beside it, flushed to the device, then
// renamed over the store, so a crash or power cut leaves the old or the new store, never a part.
#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yyjson.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/engine.h"
#include "core/file_replace.h"
#include "core/store_merge.h"

namespace {

// Copies of former stores kept beside the store at most; keeping one more removes the oldest, so
// that a store that keeps being found unusable cannot fill the directory or run out of names.
constexpr int k_kept_copies = 10;

// lstat, not access: a dangling link occupies its name too, and link() would fail on it forever.
bool name_taken(const char *p) {
    struct stat st;
    return lstat(p, &st) == 0;
}

struct kept_copy {
    std::string path;
    struct timespec mtime;
    long number; // 0 for <store>.bad
};

// The copies beside path that a keep made (<path>.bad, <path>.bad.N: regular files of this
// user), oldest first: by modification time (a hard link keeps the former store's), then number.
std::vector<kept_copy> kept_copies(const char *path) {
    std::vector<kept_copy> out;
    const char *slash = strrchr(path, '/');
    std::string dir = slash ? std::string(path, slash == path ? 1 : (size_t)(slash - path)) : ".";
    std::string prefix = std::string(slash ? slash + 1 : path) + ".bad";
    DIR *d = opendir(dir.c_str());
    if (!d) return out;
    while (dirent *e = readdir(d)) {
        if (strncmp(e->d_name, prefix.c_str(), prefix.size()) != 0) continue;
        const char *rest = e->d_name + prefix.size();
        long number = 0;
        if (*rest) {
            char *end;
            if (rest[0] != '.' || !isdigit((unsigned char)rest[1])) continue;
            number = strtol(rest + 1, &end, 10);
            if (*end || number <= 0) continue;
        }
        std::string full = std::string(path, slash ? (size_t)(slash - path) + 1 : 0) + e->d_name;
        struct stat st;
        if (lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid())
            continue;
        out.push_back({full, st.st_mtim, number});
    }
    closedir(d);
    std::sort(out.begin(), out.end(), [](const kept_copy &a, const kept_copy &b) {
        if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec < b.mtime.tv_sec;
        if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec < b.mtime.tv_nsec;
        return a.number < b.number;
    });
    return out;
}

// The copies that keeping one more must remove, oldest first.
std::vector<kept_copy> copies_to_remove(const char *path) {
    std::vector<kept_copy> copies = kept_copies(path);
    size_t keep = k_kept_copies - 1;
    if (copies.size() > keep)
        copies.resize(copies.size() - keep);
    else
        copies.clear();
    return copies;
}

// The first name of <path>.bad, <path>.bad.1, ... that is free once the copies in gone are removed.
void first_free_name(char *out, size_t out_size, const char *path,
                     const std::vector<kept_copy> &gone) {
    auto free_name = [&](const char *name) {
        if (!name_taken(name)) return true;
        for (const kept_copy &c : gone)
            if (c.path == name) return true;
        return false;
    };
    snprintf(out, out_size, "%s.bad", path);
    for (int i = 1; !free_name(out) && i < 10000; i++)
        snprintf(out, out_size, "%s.bad.%d", path, i);
}

} // namespace

void store_keep_name(char *out, size_t out_size, const char *path) {
    first_free_name(out, out_size, path, copies_to_remove(path));
}

namespace {

// Removes the oldest copies so that one more keeps at most k_kept_copies; how many went.
int make_room_for_a_copy(const char *path) {
    std::vector<kept_copy> gone = copies_to_remove(path);
    int removed = 0;
    for (const kept_copy &c : gone)
        removed += unlink(c.path.c_str()) == 0;
    return removed;
}

yyjson_mut_doc *build_store_doc(void) {
    yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
    if (!doc) return nullptr;
    yyjson_mut_val *root = yyjson_mut_obj(doc);
    yyjson_mut_val *snips = yyjson_mut_arr(doc);
    int ok = root && snips && yyjson_mut_obj_add_val(doc, root, "snippets", snips);
    if (ok) yyjson_mut_doc_set_root(doc, root);
    // Each record's fingerprint is taken here, for the merge of a later save (store_merge.h).
    store_base_stage_begin();
    for (int i = 0; ok && i < E.snippet_count; i++) {
        const snippet_rec *r = &E.snippets[i];
        yyjson_mut_val *o = yyjson_mut_arr_add_obj(doc, snips);
        ok = o && json_add_snippet(doc, o, r, &EI.snip_opts[i]);
        if (ok) store_base_stage_snippet(i);
    }
    yyjson_mut_val *rules = ok ? yyjson_mut_arr(doc) : nullptr;
    ok = ok && rules && yyjson_mut_obj_add_val(doc, root, "rules", rules);
    for (int i = 0; ok && i < E.rule_count; i++) {
        const app_rule *r = &E.rules[i];
        yyjson_mut_val *o = yyjson_mut_arr_add_obj(doc, rules);
        ok = o && json_add_rule(doc, o, r, &EI.rule_ins[i]);
    }
    if (!ok) {
        yyjson_mut_doc_free(doc);
        return nullptr;
    }
    return doc;
}

int write_all(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return 0;
        p += w;
        n -= (size_t)w;
    }
    return 1;
}

// Copies the unusable store's bytes to a free name beside it (a hard link where the file system
// allows one). 1 when kept or nothing was left to keep.
int keep_bad_store(char *kept, size_t kept_size, int *removed) {
    kept[0] = '\0';
    *removed = make_room_for_a_copy(E.store_path);
    for (int attempt = 0; attempt < 100; attempt++) {
        store_keep_name(kept, kept_size, E.store_path);
        // Through a symlinked store to the file it leads to: the link itself is what stays.
        if (linkat(AT_FDCWD, E.store_path, AT_FDCWD, kept, AT_SYMLINK_FOLLOW) == 0) return 1;
        if (errno == ENOENT) {
            kept[0] = '\0';
            return 1; // the file went away: nothing to keep
        }
        if (errno == EEXIST) continue;
        break;
    }
    // No hard links here: copy the bytes to a new file, never over an existing one.
    int in = open(E.store_path, O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        kept[0] = '\0';
        return errno == ENOENT;
    }
    store_keep_name(kept, kept_size, E.store_path);
    int out = open(kept, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    int ok = out >= 0;
    char buf[8192];
    ssize_t n;
    while (ok && (n = read(in, buf, sizeof buf)) != 0) {
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0 && write_all(out, buf, (size_t)n);
    }
    if (out >= 0) {
        if (fsync(out) != 0) ok = 0;
        if (close(out) != 0) ok = 0;
    }
    int err = errno;
    close(in);
    if (!ok && out >= 0) unlink(kept);
    errno = err; // the caller names the reason
    return ok;
}

// The tables as the store's text (the caller frees it), or NULL with the message set.
char *store_text(size_t *len) {
    yyjson_mut_doc *doc = build_store_doc();
    if (!doc) {
        qv_set_err_internal("oom building store doc");
        return nullptr;
    }
    char *json = yyjson_mut_write_opts(doc, 0, nullptr, len, nullptr);
    yyjson_mut_doc_free(doc);
    if (!json) qv_set_err_internal("oom writing store");
    return json;
}

} // namespace

extern "C" QV_API int qv_store_write(void) {
    QV_LOCKED;
    if (!E.store_path[0]) return 1;
    make_private_parent_dirs(E.store_path);

    // Written before the lock is taken, so that other processes wait for the file work alone.
    size_t len = 0;
    char *json = store_text(&len);
    if (!json) return 0;

    char err[QV_ERROR_SIZE];
    int lock_fd = save_lock_take(E.store_path, err, sizeof err);
    if (lock_fd < 0) {
        free(json);
        qv_set_err_internal("%s", err);
        return 0;
    }
    // Another process saved since this one read the store: its changes join ours.
    int merged = 0;
    if (!store_merge_before_save(&merged)) {
        save_lock_drop(lock_fd);
        free(json);
        return 0;
    }
    if (merged) {
        free(json);
        json = store_text(&len);
        if (!json) {
            save_lock_drop(lock_fd);
            return 0;
        }
    }
    char kept[1200] = "";
    int keeping = EI.bad_path[0] && strcmp(EI.bad_path, E.store_path) == 0;
    int removed = 0;
    if (keeping && !keep_bad_store(kept, sizeof kept, &removed)) {
        save_lock_drop(lock_fd);
        free(json);
        qv_set_err_internal("cannot keep the former store %s aside (%s); nothing saved",
                            E.store_path, strerror(errno));
        return 0;
    }
    // The lock excludes every other saver of this store, so a temporary file of its name pattern
    // is a leftover of a killed save.
    struct stat written;
    file_replace_opts opts = {0600, true, &written};
    int ok = file_replace(E.store_path, json, len, &opts, err, sizeof err);
    save_lock_drop(lock_fd);
    free(json);
    if (ok) store_base_commit(&written);
    if (!ok) {
        // A copy made for this save stays: it is the same bytes as the store, and harmless.
        qv_set_err_internal("%s", err);
        return 0;
    }
    if (keeping) {
        FIELD_SET(EI.bad_path, "");
        char older[64] = "";
        if (removed)
            snprintf(older, sizeof older, " (%d older %s removed: %d are kept)", removed,
                     removed == 1 ? "copy" : "copies", k_kept_copies);
        if (kept[0] && EI.bad_partial)
            qv_set_err_internal("store %s held what could not be loaded (%s); its former "
                                "contents are kept as %s%s",
                                E.store_path, EI.bad_reason, kept, older);
        else if (kept[0])
            qv_set_err_internal("store %s was unusable (%s); its former contents are kept as %s%s",
                                E.store_path, EI.bad_reason, kept, older);
        EI.bad_partial = 0;
    }
    return 1;
}
