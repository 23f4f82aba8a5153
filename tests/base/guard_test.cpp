// The guard of the module's entries from outside: whatever the work throws
// stays inside, is logged once, and the work does not run again until the
// guard is cleared, as a new load clears it.
#include "base/guard.h"

#include <gtest/gtest.h>

#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

std::mutex lines_lock;
std::vector<std::string> lines;
void keep(std::string_view line) {
    std::lock_guard hold(lines_lock);
    lines.emplace_back(line);
}

TEST(FailureGuard, WhateverIsThrownIsLoggedOnceAndTheWorkStaysOff) {
    struct Case {
        void (*work)();
        const char* line;
    };
    const Case cases[] = {
        {[] { throw std::bad_alloc(); },
         "audio: std::bad_alloc; it is off until the module loads again"},
        {[] { throw std::runtime_error("the device went away"); },
         "audio: the device went away; it is off until the module loads again"},
        {[] { throw 7; }, "audio: an exception of an unknown kind; it is off until the module "
                          "loads again"},
    };
    for (const Case& c : cases) {
        lines.clear();
        FailureGuard guard{"audio", keep};
        EXPECT_FALSE(run_guarded(guard, c.work));
        int runs = 0;
        EXPECT_FALSE(run_guarded(guard, [&] { ++runs; })) << "off";
        EXPECT_EQ(runs, 0);
        EXPECT_EQ(lines, std::vector<std::string>{c.line});
        guard.failed = false; // a new load
        EXPECT_TRUE(run_guarded(guard, [&] { ++runs; }));
        EXPECT_EQ(runs, 1);
    }
}

// The audio thread and the two device callbacks share one guard.
TEST(FailureGuard, EntriesFailingAtOnceOnSeveralThreadsLogOneLine) {
    lines.clear();
    FailureGuard guard{"audio", keep};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] { run_guarded(guard, [] { throw std::runtime_error("gone"); }); });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(lines.size(), 1u);
}

// With the memory run out the line cannot be made; the guard is off all the same.
TEST(FailureGuard, ALogThatThrowsStaysInsideToo) {
    FailureGuard guard{"relay", [](std::string_view) { throw std::bad_alloc(); }};
    EXPECT_FALSE(run_guarded(guard, [] { throw std::bad_alloc(); }));
    EXPECT_TRUE(guard.failed);
}

} // namespace
