/*
 * Keeps one token in a file under the user's state directory, and loads, replaces or removes it.
 * Those three operations start in open_dir, which finds the directory, checks its owner and mode
 * and returns a descriptor; the file is then reached relative to that descriptor, so renaming the
 * directory meanwhile does not redirect them. Loading checks the file's type, owner and mode
 * before reading it, and saving writes a temporary file that is renamed over the old one. When
 * open_dir fails with *why empty there is no directory, which loading and removing count as
 * success.
 */
#include "platform/gnome/gnome_restore_token.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

namespace {

const char k_file[] = "remote-desktop-token";

// A relative value counts as unset: with XDG_STATE_HOME=state and HOME=/home/u the result is
// /home/u/.local/state.
std::string state_dir(void) {
    const char *state = getenv("XDG_STATE_HOME");
    if (state && state[0] == '/') return state;
    const char *home = getenv("HOME");
    if (!home || home[0] != '/') return "";
    return std::string(home) + "/.local/state";
}

// The mask drops the file type bits, so a plain file's 0100644 reads as 0644.
std::string mode_text(mode_t m) {
    char b[8];
    snprintf(b, sizeof b, "%04o", (unsigned)(m & 07777));
    return b;
}

// Creates each missing directory of path (mode 0700, as the XDG state directory should be).
bool make_dirs(const std::string &path, std::string *why) {
    // Starts at 1 to pass over the leading slash: /home/u/x tries /home, /home/u and /home/u/x in
    // turn, the last when at reaches the end of the string.
    for (size_t at = 1; at <= path.size(); at++) {
        if (at != path.size() && path[at] != '/') continue;
        std::string part = path.substr(0, at);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            *why = "cannot create " + part + ": " + strerror(errno);
            return false;
        }
    }
    return true;
}

// quavel's state directory, opened (and with create, made where missing); -1 with the reason, or
// -1 with *why empty when it does not exist and create is false. Refused when another user owns
// it, or when it is a symbolic link; made private again when it is open to others.
int open_dir(bool create, std::string *dir, std::string *why) {
    why->clear();
    std::string base = state_dir();
    if (base.empty()) {
        *why = "neither XDG_STATE_HOME nor HOME is set";
        return -1;
    }
    *dir = base + "/quavel";
    if (create && !make_dirs(*dir, why)) return -1;
    // O_NOFOLLOW concerns the last part of the path alone; symbolic links higher up are still
    // followed.
    int fd = open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT) *why = "cannot open " + *dir + ": " + strerror(errno);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_uid != geteuid()) {
        *why = "refusing " + *dir + ": it belongs to user " + std::to_string(st.st_uid) +
               ", not to you";
        close(fd);
        return -1;
    }
    // Mode 0755 leaves 055 under the mask and is tightened to 0700; mode 0700 leaves 0 and is not
    // touched.
    if ((st.st_mode & 077) && fchmod(fd, 0700) != 0) {
        *why = "refusing " + *dir + ": others may use it (mode " + mode_text(st.st_mode) +
               ") and it cannot be made private";
        close(fd);
        return -1;
    }
    return fd;
}

bool looks_like_token(const std::string &t) {
    // The portal hands out UUIDs, and refuses anything else.
    if (t.size() != 36) return false;
    // The shape is 32 hex digits, of either case, in groups of 8, 4, 4, 4 and 12 with a dash
    // between them.
    for (size_t i = 0; i < t.size(); i++) {
        char c = t[i];
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-'
                 : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    }
    return true;
}

} // namespace

std::string restore_token_path(void) {
    std::string base = state_dir();
    return base.empty() ? "" : base + "/quavel/" + k_file;
}

// A plain memset just before the string is dropped could be optimised away; explicit_bzero is not.
void restore_token_wipe(std::string *s) {
    if (!s->empty()) explicit_bzero(&(*s)[0], s->size());
    s->clear();
}

