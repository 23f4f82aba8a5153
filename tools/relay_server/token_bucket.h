// A token bucket: a sustained rate with a burst, refilled by the time that
// passed since it was last used. The caller gives the time, so tests give it
// exactly. Used for every rate the relay keeps (a client's messages, frames
// and changes, an address's new connections, the log).
#pragma once

#include <algorithm>
#include <cstdint>

namespace relay_server {

struct TokenBucket {
    double tokens = 0;
    int64_t last_ns = 0; // when it was last refilled
};

// Refills the bucket for the time passed and takes `count` tokens; false
// (taking none) when there are not that many. A time before the last one
// refills nothing and leaves the bucket's time where it was.
inline bool bucket_take(TokenBucket& bucket, double per_second, double burst, int64_t now_ns,
                        double count = 1.0) {
    int64_t elapsed = now_ns - bucket.last_ns;
    if (elapsed > 0) {
        bucket.tokens =
            std::min(burst, bucket.tokens + static_cast<double>(elapsed) * per_second / 1e9);
        bucket.last_ns = now_ns;
    }
    if (bucket.tokens < count) return false;
    bucket.tokens -= count;
    return true;
}

// Whether the bucket would be full again by now.
inline bool bucket_full(const TokenBucket& bucket, double per_second, double burst,
                        int64_t now_ns) {
    double elapsed = static_cast<double>(std::max<int64_t>(0, now_ns - bucket.last_ns));
    return bucket.tokens + elapsed * per_second / 1e9 >= burst;
}

} // namespace relay_server
