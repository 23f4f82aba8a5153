// The module's steady clock. Tests give the module record a clock of their
// own to make timing exact.
#pragma once

#include <cstdint>

using ClockFunction = int64_t (*)();

// Nanoseconds of the current module's clock, or of the system's steady clock
// when it has none or no module is current. Any thread.
int64_t steady_now_ns();
