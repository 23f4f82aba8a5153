// The environment and time: variables as UTF-8, sleeping at least as long as
// asked, and seeds from the system's random source.
#include "platform/files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

namespace {

TEST(FilesEnvironment, GivesAVariableAsUtf8AndNothingWhenItIsNotSet) {
    std::optional<std::string> path = platform_environment("PATH");
    ASSERT_TRUE(path) << "every system sets PATH";
    EXPECT_FALSE(path->empty());
    EXPECT_FALSE(platform_environment("MURMELO_PLATFORM_TEST_SURELY_NOT_SET_4711"));
    // Set by the suite's test properties; run by hand, set it the same way.
    std::optional<std::string> value = platform_environment("MURMELO_PLATFORM_TEST");
    ASSERT_TRUE(value) << "run under CTest, which sets MURMELO_PLATFORM_TEST";
    EXPECT_EQ(*value, "Grüße aus Tyria");
}

TEST(FilesTime, SleepsAtLeastAsLongAsAsked) {
    auto start = std::chrono::steady_clock::now();
    platform_sleep_ms(20);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
}

TEST(FilesRandom, SeedsDiffer) {
    std::set<uint32_t> seeds;
    for (int i = 0; i < 8; ++i) seeds.insert(platform_random_seed());
    EXPECT_GT(seeds.size(), 1u);
}

} // namespace
