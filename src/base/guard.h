// No exception may leave a function that the host or the game calls into
// the module (load, unload, the render callbacks, the game's message
// handlers) or the entry of a thread the module starts: it would unwind
// through the host's or the game's own frames, or end the process (a
// thread's entry lets it go to std::terminate). Each such function runs its
// work through run_guarded, which catches what the work throws and logs it
// once as a warning, "AREA: WHAT; it is off until the module loads again";
// that subsystem's work does not run again.
#pragma once

#include "base/log.h"

#include <atomic>

// One subsystem's guard, shared by the entries that do its work. Each load
// makes its record afresh; its start clears failed as well, so that a stop and
// a new start of the same record try again.
struct FailureGuard {
    const char* area;
    LogFunction warning = log_warning;
    std::atomic<bool> failed{false};
};

// Inside a catch block: takes the guard off and logs the exception in flight,
// unless another entry did so first.
void guard_failed(FailureGuard& guard) noexcept;

// Runs work unless the guard is off; false when it is, or when work threw.
template <class Work>
bool run_guarded(FailureGuard& guard, Work&& work) noexcept {
    if (guard.failed.load(std::memory_order_acquire)) return false;
    try {
        work();
        return true;
    } catch (...) {
        guard_failed(guard);
    }
    return false;
}
