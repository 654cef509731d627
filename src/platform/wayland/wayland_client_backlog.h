// How far the focused application is behind its keys: how full the buffers are that hold what was
// written to its sockets and not yet read, as the kernel reports them (sock_diag). Internal to
// the module.
#pragma once

#include <stddef.h>
#include <sys/types.h>

#include <vector>

// The Unix sockets of process pid (inode numbers), or none when its descriptors cannot be read
// (another user's process).
std::vector<unsigned long> client_sockets(pid_t pid);
// How full, in thousandths, the fullest of the buffers writing to those sockets is (once full, the
// compositor gives up on the client); -1 when the kernel does not say.
long client_backlog(const std::vector<unsigned long> &sockets);
