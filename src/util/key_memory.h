// Memory for what the user types: locked so that it is never written to swap, left out of core
// dumps, and wiped before it is given back. Every buffer that holds a key event or a typed
// character lives here (the backends' key queues and hold captures, the worker's typed buffer).
// Linux system calls only; shared by the library and the desktop modules.
#pragma once

#include <stddef.h>
#include <string.h>

#include <type_traits>

// Zeroed pages for bytes (rounded up to whole pages), locked where the memory-lock limit allows
// and excluded from dumps; NULL when the system gives none.
void *key_memory_alloc(size_t bytes);
// Wipes and gives back what key_memory_alloc(bytes) returned (NULL: nothing).
void key_memory_free(void *p, size_t bytes);
// Overwrites bytes with zeros in a way the compiler keeps.
void key_memory_wipe(void *p, size_t bytes);

// A first-in first-out queue of T in key memory. Each element is wiped as it is taken; when full
// the queue moves to twice the room (the old copy wiped), up to max elements, after which push
// refuses (the caller then forgets what it has, as a reset does). Its room goes back to the
// first size when it is emptied after growing.
template <class T> class key_queue {
    static_assert(std::is_trivially_copyable_v<T>, "kept as plain bytes");

public:
    key_queue() = default;
    explicit key_queue(size_t max) : max_(max) {}
    key_queue(const key_queue &) = delete;
    key_queue &operator=(const key_queue &) = delete;
    key_queue(key_queue &&o) noexcept { *this = static_cast<key_queue &&>(o); }
    key_queue &operator=(key_queue &&o) noexcept {
        if (this != &o) {
            release();
            slots_ = o.slots_;
            max_ = o.max_;
            cap_ = o.cap_;
            head_ = o.head_;
            count_ = o.count_;
            o.slots_ = nullptr;
            o.cap_ = o.head_ = o.count_ = 0;
        }
        return *this;
    }
    ~key_queue() { release(); }

    bool empty() const { return count_ == 0; }
    size_t size() const { return count_; }
    T &front() { return slots_[head_]; }
    T &back() { return slots_[(head_ + count_ - 1) % cap_]; }
    T &operator[](size_t i) { return slots_[(head_ + i) % cap_]; }
    const T &operator[](size_t i) const { return slots_[(head_ + i) % cap_]; }

    bool push(const T &v) {
        if (count_ == cap_ && !grow()) return false;
        memcpy(&slots_[(head_ + count_) % cap_], &v, sizeof(T));
        count_++;
        return true;
    }
    void pop() {
        if (count_ == 0) return;
        key_memory_wipe(&slots_[head_], sizeof(T));
        head_ = (head_ + 1) % cap_;
        if (--count_ == 0) emptied();
    }
    // Takes the front element into out, wiping its slot.
    bool take(T *out) {
        if (count_ == 0) return false;
        memcpy(out, &slots_[head_], sizeof(T));
        pop();
        return true;
    }
    void clear() {
        if (slots_) key_memory_wipe(slots_, cap_ * sizeof(T));
        head_ = count_ = 0;
        emptied();
    }
    void release() {
        key_memory_free(slots_, cap_ * sizeof(T));
        slots_ = nullptr;
        cap_ = head_ = count_ = 0;
    }

private:
    static constexpr size_t k_first = 256;
    bool grow() {
        size_t cap = cap_ ? cap_ * 2 : k_first;
        if (cap > max_) cap = max_;
        if (cap <= cap_) return false;
        T *more = (T *)key_memory_alloc(cap * sizeof(T));
        if (!more) return false;
        for (size_t i = 0; i < count_; i++)
            memcpy(&more[i], &slots_[(head_ + i) % cap_], sizeof(T));
        key_memory_free(slots_, cap_ * sizeof(T));
        slots_ = more;
        cap_ = cap;
        head_ = 0;
        return true;
    }
    void emptied() {
        head_ = 0;
        if (cap_ > k_first) release();
    }
    T *slots_ = nullptr;
    size_t max_ = 1u << 14, cap_ = 0, head_ = 0, count_ = 0;
};
