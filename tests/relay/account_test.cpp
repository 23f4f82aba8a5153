// The pseudonymous account id: the digest of known bytes as computed outside
// the module, the empty text without an identifier, and hashing only on a change.
#include "relay/relay_internal.h"

#include <gtest/gtest.h>

namespace {

int hashes = 0;
std::optional<Sha256Digest> counting_sha256(std::span<const uint8_t> bytes) {
    ++hashes;
    return platform_sha256(bytes);
}
std::optional<Sha256Digest> failing_sha256(std::span<const uint8_t>) {
    ++hashes;
    return std::nullopt;
}

// "stand-in account"; and the bytes 0 to 15.
constexpr AccountIdentifier standin_account = {'s', 't', 'a', 'n', 'd', '-', 'i', 'n',
                                               ' ', 'a', 'c', 'c', 'o', 'u', 'n', 't'};
constexpr AccountIdentifier counting_bytes = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

TEST(AccountId, IsTheFirstHalfOfTheDigestOfPrefixAndBytesInLowerCaseHex) {
    // printf 'hollow-lantern:stand-in account' | sha256sum, and
    // python3 -c "import hashlib; print(hashlib.sha256(b'hollow-lantern:' +
    // bytes(range(16))).hexdigest())"
    struct Case {
        AccountIdentifier bytes;
        const char* id;
    };
    const Case cases[] = {
        {standin_account, "f017432ed465e72618a2f6fe4bba9496"},
        {counting_bytes, "1ea7bb9f9a32a0409ff08b24c955debf"},
    };
    for (const Case& c : cases) {
        AccountIdCache cache;
        EXPECT_EQ(account_id_for(cache, c.bytes, platform_sha256), c.id);
    }
}

TEST(AccountId, HashesOnlyWhenTheIdentifierChanges) {
    AccountIdCache cache;
    hashes = 0;
    struct Step {
        std::optional<AccountIdentifier> identifier;
        const char* id;
        int hashes_after;
    };
    const Step steps[] = {
        {std::nullopt, "", 0}, // before the game provides the bytes
        {std::nullopt, "", 0},
        {standin_account, "f017432ed465e72618a2f6fe4bba9496", 1},
        {standin_account, "f017432ed465e72618a2f6fe4bba9496", 1},
        {std::nullopt, "", 1}, // logged out
        {standin_account, "f017432ed465e72618a2f6fe4bba9496", 2},
        {counting_bytes, "1ea7bb9f9a32a0409ff08b24c955debf", 3}, // another account
    };
    for (const Step& step : steps) {
        EXPECT_EQ(account_id_for(cache, step.identifier, counting_sha256), step.id);
        EXPECT_EQ(hashes, step.hashes_after);
    }
}

TEST(AccountId, AFailedHashIsEmptyAndNotRetriedUntilTheIdentifierChanges) {
    AccountIdCache cache;
    hashes = 0;
    EXPECT_EQ(account_id_for(cache, standin_account, failing_sha256), "");
    EXPECT_EQ(account_id_for(cache, standin_account, failing_sha256), "");
    EXPECT_EQ(hashes, 1);
    EXPECT_EQ(account_id_for(cache, counting_bytes, counting_sha256),
              "1ea7bb9f9a32a0409ff08b24c955debf");
}

} // namespace
