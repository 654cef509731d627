// The lock file of a store: "<the store's file>.lock", beside the file that symbolic links at the
// store's name lead to. Every name of one store (a symbolic link to it, a linked directory on the
// way, a relative path) locks the same file, so the command's read-change-save lock and the
// library's save lock meet on it whatever name each used. Shared by the library and the command
// (which compiles this file in); it uses nothing of the engine.
#pragma once

#include <stddef.h>

// Opens the lock file of store with flags (O_RDWR or O_RDONLY), creating it first with create. A
// new lock file is no more readable than the store, and gets the store's mode only when the store
// is the caller's own file; a symbolic link at the lock's name is never followed (the open fails
// with ELOOP). The lock file's path goes to lock_path (when given). Returns the descriptor, or -1
// with errno set and a message in err.
int store_lock_open(const char *store, int flags, bool create, char *lock_path,
                    size_t lock_path_size, char *err, size_t err_size);
