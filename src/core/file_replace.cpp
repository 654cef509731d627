// Replacing a whole file at once, safe from others who can write in its directory (see
// file_replace.h).
#include "core/file_replace.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t k_path_max = 4096;
constexpr char k_tmp_infix[] = ".tmp-";
constexpr int k_max_links = 40; // what the kernel allows on one path

int write_all(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return 0;
        if (w == 0) {
            errno = EIO;
            return 0;
        }
        p += w;
        n -= (size_t)w;
    }
    return 1;
}

// Splits p into its directory ("." when it has none) and its last name.
void split_path(const char *p, char *dir, size_t dir_size, const char **base) {
    const char *slash = strrchr(p, '/');
    if (!slash) {
        snprintf(dir, dir_size, ".");
        *base = p;
    } else if (slash == p) {
        snprintf(dir, dir_size, "/");
        *base = slash + 1;
    } else {
        snprintf(dir, dir_size, "%.*s", (int)(slash - p), p);
        *base = slash + 1;
    }
}

// A temporary file of ours left by a replacement that was killed: ".<base>.tmp-XXXXXX", or
// "<base>.tmp" of the fixed name older saves used.
bool is_leftover_name(const char *name, const char *base) {
    size_t bl = strlen(base);
    if (strncmp(name, base, bl) == 0 && strcmp(name + bl, ".tmp") == 0) return true;
    if (name[0] != '.' || strncmp(name + 1, base, bl) != 0) return false;
    const char *rest = name + 1 + bl;
    size_t il = sizeof k_tmp_infix - 1;
    return strncmp(rest, k_tmp_infix, il) == 0 && strlen(rest + il) == 6;
}

// Calls fn with each leftover of base in dir: only regular files owned by this user, never a link,
// never another user's file.
void each_leftover(const char *dir, const char *base,
                   void (*fn)(void *ctx, int dfd, const char *name, const struct stat *st),
                   void *ctx) {
    int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return;
    DIR *d = fdopendir(dfd);
    if (!d) {
        close(dfd);
        return;
    }
    while (dirent *e = readdir(d)) {
        if (!is_leftover_name(e->d_name, base)) continue;
        struct stat st;
        if (fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) continue;
        fn(ctx, dfd, e->d_name, &st);
    }
    closedir(d);
}

void remove_leftovers(const char *dir, const char *base) {
    each_leftover(
        dir, base,
        [](void *, int dfd, const char *name, const struct stat *) { unlinkat(dfd, name, 0); },
        nullptr);
}

void sync_dir(const char *dir) {
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

// Whether root may replace a file that another user owns: only where nobody but that user (or
// root) can have put it, so that root administering someone's store keeps it theirs while a file
// planted in a shared directory is refused as it is for anyone else.
bool root_may_replace(const char *final_path, const struct stat *file) {
    char dir[k_path_max];
    const char *base;
    split_path(final_path, dir, sizeof dir, &base);
    struct stat d;
    if (stat(dir, &d) != 0) return false;
    return (d.st_uid == 0 || d.st_uid == file->st_uid) && (d.st_mode & 022) == 0;
}

// 1 when the caller may replace the existing file st; else 0 with the reason. Another user's file
// has its mode, group and content chosen by them: copying the mode would hand them the new
// content, and replacing it would take their file away.
int may_replace(const char *path, const char *final_path, const struct stat *st, char *err,
                size_t err_size) {
    if (st->st_uid == geteuid() || (geteuid() == 0 && root_may_replace(final_path, st))) return 1;
    snprintf(err, err_size,
             "cannot replace %s: it belongs to another user (uid %u); move it away or use "
             "another store",
             path, (unsigned)st->st_uid);
    return 0;
}

// The mode and group the new file takes from the one it replaces. A group the caller cannot give
// the new file loses its bits: the new file's own group is another set of people.
mode_t adopt_old_file(int fd, const struct stat *old) {
    mode_t mode = old->st_mode & 07777;
    if (geteuid() == 0) {
        // Root replacing someone's file leaves it theirs.
        if (old->st_uid != 0 || old->st_gid != 0) (void)!fchown(fd, old->st_uid, old->st_gid);
        return mode;
    }
    struct stat now;
    if (fstat(fd, &now) == 0 && now.st_gid != old->st_gid && fchown(fd, (uid_t)-1, old->st_gid))
        mode &= ~(mode_t)070;
    return mode;
}

} // namespace

