/*
 * Gives steady time in nanoseconds from the platform's clock, or from a replacement function while
 * one is set.
 */
#include "shell/clock.h"

#include "platform/platform.h"

#include <atomic>

namespace {
std::atomic<ClockFunction> test_clock{nullptr};
}

int64_t steady_now_ns() {
    ClockFunction clock = test_clock.load(std::memory_order_relaxed);
    return clock ? clock() : platform_steady_ns();
}

void set_steady_clock_for_testing(ClockFunction clock) {
    test_clock.store(clock);
}
