/*
 * Reads time through a clock that the module record can replace.
 */
#include "base/clock.h"

#include "base/module.h"

#include <chrono>

namespace {
int64_t system_steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
} // namespace

int64_t steady_now_ns() {
    const Module* module = current_module();
    // Loaded once, so the null test and the call see the same pointer.
    ClockFunction clock = module ? module->clock.load(std::memory_order_relaxed) : nullptr;
    return clock ? clock() : system_steady_ns();
}
