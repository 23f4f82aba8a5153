// SHA-256 through the system's provider, against the standard's test vectors.
#include "platform/sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

// Hashes known messages and compares the digests as lower-case hex text, so a failure prints
// readable values. digest_of passes the text's bytes without a terminator, and hex writes the high
// half of each byte first: 0xe3 becomes "e3".
std::string hex(const Sha256Digest& digest) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t byte : digest) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

std::optional<Sha256Digest> digest_of(std::string_view text) {
    return platform_sha256({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

TEST(PlatformSha256, GivesTheStandardDigests) {
    struct Case {
        std::string message;
        const char* digest;
    };
    // The lengths exercise padding: 56 bytes leave no room in a 64-byte block for the marker and
    // the 8-byte length, so a second block is needed; 1000000 bytes fill exactly 15625 blocks
    // before padding.
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) {
        std::optional<Sha256Digest> digest = digest_of(c.message);
        ASSERT_TRUE(digest) << c.message.size() << " bytes";
        EXPECT_EQ(hex(*digest), c.digest) << c.message.size() << " bytes";
    }
}

} // namespace