int resolve_own_links(const char *path, char *out, size_t out_size, char *err, size_t err_size) {
    char cur[k_path_max];
    if ((size_t)snprintf(cur, sizeof cur, "%s", path) >= sizeof cur) {
        snprintf(err, err_size, "path too long: %s", path);
        return 0;
    }
    for (int hops = 0;; hops++) {
        struct stat st;
        if (lstat(cur, &st) != 0 || !S_ISLNK(st.st_mode)) break;
        if (hops == k_max_links) {
            snprintf(err, err_size, "cannot replace %s: %s", path, strerror(ELOOP));
            return 0;
        }
        // A link someone else planted in a shared directory must not choose where we write.
        if (st.st_uid != geteuid() && st.st_uid != 0) {
            snprintf(err, err_size, "cannot replace %s: %s is a symbolic link of another user",
                     path, cur);
            return 0;
        }
        char target[k_path_max];
        ssize_t n = readlink(cur, target, sizeof target - 1);
        if (n < 0 || (size_t)n >= sizeof target - 1) {
            snprintf(err, err_size, "cannot read the link %s: %s", cur,
                     strerror(n < 0 ? errno : ENAMETOOLONG));
            return 0;
        }
        target[n] = '\0';
        char next[k_path_max];
        const char *slash = strrchr(cur, '/');
        int w = target[0] == '/' || !slash
                    ? snprintf(next, sizeof next, "%s", target)
                    : snprintf(next, sizeof next, "%.*s/%s", (int)(slash - cur), cur, target);
        if (w < 0 || (size_t)w >= sizeof next) {
            snprintf(err, err_size, "path too long behind the link %s", cur);
            return 0;
        }
        memcpy(cur, next, (size_t)w + 1);
    }
    if ((size_t)snprintf(out, out_size, "%s", cur) >= out_size) {
        snprintf(err, err_size, "path too long: %s", cur);
        return 0;
    }
    return 1;
}

void make_private_parent_dirs(const char *path) {
    char buf[k_path_max];
    if ((size_t)snprintf(buf, sizeof buf, "%s", path) >= sizeof buf) return;
    for (char *p = buf + 1; *p; p++) {
        if (*p != '/') continue;
        *p = '\0';
        // mkdir applies the umask, which may keep bits we want: chmod only what was made here.
        if (mkdir(buf, 0700) == 0) chmod(buf, 0700);
        *p = '/';
    }
}

int file_replace(const char *path, const char *data, size_t len, const file_replace_opts *opts,
                 char *err, size_t err_size) {
    char final_path[k_path_max];
    if (!resolve_own_links(path, final_path, sizeof final_path, err, err_size)) return 0;
    struct stat st;
    bool have_old = lstat(final_path, &st) == 0 && S_ISREG(st.st_mode);
    if (have_old && !may_replace(path, final_path, &st, err, err_size)) return 0;
    // Read-only means "do not change": root could write it anyway, so the bits decide too.
    if (have_old &&
        ((st.st_mode & 0222) == 0 || faccessat(AT_FDCWD, final_path, W_OK, AT_EACCESS))) {
        snprintf(err, err_size, "cannot replace %s: it is read-only (mode %04o)", path,
                 (unsigned)(st.st_mode & 07777));
        return 0;
    }
    char dir[k_path_max];
    const char *base;
    split_path(final_path, dir, sizeof dir, &base);
    if (opts->remove_leftovers) remove_leftovers(dir, base);

    char tmp[k_path_max];
    int w = strcmp(dir, "/") == 0
                ? snprintf(tmp, sizeof tmp, "/.%s%sXXXXXX", base, k_tmp_infix)
                : snprintf(tmp, sizeof tmp, "%s/.%s%sXXXXXX", dir, base, k_tmp_infix);
    if (w < 0 || (size_t)w >= sizeof tmp) {
        snprintf(err, err_size, "path too long: %s", path);
        return 0;
    }
    // mkostemp creates the name exclusively (O_EXCL) with mode 0600: nothing planted there is
    // opened, and nobody else can read the content before it is complete.
    int fd = mkostemp(tmp, O_CLOEXEC);
    if (fd < 0) {
        snprintf(err, err_size, "cannot create a temporary file beside %s: %s", path,
                 strerror(errno));
        return 0;
    }
    int ok = write_all(fd, data, len) && fsync(fd) == 0;
    int saved = errno;
    if (ok) {
        // Widened only now that the content is complete, and only to the mode of a file that
        // the caller owns (or the new file's mode).
        mode_t mode = have_old ? adopt_old_file(fd, &st) : opts->new_mode;
        ok = fchmod(fd, mode) == 0 && (!opts->written || fstat(fd, opts->written) == 0);
        if (!ok) saved = errno;
    }
    if (close(fd) != 0 && ok) {
        ok = 0;
        saved = errno;
    }
    if (!ok) {
        unlink(tmp);
        snprintf(err, err_size, "write failed: %s: %s", path, strerror(saved));
        return 0;
    }
    if (rename(tmp, final_path) != 0) {
        saved = errno;
        unlink(tmp);
        snprintf(err, err_size, "cannot replace %s: %s", path, strerror(saved));
        return 0;
    }
    sync_dir(dir);
    return 1;
}

void file_replace_leftovers(const char *path,
                            void (*fn)(void *ctx, const char *file, const struct stat *st),
                            void *ctx) {
    char final_path[k_path_max], err[256];
    if (!resolve_own_links(path, final_path, sizeof final_path, err, sizeof err)) return;
    char dir[k_path_max];
    const char *base;
    split_path(final_path, dir, sizeof dir, &base);
    struct visit {
        const char *dir;
        void (*fn)(void *, const char *, const struct stat *);
        void *ctx;
    } v = {dir, fn, ctx};
    each_leftover(
        dir, base,
        [](void *c, int, const char *name, const struct stat *st) {
            visit *v = (visit *)c;
            char file[k_path_max];
            if ((size_t)snprintf(file, sizeof file, "%s/%s", v->dir, name) < sizeof file)
                v->fn(v->ctx, file, st);
        },
        &v);
}
