// The module's steady clock. Tests replace it to make timing exact.
#pragma once

#include <cstdint>

using ClockFunction = int64_t (*)();

// Nanoseconds of the steady clock, or of the clock a test installed.
int64_t steady_now_ns();
// Installs a clock for tests; null restores the system's steady clock.
void set_steady_clock_for_testing(ClockFunction clock);
