// Naming a process, as application rules see it (see process_name.h).
#include "platform/process_name.h"

#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "util/utf8.h"

std::string process_file_name(long pid) {
    char path[64], target[PATH_MAX];
    snprintf(path, sizeof path, "/proc/%ld/exe", pid);
    // readlink writes no terminator, so one byte is kept free for the one added below.
    ssize_t n = readlink(path, target, sizeof target - 1);
    if (n > 0) {
        target[n] = '\0';
        std::string s(target);
        // Linux adds this suffix to the link once the running executable has been unlinked or
        // replaced, as by an upgrade: "/usr/bin/foo (deleted)" must still give "foo".
        const char *deleted = " (deleted)";
        size_t dl = strlen(deleted);
        if (s.size() > dl && s.compare(s.size() - dl, dl, deleted) == 0) s.resize(s.size() - dl);
        size_t slash = s.rfind('/');
        return slash == std::string::npos ? s : s.substr(slash + 1);
    }
    snprintf(path, sizeof path, "/proc/%ld/comm", pid);
    FILE *f = fopen(path, "r");
    if (!f) return {};
    char comm[64] = {0};
    if (!fgets(comm, sizeof comm, f)) comm[0] = '\0';
    fclose(f);
    // The kernel ends comm with a newline, which would keep the name from matching.
    comm[strcspn(comm, "\n")] = '\0';
    return comm;
}

char *name_copy_out(const std::string &name, char *dest, int capacity) {
    if (!dest || capacity < 2) return nullptr;
    // One byte is kept for the terminator. A first character too wide for the rest gives n = 0,
    // reported as NULL like an empty name.
    size_t n = utf8_cut_len(name.data(), name.size(), (size_t)capacity - 1);
    memcpy(dest, name.data(), n);
    dest[n] = '\0';
    return n ? dest : nullptr;
}
