// Saving both tables to the store file: a temporary file beside it, flushed to the device, then
// renamed over the store, so a crash or power cut leaves the old or the new store, never a part.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yyjson.h>

#include "core/engine.h"

// lstat, not access: a dangling link occupies its name too, and link() would fail on it forever.
static int name_taken(const char *p) {
    struct stat st;
    return lstat(p, &st) == 0;
}

void store_keep_name(char *out, size_t out_size, const char *path) {
    snprintf(out, out_size, "%s.bad", path);
    for (int i = 1; name_taken(out) && i < 10000; i++)
        snprintf(out, out_size, "%s.bad.%d", path, i);
}

namespace {

void make_parent_dirs(const char *path) {
    char buf[1200];
    snprintf(buf, sizeof buf, "%s", path);
    for (char *p = buf + 1; *p; p++) {
        if (*p != '/') continue;
        *p = '\0';
        mkdir(buf, 0755); // failures show up when the file cannot be opened
        *p = '/';
    }
}

yyjson_mut_doc *build_store_doc(void) {
    yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
    if (!doc) return nullptr;
    yyjson_mut_val *root = yyjson_mut_obj(doc);
    yyjson_mut_val *snips = yyjson_mut_arr(doc);
    int ok = root && snips && yyjson_mut_obj_add_val(doc, root, "snippets", snips);
    if (ok) yyjson_mut_doc_set_root(doc, root);
    for (int i = 0; ok && i < E.snippet_count; i++) {
        const snippet_rec *r = &E.snippets[i];
        yyjson_mut_val *o = yyjson_mut_arr_add_obj(doc, snips);
        ok = o && json_add_snippet(doc, o, r);
    }
    yyjson_mut_val *rules = ok ? yyjson_mut_arr(doc) : nullptr;
    ok = ok && rules && yyjson_mut_obj_add_val(doc, root, "rules", rules);
    for (int i = 0; ok && i < E.rule_count; i++) {
        const app_rule *r = &E.rules[i];
        yyjson_mut_val *o = yyjson_mut_arr_add_obj(doc, rules);
        ok = o && json_add_rule(doc, o, r);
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

// The directory entry of the rename must reach the device too.
void sync_parent_dir(const char *path) {
    char dir[1200];
    snprintf(dir, sizeof dir, "%s", path);
    char *slash = strrchr(dir, '/');
    if (!slash)
        snprintf(dir, sizeof dir, ".");
    else if (slash == dir)
        dir[1] = '\0';
    else
        *slash = '\0';
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

// Copies the unusable store's bytes to a free name beside it (a hard link where the file system
// allows one). 1 when kept or nothing was left to keep.
int keep_bad_store(char *kept, size_t kept_size) {
    kept[0] = '\0';
    for (int attempt = 0; attempt < 100; attempt++) {
        store_keep_name(kept, kept_size, E.store_path);
        if (link(E.store_path, kept) == 0) return 1;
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
    char buf[65536];
    ssize_t n;
    while (ok && (n = read(in, buf, sizeof buf)) != 0) {
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0 && write_all(out, buf, (size_t)n);
    }
    if (out >= 0) {
        if (fsync(out) != 0) ok = 0;
        if (close(out) != 0) ok = 0;
    }
    close(in);
    if (!ok && out >= 0) unlink(kept);
    return ok;
}

} // namespace

extern "C" QV_API int qv_store_write(void) {
    QV_LOCKED;
    if (!E.store_path[0]) return 1;
    make_parent_dirs(E.store_path);

    yyjson_mut_doc *doc = build_store_doc();
    if (!doc) {
        qv_set_err_internal("oom building store doc");
        return 0;
    }
    size_t len = 0;
    char *json = yyjson_mut_write_opts(doc, 0, nullptr, &len, nullptr);
    yyjson_mut_doc_free(doc);
    if (!json) {
        qv_set_err_internal("oom writing store");
        return 0;
    }

    char tmp[1200];
    snprintf(tmp, sizeof tmp, "%s.tmp", E.store_path);
    // A store made private stays private: the replacement gets the existing file's mode.
    struct stat st;
    int have_old = stat(E.store_path, &st) == 0 && S_ISREG(st.st_mode);
    // A leftover of a save that was killed may carry a read-only store's mode, which an ordinary
    // user cannot open for writing: it is removed rather than reused.
    unlink(tmp);
    int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        free(json);
        qv_set_err_internal("cannot open %s for write", tmp);
        return 0;
    }
    if (have_old) fchmod(fd, st.st_mode & 07777);
    int ok = write_all(fd, json, len);
    free(json);
    ok = (fsync(fd) == 0) && ok;
    ok = (close(fd) == 0) && ok;
    if (!ok) {
        remove(tmp);
        qv_set_err_internal("write failed: %s", tmp);
        return 0;
    }

    char kept[1200] = "";
    int keeping = EI.bad_path[0] && strcmp(EI.bad_path, E.store_path) == 0;
    if (keeping && !keep_bad_store(kept, sizeof kept)) {
        remove(tmp);
        qv_set_err_internal("cannot keep unusable store %s aside; nothing saved", E.store_path);
        return 0;
    }
    if (rename(tmp, E.store_path) != 0) {
        remove(tmp);
        qv_set_err_internal("rename failed: %s -> %s", tmp, E.store_path);
        return 0;
    }
    sync_parent_dir(E.store_path);
    if (keeping) {
        FIELD_SET(EI.bad_path, "");
        if (kept[0])
            qv_set_err_internal("store %s was unusable (%s); its former contents are kept as %s",
                                E.store_path, EI.bad_reason, kept);
    }
    return 1;
}
