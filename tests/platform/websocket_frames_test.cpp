// The frame codec on its own, without a socket: the client's frames as bytes,
// and the server's frames read in steps from bytes in any pieces, with the
// exact words of each fault.
#include "platform/posix/websocket_frames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The limit tests depend on this exact value: they split it as 10000 + 6384 and expect "16384" in
// the fault text, so a change here has to be made there too.
constexpr size_t message_limit_bytes = 16384;

const uint8_t* bytes_of(const std::string& bytes) {
    return reinterpret_cast<const uint8_t*>(bytes.data());
}

// A frame as the server writes it: unmasked, the length announced as given.
std::string server_frame(uint8_t first, const std::string& payload, uint64_t announced) {
    std::string frame(1, static_cast<char>(first));
    // Below 126 the length is its own byte. Otherwise 126 or 127 marks a length of two or eight
    // bytes, highest byte first: 300 becomes 126, 0x01, 0x2C. Since announced need not match the
    // payload, a test can promise bytes that never come.
    if (announced < 126) {
        frame.push_back(static_cast<char>(announced));
    } else if (announced <= 0xFFFF) {
        frame.push_back(126);
        frame.push_back(static_cast<char>(announced >> 8));
        frame.push_back(static_cast<char>(announced));
    } else {
        frame.push_back(127);
        for (int shift = 56; shift >= 0; shift -= 8)
            frame.push_back(static_cast<char>(announced >> shift));
    }
    return frame + payload;
}
std::string server_frame(uint8_t first, const std::string& payload) {
    return server_frame(first, payload, payload.size());
}

// What a stream of the server's bytes comes to, fed chunk bytes at a time:
// each event in order, a message's pieces joined into one "data" entry.
std::vector<std::string> read_all(const std::string& stream, size_t chunk, size_t piece_limit,
                                  size_t limit = message_limit_bytes) {
    FrameReader reader;
    std::vector<std::string> events;
    std::string pending, message;
    size_t fed = 0;
    for (;;) {
        FrameStep step =
            read_frame_step(reader, bytes_of(pending), pending.size(), piece_limit, limit);
        EXPECT_LE(step.consumed, pending.size());
        switch (step.event) {
        case FrameEvent::NeedMore:
            // A step may use bytes and still want more, so those go before new ones are appended.
            // The continue below then skips the erase after the switch, which would otherwise take
            // them twice.
            pending.erase(0, step.consumed);
            // A stream that ends inside a frame or message is no failure here: the events so far
            // are returned and the unfinished message is left out.
            if (fed == stream.size()) return events;
            pending += stream.substr(fed, chunk);
            fed = std::min(stream.size(), fed + chunk);
            continue;
        case FrameEvent::Data:
            EXPECT_LE(step.count, piece_limit);
            // The bytes are copied before pending is erased, so it does not matter whether
            // step.bytes points into it.
            message.append(reinterpret_cast<const char*>(step.bytes), step.count);
            if (step.last) {
                events.push_back((step.text ? "text " : "binary ") + message);
                message.clear();
            }
            break;
        case FrameEvent::Ping:
            events.push_back("ping " +
                             std::string(reinterpret_cast<const char*>(step.bytes), step.count));
            break;
        case FrameEvent::Close:
            events.push_back("close");
            return events;
        case FrameEvent::Fault:
            events.push_back("fault: " + step.fault);
            return events;
        case FrameEvent::TooLong:
            events.push_back("too long: " + step.fault);
            return events;
        }
        pending.erase(0, step.consumed);
    }
}

