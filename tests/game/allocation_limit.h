// Allocations that fail on one thread, as in a game whose memory has run out:
// while an AllocationLimit is armed, every request of more than its limit made
// on its thread throws std::bad_alloc. This header defines the test program's
// operator new and delete: include it in one file of a program only.
#pragma once

#include "platform/process.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

struct AllocationLimit {
    static std::atomic<uint32_t>& thread() {
        static std::atomic<uint32_t> id{0}; // 0: none armed
        return id;
    }
    static std::atomic<size_t>& bytes() {
        static std::atomic<size_t> limit{0};
        return limit;
    }
    AllocationLimit(uint32_t thread_id, size_t limit) {
        bytes().store(limit);
        thread().store(thread_id);
    }
    ~AllocationLimit() { thread().store(0); }
    AllocationLimit(const AllocationLimit&) = delete;
    AllocationLimit& operator=(const AllocationLimit&) = delete;
};

// GCC takes free() in a replaced operator delete for a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t size) {
    const uint32_t armed = AllocationLimit::thread().load(std::memory_order_relaxed);
    if (armed != 0 && size > AllocationLimit::bytes().load() &&
        armed == platform_current_thread_id())
        throw std::bad_alloc();
    if (void* memory = std::malloc(size != 0 ? size : 1)) return memory;
    throw std::bad_alloc();
}
void operator delete(void* memory) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
