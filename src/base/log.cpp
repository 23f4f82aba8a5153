/*
 * Sends both log levels down one path to the host's log function.
 */
#include "base/log.h"

#include "base/module.h"

#include <string>

namespace {
void log_at(int32_t level, std::string_view text) {
    const Module* module = current_module();
    HostLogFunction write = module ? module->host_log.load() : nullptr;
    if (!write) return;
    // A string_view need not end in a null, which c_str() supplies.
    std::string line(text);
    write(level, "Murmelo", line.c_str());
}
} // namespace

void log_warning(std::string_view text) {
    log_at(LogWarning, text);
}
void log_info(std::string_view text) {
    log_at(LogInfo, text);
}
