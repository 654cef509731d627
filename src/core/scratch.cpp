// Large working buffers of the calling thread, so that no call needs more than a few KiB of its
// caller's stack (a host may call from a thread with a small one). Each is allocated on the
// thread's first use, not cleared, and freed when the thread ends.
#include <memory>

#include "core/engine.h"

namespace {

struct thread_buffers {
    std::unique_ptr<char[]> p[SCRATCH_COUNT];
    size_t size[SCRATCH_COUNT] = {};
};

thread_local thread_buffers t_buffers;

} // namespace

char *thread_scratch(scratch_slot slot, size_t size) {
    thread_buffers &b = t_buffers;
    if (b.size[slot] < size) {
        b.p[slot].reset(new (std::nothrow) char[size]);
        b.size[slot] = b.p[slot] ? size : 0;
    }
    return b.p[slot].get();
}