bool restore_token_load(std::string *token, std::string *why) {
    restore_token_wipe(token);
    std::string dir;
    int dfd = open_dir(false, &dir, why);
    if (dfd < 0) return why->empty();
    const std::string path = dir + "/" + k_file;
    // O_NONBLOCK keeps the open from hanging on a FIFO, which the plain file test below then
    // refuses.
    int fd = openat(dfd, k_file, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // Saved at once, since close may change errno.
    int open_errno = errno;
    close(dfd);
    if (fd < 0) {
        if (open_errno == ENOENT) return true;
        *why = open_errno == ELOOP ? "refusing " + path + ": it is a symbolic link"
                                   : "cannot open " + path + ": " + strerror(open_errno);
        return false;
    }
    struct stat st;
    bool ok = false;
    if (fstat(fd, &st) != 0)
        *why = "cannot read " + path + ": " + strerror(errno);
    else if (!S_ISREG(st.st_mode))
        *why = "refusing " + path + ": it is not a plain file";
    else if (st.st_uid != geteuid())
        *why = "refusing " + path + ": it belongs to user " + std::to_string(st.st_uid) +
               ", not to you (remove it; quavel asks the desktop again)";
    else if (st.st_mode & 077)
        *why = "refusing " + path + ": others may read or change it (mode " +
               mode_text(st.st_mode) + "; remove it, or make it private with chmod 600)";
    else
        ok = true;
    if (ok) {
        char buf[128];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) {
            *why = "cannot read " + path + ": " + strerror(errno);
            ok = false;
        } else {
            token->assign(buf, (size_t)n);
            explicit_bzero(buf, sizeof buf);
            // restore_token_save ends the line with a newline, so the 37 bytes read back must
            // shrink to 36 to pass the check.
            while (!token->empty() && (token->back() == '\n' || token->back() == ' '))
                token->pop_back();
            // Anything else is no token the portal would take: as if there were none.
            if (!looks_like_token(*token)) restore_token_wipe(token);
        }
    }
    close(fd);
    return ok;
}

bool restore_token_save(const std::string &token, std::string *why) {
    std::string dir;
    int dfd = open_dir(true, &dir, why);
    if (dfd < 0) {
        if (why->empty()) *why = "cannot create " + dir;
        return false;
    }
    // The process id keeps processes apart and the counter keeps calls within one apart. The
    // temporary file sits in the same directory so that the rename can replace the old token in
    // one step.
    static std::atomic<unsigned> counter{0};
    std::string tmp = std::string(".") + k_file + "." + std::to_string(getpid()) + "." +
                      std::to_string(counter++);
    int fd = openat(dfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        *why = "cannot write in " + dir + ": " + strerror(errno);
        close(dfd);
        return false;
    }
    std::string line = token + "\n";
    // The umask may have taken bits from the 0600 given to openat, so the mode is set again. A
    // short write counts as failure, and fsync comes before the rename so that a crash does not
    // leave the final name on unwritten data.
    bool ok = fchmod(fd, 0600) == 0 &&
              write(fd, line.data(), line.size()) == (ssize_t)line.size() && fsync(fd) == 0;
    restore_token_wipe(&line);
    // close stands first so that it runs even when the write has failed.
    ok = close(fd) == 0 && ok;
    if (ok && renameat(dfd, tmp.c_str(), dfd, k_file) == 0) {
        // Makes the rename itself last through a crash; the result is not used, as the new token
        // is already in place.
        fsync(dfd);
        close(dfd);
        return true;
    }
    *why = "cannot store the restore token in " + dir + ": " + strerror(errno);
    unlinkat(dfd, tmp.c_str(), 0);
    close(dfd);
    return false;
}

bool restore_token_forget(std::string *why) {
    std::string dir;
    int dfd = open_dir(false, &dir, why);
    if (dfd < 0) return why->empty();
    // Removes the name without examining the file, so a token file that loading refuses for its
    // owner or mode can still be cleared.
    bool ok = unlinkat(dfd, k_file, 0) == 0 || errno == ENOENT;
    if (!ok) *why = "cannot remove " + dir + "/" + k_file + ": " + strerror(errno);
    close(dfd);
    return ok;
}
