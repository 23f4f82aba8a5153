// Waiting for and counting the lines the engine logs through the fake host.
#pragma once

#include "fake_host.h"

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sound_test {

// A copy of the fake host's log lines, taken under its lock.
inline std::vector<LogLine> log_lines(FakeHost& host) {
    std::lock_guard hold(host.lock);
    return host.lines;
}

// How many lines have exactly this text.
inline size_t log_count(FakeHost& host, const std::string& text) {
    size_t n = 0;
    for (const std::string& line : host.texts()) n += line == text;
    return n;
}

// Waits until at least `times` lines have exactly this text.
inline bool wait_for_log(FakeHost& host, const std::string& text, std::chrono::milliseconds timeout,
                         size_t times = 1) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (log_count(host, text) < times) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

} // namespace sound_test
