// The module's log. Every subsystem reports through these two functions; they
// write to the host's log that the current module record holds (the shell
// sets it at load and clears it at unload).
#pragma once

#include <cstdint>
#include <string_view>

enum LogLevel : int32_t { LogWarning = 2, LogInfo = 3 };

// The host's log member: (level, channel, UTF-8 text).
using HostLogFunction = void (*)(int32_t level, const char* channel, const char* text);

// Log through the host, channel "Murmelo"; from any thread; no-ops while no
// module is current or it has no host log.
void log_warning(std::string_view text);
void log_info(std::string_view text);
using LogFunction = void (*)(std::string_view text);
