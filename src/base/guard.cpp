#include "base/guard.h"

#include <exception>
#include <string>

namespace {
void log_failure(const FailureGuard& guard, const char* what) noexcept {
    // With memory run out the line itself may not be made; the guard is off all the same.
    try {
        if (guard.warning)
            guard.warning(std::string(guard.area) + ": " + what +
                          "; it is off until the module loads again");
    } catch (...) {}
}
} // namespace

void guard_failed(FailureGuard& guard) noexcept {
    if (guard.failed.exchange(true)) return;
    try {
        throw;
    } catch (const std::exception& failure) {
        log_failure(guard, failure.what());
    } catch (...) {
        log_failure(guard, "an exception of an unknown kind");
    }
}
