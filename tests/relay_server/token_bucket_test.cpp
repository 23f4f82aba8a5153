// The token bucket on its own, with the time given by the test.
#include "token_bucket.h"

#include <gtest/gtest.h>

using namespace relay_server;

namespace {

constexpr int64_t second_ns = 1'000'000'000;

TEST(TokenBucket, TakesTheBurstThenRefillsAtTheRate) {
    TokenBucket bucket{10, 0}; // full: 5 a second, bursts of 10
    for (int i = 0; i < 10; i++) EXPECT_TRUE(bucket_take(bucket, 5, 10, 0)) << i;
    EXPECT_FALSE(bucket_take(bucket, 5, 10, 0));
    // A token every 200 ms: half of one after 100 ms.
    EXPECT_FALSE(bucket_take(bucket, 5, 10, second_ns / 10));
    EXPECT_TRUE(bucket_take(bucket, 5, 10, second_ns / 5));
    EXPECT_FALSE(bucket_take(bucket, 5, 10, second_ns / 5));
    // A long quiet spell fills it to the burst and no further.
    for (int i = 0; i < 10; i++) EXPECT_TRUE(bucket_take(bucket, 5, 10, 100 * second_ns)) << i;
    EXPECT_FALSE(bucket_take(bucket, 5, 10, 100 * second_ns));
}

TEST(TokenBucket, TakesSeveralAtOnceOrNone) {
    TokenBucket bucket{2000, 0}; // 1000 a second, bursts of 2000
    EXPECT_TRUE(bucket_take(bucket, 1000, 2000, 0, 1500));
    EXPECT_FALSE(bucket_take(bucket, 1000, 2000, 0, 501));
    EXPECT_TRUE(bucket_take(bucket, 1000, 2000, 0, 500)); // the refused 501 took nothing
    EXPECT_FALSE(bucket_take(bucket, 1000, 2000, 0, 1));
    EXPECT_TRUE(bucket_take(bucket, 1000, 2000, second_ns / 100, 10));
}

// Callers' clocks may disagree by a little (a session's time read before
// the hub's): an earlier time refills nothing and does not set the bucket
// back, so the time in between is not counted twice.
TEST(TokenBucket, AnEarlierTimeRefillsNothing) {
    TokenBucket bucket{0, second_ns}; // empty; 1 a second
    EXPECT_FALSE(bucket_take(bucket, 1, 10, second_ns / 2));
    EXPECT_EQ(bucket.last_ns, second_ns);
    EXPECT_TRUE(bucket_take(bucket, 1, 10, 2 * second_ns));
    EXPECT_FALSE(bucket_take(bucket, 1, 10, 2 * second_ns + second_ns / 2));
}

TEST(TokenBucket, FullOnceTheBurstCameBack) {
    TokenBucket bucket{10, 0};
    EXPECT_TRUE(bucket_full(bucket, 5, 10, 0));
    ASSERT_TRUE(bucket_take(bucket, 5, 10, 0, 2));
    EXPECT_FALSE(bucket_full(bucket, 5, 10, 0));
    EXPECT_FALSE(bucket_full(bucket, 5, 10, 2 * second_ns / 5 - 1));
    EXPECT_TRUE(bucket_full(bucket, 5, 10, 2 * second_ns / 5));
    EXPECT_FALSE(bucket_full(bucket, 5, 10, -second_ns)); // before its time: as it was
}

} // namespace
