// The module's log. Every subsystem reports through these two functions; the
// shell connects them to the host's log at load and disconnects them at unload.
#pragma once

#include <cstdint>
#include <string_view>

enum LogLevel : int32_t { LogWarning = 2, LogInfo = 3 };

// The host's log member: (level, channel, UTF-8 text).
using HostLogFunction = void (*)(int32_t level, const char* channel, const char* text);

// Log through the host, channel "Murmelo"; from any thread; no-ops while detached.
void log_warning(std::string_view text);
void log_info(std::string_view text);
using LogFunction = void (*)(std::string_view text);

// Routes the two functions to the host's log; null detaches (later calls do nothing).
void log_attach(HostLogFunction host_log);
