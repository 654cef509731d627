// Replacing a whole file so that readers see its old or its new content, never a part, and so that
// nobody else who can write in its directory can redirect the write. Shared by the store save of
// the library and the export writer of the command (each compiles this file in); it uses nothing
// of the engine.
#pragma once

#include <stddef.h>
#include <sys/stat.h>
#include <sys/types.h>

struct file_replace_opts {
    mode_t new_mode; // mode of a file that does not exist yet (an existing one keeps its own)
    // Removes temporary files that a killed replacement of the same file left behind. Only for a
    // caller that holds a lock excluding every other writer of this file.
    bool remove_leftovers;
    // When not NULL: the new file's status, taken once its content and mode are in place (a
    // rename keeps its device, inode, size and modification time).
    struct stat *written;
};

// Writes data to an exclusively created temporary file with an unpredictable name in the final
// file's directory (mode 0600 until the final mode is applied), syncs it, renames it over the
// final file and syncs the directory. A symbolic link at path (one of ours or root's) stays a
// link: the file it leads to is replaced, or created when the link dangles. An existing file that
// nobody may write is not replaced, nor one of another user (root excepted, in that user's own
// directory); the new file takes the replaced one's mode and group. Returns 1, or 0 with a
// message naming path and the reason.
int file_replace(const char *path, const char *data, size_t len, const file_replace_opts *opts,
                 char *err, size_t err_size);

// Creates the missing directories leading to path's file, each 0700 whatever the umask. Failures
// show up when the file itself is made.
void make_private_parent_dirs(const char *path);

// The file a symbolic link at path leads to (path itself when it is none), into out. 0 with a
// message when a link on the way belongs to another user (it may have been planted), loops, or
// does not fit.
int resolve_own_links(const char *path, char *out, size_t out_size, char *err, size_t err_size);

// Calls fn with every temporary file that a killed replacement of path left beside the file that
// path's links lead to: regular files of this user only, each with its status.
void file_replace_leftovers(const char *path,
                            void (*fn)(void *ctx, const char *file, const struct stat *st),
                            void *ctx);
