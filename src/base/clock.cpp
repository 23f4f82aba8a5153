/*
 * Gives the time in nanoseconds from the system's steady clock unless a replacement is installed.
 */
#include "base/clock.h"

#include <atomic>
#include <chrono>

namespace {
std::atomic<ClockFunction> test_clock{nullptr};

int64_t system_steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
} // namespace

int64_t steady_now_ns() {
    // Loaded once, so the pointer tested is the one called.
    ClockFunction clock = test_clock.load(std::memory_order_relaxed);
    return clock ? clock() : system_steady_ns();
}

void set_steady_clock_for_testing(ClockFunction clock) {
    test_clock.store(clock);
}
