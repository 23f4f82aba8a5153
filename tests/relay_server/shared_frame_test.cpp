// The relay's shared WebSocket frames on their own: the header in each of
// its three lengths, and one copy of the bytes for every holder.
#include "shared_frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace relay_server;

namespace {

// The header bytes as RFC 6455 writes a server's (unmasked) frame.
std::string expected_header(bool binary, size_t length) {
    std::string header(1, static_cast<char>(binary ? 0x82 : 0x81));
    if (length < 126) {
        header += static_cast<char>(length);
    } else if (length < 65536) {
        header += static_cast<char>(126);
        header += static_cast<char>(length >> 8);
        header += static_cast<char>(length & 0xff);
    } else {
        header += static_cast<char>(127);
        for (int shift = 56; shift >= 0; shift -= 8)
            header += static_cast<char>((static_cast<uint64_t>(length) >> shift) & 0xff);
    }
    return header;
}

TEST(SharedFrame, HeaderLengthsAtEachBoundary) {
    for (size_t length : {size_t{0}, size_t{1}, size_t{125}, size_t{126}, size_t{127},
                          size_t{65535}, size_t{65536}, size_t{70000}}) {
        for (bool binary : {false, true}) {
            SharedFrame frame = SharedFrame::make(binary, length);
            std::memset(frame.payload_data(), 'p', length);
            std::string header = expected_header(binary, length);
            ASSERT_EQ(frame.size(), header.size() + length) << length;
            EXPECT_EQ(std::string(frame.data(), header.size()), header) << length;
            EXPECT_EQ(frame.payload(), std::string(length, 'p')) << length;
        }
    }
}

TEST(SharedFrame, TextAndRaw) {
    SharedFrame text = SharedFrame::text(R"({"t":"ping"})");
    EXPECT_EQ(std::string(text.data(), text.size()), "\x81\x0c"
                                                     R"({"t":"ping"})");
    // Raw bytes have no header: the network layer's copy of what Beast wrote.
    SharedFrame raw = SharedFrame::raw(3);
    std::memcpy(raw.payload_data(), "abc", 3);
    EXPECT_EQ(std::string(raw.data(), raw.size()), "abc");
    EXPECT_EQ(raw.payload(), "abc");
}

// Every receiver of a relayed frame holds the same bytes; the last holder to
// go frees them (AddressSanitizer sees a double free or a leak otherwise).
TEST(SharedFrame, CopiesShareOneBlock) {
    SharedFrame first = SharedFrame::text("hello");
    SharedFrame second = first;
    SharedFrame third;
    EXPECT_FALSE(third);
    third = second;
    EXPECT_EQ(second.data(), first.data());
    EXPECT_EQ(third.data(), first.data());
    SharedFrame moved = std::move(first);
    EXPECT_FALSE(first);
    EXPECT_EQ(moved.data(), second.data());
    second = SharedFrame();
    third = SharedFrame::text("other");
    EXPECT_EQ(moved.payload(), "hello");
}

} // namespace
