// The handshake's key and answer, against RFC 4648's base64 examples, RFC
// 6455's own example and answers worked out beside (Python's hashlib) for
// keys around SHA-1's block boundaries.
#include "platform/websocket_accept.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(WebSocketAccept, Base64AsRfc4648Has) {
    const std::pair<std::string, std::string> cases[] = {{"", ""},
                                                         {"f", "Zg=="},
                                                         {"fo", "Zm8="},
                                                         {"foo", "Zm9v"},
                                                         {"foob", "Zm9vYg=="},
                                                         {"fooba", "Zm9vYmE="},
                                                         {"foobar", "Zm9vYmFy"}};
    for (const auto& [bytes, text] : cases)
        EXPECT_EQ(websocket_base64(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
                  text)
            << bytes;
    const uint8_t high[] = {0xFB, 0xFF, 0xBF};
    EXPECT_EQ(websocket_base64(high, sizeof high), "+/+/");
}

TEST(WebSocketAccept, AnswersTheKey) {
    // With the constant, a key of 19 bytes fills one SHA-1 block to its last
    // byte, 20 needs a second block, 28 fills two, 100 takes three.
    const std::pair<std::string, std::string> cases[] = {
        {"dGhlIHNhbXBsZSBub25jZQ==", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="}, // RFC 6455, 1.3
        {"", "Kfh9QIsMVZcl6xEPYxPHzW8SZ8w="},
        {std::string(19, 'x'), "qQsxh2Nb/vsnD9od6HBiP6Igif0="},
        {std::string(20, 'x'), "7jD6MP55bPPoLSNhT1mD/AE8sjc="},
        {std::string(28, 'x'), "atUL8kQGe4qplhq19Y5TKRw/Uj4="},
        {std::string(100, 'y'), "kt11KMo/mL2NE8EORFfBhlV3W0c="},
    };
    for (const auto& [key, accept] : cases) EXPECT_EQ(websocket_accept_for(key), accept) << key;
}

} // namespace
