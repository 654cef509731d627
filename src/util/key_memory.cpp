// Locked, undumped, wiped memory for key events (see key_memory.h).
#include "util/key_memory.h"

#include <sys/mman.h>
#include <unistd.h>

namespace {

size_t page_round(size_t bytes) {
    long page = sysconf(_SC_PAGESIZE);
    size_t p = page > 0 ? (size_t)page : 4096;
    return (bytes + p - 1) / p * p;
}

} // namespace

void *key_memory_alloc(size_t bytes) {
    if (bytes == 0) return nullptr;
    size_t n = page_round(bytes);
    void *p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    // Excluded from core dumps whatever the dump filter says; kept out of swap when the
    // memory-lock limit allows (a few pages: the default limit of an ordinary user does).
    madvise(p, n, MADV_DONTDUMP);
    mlock(p, n);
    return p;
}

void key_memory_free(void *p, size_t bytes) {
    if (!p || bytes == 0) return;
    size_t n = page_round(bytes);
    key_memory_wipe(p, n);
    munlock(p, n);
    munmap(p, n);
}

void key_memory_wipe(void *p, size_t bytes) {
    if (p && bytes) explicit_bzero(p, bytes);
}