TEST(WebSocketFrames, ClientFramesAreFinalMaskedAndCarryTheirLength) {
    const uint8_t mask[4] = {0x12, 0x34, 0x56, 0x78};
    struct Case {
        size_t count;
        std::string header; // after the first byte, before the mask
    };
    // The counts sit on both sides of each change in the length's form: 125 is the last to fit one
    // byte, 65535 the last to fit two. The mask bit is 0x80, so 125 is written as 0xFD. Headers
    // with zero bytes need an explicit size, or the string would end at the first zero.
    const Case cases[] = {{0, "\x80"},
                          {125, "\xFD"},
                          {126, std::string("\xFE\x00\x7E", 3)},
                          {65535, "\xFE\xFF\xFF"},
                          {65536, std::string("\xFF\x00\x00\x00\x00\x00\x01\x00\x00", 9)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        std::string payload(c.count, '\0');
        // As 7 is odd, the values repeat only after 256 bytes, so a payload shifted by a few bytes
        // would not compare equal.
        for (size_t i = 0; i < c.count; ++i) payload[i] = static_cast<char>(i * 7);
        std::string frame =
            encode_client_frame(FrameOpcode::Binary, bytes_of(payload), c.count, mask);
        // An assertion rather than an expectation, because the loop below indexes the frame up to
        // this size: first byte, length, four mask bytes, payload.
        ASSERT_EQ(frame.size(), 1 + c.header.size() + 4 + c.count);
        // 0x80 marks the final frame and 2 is the binary opcode. The pong below is 0x80 with 0xA.
        EXPECT_EQ(static_cast<uint8_t>(frame[0]), 0x82);
        EXPECT_EQ(frame.substr(1, c.header.size()), c.header);
        EXPECT_EQ(frame.substr(1 + c.header.size(), 4), "\x12\x34\x56\x78");
        for (size_t i = 0; i < c.count; ++i)
            ASSERT_EQ(static_cast<uint8_t>(frame[1 + c.header.size() + 4 + i] ^ mask[i % 4]),
                      static_cast<uint8_t>(payload[i]))
                << i;
    }
    std::string pong = encode_client_frame(FrameOpcode::Pong, bytes_of("hi"), 2, mask);
    EXPECT_EQ(static_cast<uint8_t>(pong[0]), 0x8A);
}

// A message in three frames with a ping and a pong between them, then an
// empty binary message and a close: the same events whatever the pieces.
TEST(WebSocketFrames, WhatComesIsTheSameInAnyPieces) {
    // 0x01 opens a text message without ending it, 0x00 continues it with nothing, and 0x80 ends
    // it. The 300 bytes need the two-byte length, so small chunks also cut through a length. The
    // text after the close must not show up.
    const std::string stream = server_frame(0x01, "ab") + server_frame(0x89, "are you there") +
                               server_frame(0x00, "") + server_frame(0x8A, "late") +
                               server_frame(0x80, std::string(300, 'c')) + server_frame(0x82, "") +
                               server_frame(0x88, "\x03\xe8") + server_frame(0x81, "after");
    // The ping comes first although "ab" was sent before it, since a message is listed at its last
    // piece. The pong leaves no event. With pieces of 1 the ping's 13 bytes must still come in one
    // event.
    const std::vector<std::string> wanted = {"ping are you there",
                                             "text ab" + std::string(300, 'c'), "binary ", "close"};
    for (size_t chunk : {stream.size(), size_t{1}, size_t{2}, size_t{7}, size_t{129}})
        for (size_t piece_limit : {size_t{1}, size_t{64}, size_t{4096}}) {
            SCOPED_TRACE(testing::Message() << "chunk " << chunk << ", pieces of " << piece_limit);
            EXPECT_EQ(read_all(stream, chunk, piece_limit), wanted);
        }
}

TEST(WebSocketFrames, ADataPieceIsAtMostTheLimitAndOnlyTheLastEndsTheMessage) {
    const std::string stream = server_frame(0x82, std::string(10000, 'b'));
    FrameReader reader;
    std::vector<std::pair<size_t, bool>> pieces;
    size_t at = 0;
    for (;;) {
        // Each step gets everything left, so NeedMore would be wrong here: the first step has to
        // take the header and hand out data at once. The consumed counts must add up to header and
        // payload together.
        FrameStep step = read_frame_step(reader, bytes_of(stream) + at, stream.size() - at, 4096,
                                         message_limit_bytes);
        ASSERT_EQ(step.event, FrameEvent::Data);
        EXPECT_FALSE(step.text);
        pieces.emplace_back(step.count, step.last);
        at += step.consumed;
        if (step.last) break;
    }
    EXPECT_EQ(pieces,
              (std::vector<std::pair<size_t, bool>>{{4096, false}, {4096, false}, {1808, true}}));
    EXPECT_EQ(at, stream.size());
}

// The limit counts what the frames announce: a message past it is known
// before its payload comes, and one at it arrives whole.
TEST(WebSocketFrames, TheMessageLimitHoldsOnWhatIsAnnounced) {
    struct Case {
        const char* name;
        std::string stream;
        std::vector<std::string> events;
    };
    const std::string over = "too long: a message over 16384 bytes";
    // 10000 + 6384 is exactly the limit, and 6385 is one byte over, which shows that the sum
    // counts and not the single frame. The largest length, 2^63 - 1, must end as too long and not
    // as a protocol fault.
    const Case cases[] = {
        {"at the limit in two frames",
         server_frame(0x02, std::string(10000, 'x')) + server_frame(0x80, std::string(6384, 'y')),
         {"binary " + std::string(10000, 'x') + std::string(6384, 'y')}},
        {"announced past it, no payload", server_frame(0x81, "", message_limit_bytes + 1), {over}},
        {"the second frame passes it",
         server_frame(0x02, std::string(10000, 'x')) + server_frame(0x80, "", 6385),
         {over}},
        {"the largest length there is", server_frame(0x82, "", (uint64_t{1} << 63) - 1), {over}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_all(c.stream, c.stream.size(), 4096), c.events);
    }
    // Without a limit, only the protocol's own bound holds.
    EXPECT_EQ(read_all(server_frame(0x82, "", uint64_t{1} << 40), 10, 4096, 0),
              std::vector<std::string>{});
}

TEST(WebSocketFrames, FramesThatBreakTheProtocolAreNamed) {
    struct Case {
        std::string bytes;
        const char* fault;
    };
    // Some cases fix which check wins: 0xFF has reserved bits and an unknown opcode, and the
    // reserved bits are named. In the case of a message inside another, the first frame is valid
    // but not final, so it adds no event before the fault.
    const Case cases[] = {
        {"\xC1\x01x", "a frame with reserved bits set"},
        {std::string("\x81\x81\x00\x00\x00\x00x", 7), "a masked frame from the server"},
        {"\xFF\x01x", "a frame with reserved bits set"},
        {std::string("\x82\x7F\x80\x00\x00\x00\x00\x00\x00\x00", 10),
         "a frame longer than 2^63 bytes"},
        {"\x83\x01x", "a frame of an unknown kind"},
        {std::string("\x8B\x00", 2), "a frame of an unknown kind"},
        {"\x80\x01x", "a continuation without a message"},
        {"\x01\x01x\x81\x01y", "a new message inside another"},
        {std::string("\x09\x00", 2), "a control frame in pieces or over 125 bytes"},
        {std::string("\x89\x7E\x00\x7E", 4) + std::string(126, 'p'),
         "a control frame in pieces or over 125 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        // Fed one byte at a time, so each fault must also be found when the header arrives in
        // pieces.
        EXPECT_EQ(read_all(c.bytes, 1, 4096),
                  std::vector<std::string>{std::string("fault: ") + c.fault});
    }
}

TEST(WebSocketFrames, AfterACloseEveryStepSaysClose) {
    FrameReader reader;
    const std::string stream = server_frame(0x88, "") + server_frame(0x81, "more");
    FrameStep first =
        read_frame_step(reader, bytes_of(stream), stream.size(), 4096, message_limit_bytes);
    EXPECT_EQ(first.event, FrameEvent::Close);
    // An empty close is just its two header bytes; the text frame behind it stays unread.
    EXPECT_EQ(first.consumed, 2u);
    FrameStep again =
        read_frame_step(reader, bytes_of(stream) + 2, stream.size() - 2, 4096, message_limit_bytes);
    // The reader itself remembers the close: given a valid text frame, it takes nothing and
    // reports the close again.
    EXPECT_EQ(again.event, FrameEvent::Close);
    EXPECT_EQ(again.consumed, 0u);
}

} // namespace
