#include "base/log.h"

#include <atomic>
#include <string>

namespace {
// Atomic because the audio, relay and game threads log while the render
// thread may be in unload; unload joins them before it detaches the log.
std::atomic<HostLogFunction> host_log{nullptr};

void log_at(int32_t level, std::string_view text) {
    HostLogFunction write = host_log.load();
    if (!write) return;
    std::string line(text);
    write(level, "Murmelo", line.c_str());
}
} // namespace

void log_attach(HostLogFunction function) {
    host_log.store(function);
}

void log_warning(std::string_view text) {
    log_at(LogWarning, text);
}
void log_info(std::string_view text) {
    log_at(LogInfo, text);
}
