// Allocations that fail on one thread, as in a game whose memory has run out:
// while an AllocationLimit is armed, every request of more than its limit made
// on its thread throws std::bad_alloc. allocation_limit.cpp, among a test
// program's sources, gives the program the operator new that does it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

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
