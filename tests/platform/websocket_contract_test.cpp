// What platform/websocket.h promises, against a peer that writes its bytes by
// hand: the upgrade, messages in pieces, pings, the message limit, faults of
// the peer as kinds of failure, and closing from another thread.
#include "platform/websocket.h"
#include "platform/websocket_accept.h"
#include "websocket_peer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>

using namespace std::chrono_literals;

namespace {

// Small enough to pass with two pieces: the limit tests send 10000 bytes and then 6384 more to
// meet it exactly, or 6385 to pass it by one.
constexpr size_t message_limit_bytes = 16384;
// Values of a frame's first byte: the top bit marks a message's last frame, the low four bits are
// the opcode. So 0x81 is a whole text message and 0x01 the start of one in pieces. A last
// continuation is frame_continue | frame_last, 0x00 | 0x80 = 0x80.
constexpr uint8_t frame_text = 0x81, frame_binary = 0x82, frame_text_start = 0x01,
                  frame_binary_start = 0x02, frame_continue = 0x00, frame_last = 0x80,
                  frame_close = 0x88, frame_ping = 0x89;

// Pieces that arrived before a failure stay beside the error, so a test can check what was handed
// on before it.
struct Received {
    WebSocketError error;
    std::vector<std::pair<WebSocketBufferType, std::string>> pieces;
};

// Plays both ends of one connection: the test's own thread acts as the peer, while the client's
// blocking calls run on a second thread where both must move at once. The session is made once per
// test and reused by each later open, the socket is new each time.
class WebSocketContract : public ::testing::Test {
protected:
    // The socket is let go before the wait, so that work left from ending it is covered by the
    // wait. Peer and session are members and still exist while this runs.
    void TearDown() override {
        socket.reset();
        websocket_finish_pending(1000);
    }

    // To use its own timeouts a test calls this before open, which makes a session with the
    // defaults only if there is none. The ASSERT leaves this helper alone, not the test that
    // called it.
    void open_session(WebSocketTimeouts timeouts = {}) {
        WebSocketError error;
        session = websocket_session_open("Murmelo-test/1", timeouts, message_limit_bytes, &error);
        ASSERT_TRUE(session) << error.text;
    }
    // Connects to the peer, which answers the upgrade request with answer.
    WebSocketError open(const std::function<void(const std::string& request)>& answer) {
        if (!session) open_session();
        socket = websocket_create(session, "127.0.0.1", peer.port(), false);
        // The handshake blocks until the peer has answered, and the peer is served by this thread,
        // so the client's three steps need a thread of their own. They stop at the first one that
        // fails and return its error.
        auto client = std::async(std::launch::async, [this] {
            if (WebSocketError error = websocket_connect(*socket)) return error;
            if (WebSocketError error = websocket_open_request(*socket)) return error;
            return websocket_handshake(*socket, "/voice", &status);
        });
        // Without a connection there is nothing to answer, and the client's own error tells what
        // went wrong.
        if (peer.accept()) {
            request = peer.read_request();
            answer(request);
        }
        // Waiting for the client's thread here also makes status, which that thread writes, ready
        // for the test to read.
        return client.get();
    }
    void open_upgraded() {
        WebSocketError error = open([this](const std::string& r) { peer.accept_upgrade(r); });
        ASSERT_FALSE(error) << error.text;
    }
    // Receives the pieces of one message (or the failure), at most size bytes each.
    Received receive_message(size_t size = 4096) {
        // Gathers until a piece says that nothing follows it. With size 4096 a message of 10000
        // bytes takes at least three calls: fragments first, then one piece of a message type.
        Received received;
        std::vector<uint8_t> buffer(size);
        for (;;) {
            size_t count = 0;
            WebSocketBufferType type = WebSocketBufferType::Close;
            received.error = websocket_receive(*socket, buffer.data(), size, &count, &type);
            if (received.error) return received;
            // Stored before its type is looked at, so the piece that ends the loop is kept too, be
            // it the end of a message or a Close. Only the first count bytes of the buffer belong
            // to this piece.
            received.pieces.emplace_back(type, std::string(buffer.begin(), buffer.begin() + count));
            if (type != WebSocketBufferType::BinaryFragment &&
                type != WebSocketBufferType::Utf8Fragment)
                return received;
        }
    }
    static std::string joined(const Received& received) {
        std::string all;
        for (const auto& piece : received.pieces) all += piece.second;
        return all;
    }

    RawPeer peer;
    std::shared_ptr<WebSocketSession> session;
    std::shared_ptr<WebSocket> socket;
    std::string request;
    // Starts at a value that no test expects, so a handshake that leaves it unset shows up: 0 is
    // the expected value where no HTTP status came.
    int status = -1;
};

TEST_F(WebSocketContract, TheUpgradeAsksForThePathAndTakesAValid101) {
    open_upgraded();
    EXPECT_EQ(status, 101);
    EXPECT_TRUE(request.starts_with("GET /voice HTTP/1.1\r\n")) << request;
    EXPECT_EQ(request_header(request, "Host"), "127.0.0.1:" + std::to_string(peer.port()));
    EXPECT_EQ(request_header(request, "User-Agent"), "Murmelo-test/1");
    EXPECT_EQ(request_header(request, "Upgrade"), "websocket");
    EXPECT_EQ(request_header(request, "Sec-WebSocket-Version"), "13");
    // The key is 16 bytes in base64: six groups of four characters, the last one padded, make 24.
    EXPECT_EQ(request_header(request, "Sec-WebSocket-Key").size(), 24u);
    // No subprotocol is asked for, which is why an answer that names one counts as invalid further
    // down.
    EXPECT_EQ(request_header(request, "Sec-WebSocket-Protocol"), "");
}

// The relay may greet in the same TCP segment as its 101.
TEST_F(WebSocketContract, AFrameRightBehindTheAnswerIsKept) {
    WebSocketError error = open([this](const std::string& r) {
        // Headers and frame go out in one write, so the client may read the frame's bytes together
        // with the end of the headers and must keep them for the first receive. The frame is 7
        // bytes: two of header and the five of "hello".
        peer.write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                   "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                   websocket_accept_for(request_header(r, "Sec-WebSocket-Key")) + "\r\n\r\n" +
                   std::string("\x81\x05hello", 7));
    });
    ASSERT_FALSE(error) << error.text;
    Received hello = receive_message();
    ASSERT_FALSE(hello.error) << hello.error.text;
    EXPECT_EQ(joined(hello), "hello");
}

TEST_F(WebSocketContract, AnAnswerThatIsNotTheUpgradeFails) {
    const std::string upgrade = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                "Connection: Upgrade\r\n";
    struct Case {
        const char* name;
        // A function rather than a fixed text, because a correct accept value depends on the key
        // in the request, known only once that is read.
        std::function<std::string(const std::string& request)> answer;
        int status;
        WebSocketFailure kind;
    };
    // A correct accept value, so that the cases using it can fail only for the one thing their
    // name tells.
    auto accept_line = [](const std::string& r) {
        return "Sec-WebSocket-Accept: " +
               websocket_accept_for(request_header(r, "Sec-WebSocket-Key")) + "\r\n";
    };
    const Case cases[] = {
        {"forbidden",
         [](const std::string&) { return "HTTP/1.1 403 Forbidden\r\nContent-Length: 2\r\n\r\nno"; },
         403, WebSocketFailure::InvalidResponse},
        {"wrong accept",
         [&](const std::string&) { return upgrade + "Sec-WebSocket-Accept: AAAA\r\n\r\n"; }, 101,
         WebSocketFailure::InvalidResponse},
        {"no upgrade header",
         [&](const std::string& r) {
             // Written out in full, since the shared text above already has the Upgrade header
             // that this case leaves out.
             return "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n" + accept_line(r) +
                    "\r\n";
         },
         101, WebSocketFailure::InvalidResponse},
        {"a subprotocol not asked for",
         [&](const std::string& r) {
             return upgrade + accept_line(r) + "Sec-WebSocket-Protocol: chat\r\n\r\n";
         },
         101, WebSocketFailure::InvalidResponse},
        {"not HTTP", [](const std::string&) { return "SSH-2.0-OpenSSH\r\n\r\n"; }, 0,
         WebSocketFailure::InvalidResponse},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WebSocketError error = open([&](const std::string& r) { peer.write(c.answer(r)); });
        EXPECT_EQ(error.kind, c.kind) << error.text;
        EXPECT_FALSE(error.text.empty());
        // The member status carries over from one round to the next. The last case expects 0 right
        // after rounds that left 101, so the handshake has to set it even when the answer has no
        // status line.
        EXPECT_EQ(status, c.status);
    }
}

// The answer to the upgrade is a receive: it is awaited as long as one, not
// as long as a send, on every system.
TEST_F(WebSocketContract, AnUnansweredUpgradeWaitsTheReceiveTimeOut) {
    WebSocketTimeouts timeouts;
    // The times lie apart so that the wait tells which one ruled: the send's would end it near 100
    // ms, below the lower bound, while the receive's taken twice would reach 1600 ms, the upper
    // one.
    timeouts.resolve_ms = timeouts.connect_ms = 1000;
    timeouts.send_ms = 100;
    timeouts.receive_ms = 800;
    open_session(timeouts);
    const auto begin = std::chrono::steady_clock::now();
    WebSocketError error = open([](const std::string&) {}); // the request is read, never answered
    const auto waited = std::chrono::steady_clock::now() - begin;
    EXPECT_EQ(error.kind, WebSocketFailure::TimedOut) << error.text;
    EXPECT_EQ(status, 0);
    EXPECT_GE(waited, 750ms);  // a system's timer may fire a little early
    EXPECT_LT(waited, 1600ms); // and not twice, nor as long as the steps before it
}

// Closing during a handshake the peer never answers ends it at once and
// leaves nothing running that the module would have to stay loaded for.
TEST_F(WebSocketContract, CloseDuringAnUnansweredUpgradeLeavesNothingRunning) {
    // The client's steps are repeated here instead of calling open, because open returns only
    // after the client has finished, and the close has to come while it still waits.
    open_session();
    socket = websocket_create(session, "127.0.0.1", peer.port(), false);
    auto client = std::async(std::launch::async, [this] {
        if (WebSocketError error = websocket_connect(*socket)) return error;
        if (WebSocketError error = websocket_open_request(*socket)) return error;
        return websocket_handshake(*socket, "/voice", &status);
    });
    ASSERT_TRUE(peer.accept());
    ASSERT_FALSE(peer.read_request().empty()); // the request is out, its answer awaited
    const auto begin = std::chrono::steady_clock::now();
    websocket_close(*socket);
    // The client's thread must be done with the socket before the test lets go of it below.
    WebSocketError error = client.get();
    EXPECT_EQ(error.kind, WebSocketFailure::Cancelled) << error.text;
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
    socket.reset();
    // An empty text means that nothing was left pending. The check comes after the reset, so it
    // covers what letting go of the socket may have started.
    EXPECT_EQ(websocket_finish_pending(500), "");
}

TEST_F(WebSocketContract, HangingUpInsteadOfAnsweringIsALostConnection) {
    // The connection ends after the request was read but before any status line, so the client
    // must tell this from silence, which would be a time-out, and leave status at 0.
    WebSocketError error = open([&](const std::string&) { peer.drop(); });
    EXPECT_EQ(error.kind, WebSocketFailure::ConnectionLost) << error.text;
    EXPECT_EQ(status, 0);
}

TEST_F(WebSocketContract, NoServerAndNoNameAreTheirOwnKinds) {
    open_session();
    struct Case {
        const char* host;
        uint16_t port;
        WebSocketFailure kind;
    };
    // Names under .invalid are reserved and never resolve, so the second case needs no server and
    // no particular network.
    const Case cases[] = {{"127.0.0.1", unused_port(), WebSocketFailure::CannotConnect},
                          {"name.invalid", 80, WebSocketFailure::NameNotResolved}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        // Whichever step finds it out: a system may connect only at the handshake.
        socket = websocket_create(session, c.host, c.port, false);
        WebSocketError error = websocket_connect(*socket);
        // Each step runs only if the one before it succeeded, so error ends up holding the first
        // failure.
        if (!error) error = websocket_open_request(*socket);
        if (!error) error = websocket_handshake(*socket, "/voice", &status);
        EXPECT_EQ(error.kind, c.kind) << error.text;
        EXPECT_FALSE(error.text.empty());
    }
}

TEST_F(WebSocketContract, MessagesArriveWholeInPiecesWithPingsAnsweredOnTheWay) {
    open_upgraded();
    const std::string large(10000, 'b');
    peer.send_frame(frame_text, "hello");
    peer.send_frame(frame_binary, large);
    peer.send_frame(frame_text_start, "ab");
    peer.send_frame(frame_ping, "are you there");
    // An empty continuation that is not the last: it must neither end the message nor count as a
    // fault. The ping before it stands between two pieces of one message, which the protocol
    // allows for control frames.
    peer.send_frame(frame_continue, "");
    peer.send_frame(frame_continue | frame_last, "cd");
    peer.send_frame(frame_binary, "");

    Received text = receive_message();
    ASSERT_FALSE(text.error) << text.error.text;
    // Five bytes fit the 4096-byte buffer, so there is a single piece and it already has the type
    // of a finished message.
    ASSERT_EQ(text.pieces.size(), 1u);
    EXPECT_EQ(text.pieces[0].first, WebSocketBufferType::Utf8Message);
    EXPECT_EQ(text.pieces[0].second, "hello");

    Received binary = receive_message();
    ASSERT_FALSE(binary.error) << binary.error.text;
    EXPECT_EQ(joined(binary), large);
    EXPECT_EQ(binary.pieces.back().first, WebSocketBufferType::BinaryMessage);
    // The number of pieces is left open, since it may depend on how the bytes arrive. Fixed are
    // their size, at most 4096 each, and that all but the last are fragments.
    for (size_t i = 0; i < binary.pieces.size(); ++i) {
        EXPECT_LE(binary.pieces[i].second.size(), 4096u);
        if (i + 1 < binary.pieces.size()) {
            EXPECT_EQ(binary.pieces[i].first, WebSocketBufferType::BinaryFragment);
        }
    }

    Received fragmented = receive_message();
    ASSERT_FALSE(fragmented.error) << fragmented.error.text;
    EXPECT_EQ(joined(fragmented), "abcd");
    EXPECT_EQ(fragmented.pieces.back().first, WebSocketBufferType::Utf8Message);
    std::optional<RawPeer::ClientFrame> pong = peer.read_frame();
    ASSERT_TRUE(pong);
    // 0x8A is the final bit with the pong opcode. A client has to mask its control frames too, and
    // a pong repeats the ping's payload.
    EXPECT_EQ(pong->first, 0x8A);
    EXPECT_TRUE(pong->masked);
    EXPECT_EQ(pong->payload, "are you there");

    Received empty = receive_message();
    ASSERT_FALSE(empty.error) << empty.error.text;
    ASSERT_EQ(empty.pieces.size(), 1u);
    // An empty message still gives one piece, so callers must go by the type and not take a count
    // of 0 for the end of the connection.
    EXPECT_EQ(empty.pieces[0], std::make_pair(WebSocketBufferType::BinaryMessage, std::string()));
}

// A peer that pings faster than it reads: the pongs waiting to go out do
// not grow with its pings. What it finally reads is what its kernel and the
// client's took before the writes stalled, then one pong for the latest ping.
TEST_F(WebSocketContract, PongsWaitingForAPeerThatReadsNothingAreOneWithTheLatestPayload) {
    // Set before the connection is made, so that it holds from the start. The small buffer makes
    // the client's pongs stall early.
    peer.set_receive_buffer(4096);
    open_upgraded();

    // 125-byte payloads, each ping's own: 300 000 pongs would take 39 MB.
    constexpr int ping_count = 300000;
    // Padded to 125 bytes, the most a control frame may carry: "ping 299999" has 11 characters and
    // gets 114 dots. The number tells which ping a pong answers.
    auto payload = [](int i) {
        std::string text = "ping " + std::to_string(i);
        return text + std::string(125 - text.size(), '.');
    };
    std::string flood;
    // Each ping takes 127 bytes, two of header and 125 of payload, about 38 MB in all. The 8 more
    // leave room for the closing "done" frame of 6 bytes.
    flood.reserve(ping_count * 127 + 8);
    for (int i = 0; i < ping_count; ++i) flood += std::string("\x89\x7D", 2) + payload(i);
    flood += std::string("\x81\x04", 2) + "done";
    // Far more than the sockets' buffers hold, so the write can finish only while the client
    // reads, and needs its own thread. It uses flood by reference and is therefore waited for
    // before the test goes on.
    auto writer = std::async(std::launch::async, [&] { peer.write(flood); });

    std::vector<uint8_t> buffer(64);
    size_t count = 0;
    WebSocketBufferType type = WebSocketBufferType::Close;
    // One call has to get through all the pings and return only with the message behind them. It
    // would hang if the client waited for the peer to take its pongs, as the peer reads nothing
    // yet.
    WebSocketError error = websocket_receive(*socket, buffer.data(), buffer.size(), &count, &type);
    writer.get();
    ASSERT_FALSE(error) << error.text;
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + count), "done");

    int pongs = 0;
    std::string last;
    while (std::optional<RawPeer::ClientFrame> pong = peer.read_frame(500)) {
        EXPECT_EQ(pong->first, 0x8A);
        ++pongs;
        last = pong->payload;
    }
    // The bound is generous, 30000 pongs or nearly 4 MB, because the count depends on how much the
    // kernels' buffers took before the writes stalled.
    EXPECT_LT(pongs, ping_count / 10);
    // The pong left waiting must be the newest one: an earlier payload here would mean that later
    // pings did not replace it.
    EXPECT_EQ(last, payload(ping_count - 1));
}

TEST_F(WebSocketContract, TextThatIsNotUtf8ArrivesAsSentAndTheConnectionStays) {
    open_upgraded();
    peer.send_frame(frame_text, "{\"t\":\"\xff\xfe\"}");
    peer.send_frame(frame_text, "{\"t\":\"welcome\"}");
    Received broken = receive_message();
    ASSERT_FALSE(broken.error) << broken.error.text;
    EXPECT_EQ(joined(broken), "{\"t\":\"\xff\xfe\"}");
    Received next = receive_message();
    ASSERT_FALSE(next.error) << next.error.text;
    EXPECT_EQ(joined(next), "{\"t\":\"welcome\"}");
    // And nothing went back: no closing handshake.
    EXPECT_FALSE(peer.read_frame(100));
}

TEST_F(WebSocketContract, MessagesSentAreOneFinalMaskedFrameEach) {
    open_upgraded();
    struct Case {
        bool text;
        std::string payload;
    };
    // The payloads cover the three ways a frame gives its length: up to 125 in the second byte, up
    // to 65535 in 16 bits, beyond that in 64. The 70000 bytes also show that the session's limit
    // of 16384 does not bind what is sent.
    const Case cases[] = {{true, "{\"t\":\"leave\"}"},
                          {false, std::string("\x01\x00\x02", 3)},
                          {false, std::string(300, 'm')},    // 16-bit length
                          {false, std::string(70000, 'l')}}; // 64-bit length
    for (const Case& c : cases) {
        // Send and read share this thread, so the send has to return before the peer has read
        // anything. A much larger payload could block here.
        WebSocketError error = websocket_send(
            *socket, reinterpret_cast<const uint8_t*>(c.payload.data()), c.payload.size(), c.text);
        ASSERT_FALSE(error) << error.text;
        std::optional<RawPeer::ClientFrame> frame = peer.read_frame();
        ASSERT_TRUE(frame);
        // Comparing the whole first byte also checks the final bit: a message sent in pieces would
        // start with 0x01 or 0x02.
        EXPECT_EQ(frame->first, c.text ? frame_text : frame_binary);
        EXPECT_TRUE(frame->masked);
        EXPECT_EQ(frame->payload, c.payload);
    }
}

TEST_F(WebSocketContract, AMessagePastTheLimitFailsAsSoonAsItIsAnnounced) {
    struct Case {
        const char* name;
        std::function<void(RawPeer&)> send;
        bool whole;
    };
    const Case cases[] = {
        {"exactly the limit in two pieces",
         [](RawPeer& p) {
             p.send_frame(frame_binary_start, std::string(10000, 'x'));
             p.send_frame(frame_continue | frame_last,
                          std::string(message_limit_bytes - 10000, 'y'));
         },
         true},
        // The payload never comes: the announcement alone is enough.
        {"announced in one frame",
         [](RawPeer& p) { p.send_frame(frame_text, "", message_limit_bytes + 1); }, false},
        {"announced by the second piece",
         [](RawPeer& p) {
             p.send_frame(frame_binary_start, std::string(10000, 'x'));
             // The third argument is the length the frame announces, here without any payload
             // behind it: 10000 + 6385 = 16385, one past the limit. The client has to add up the
             // pieces to notice.
             p.send_frame(frame_continue | frame_last, "", message_limit_bytes - 10000 + 1);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round gets a new connection in the same session, so a failed one does not affect
        // the next case.
        open_upgraded();
        c.send(peer);
        Received received = receive_message();
        if (c.whole) {
            ASSERT_FALSE(received.error) << received.error.text;
            EXPECT_EQ(joined(received).size(), message_limit_bytes);
        } else {
            EXPECT_EQ(received.error.kind, WebSocketFailure::MessageTooLong) << received.error.text;
        }
    }
}

TEST_F(WebSocketContract, AMessagePastTheLimitFailsOnceItsPiecesPassIt) {
    open_upgraded();
    peer.send_frame(frame_binary_start, std::string(10000, 'x'));
    // Unlike the case announced above, all the bytes really come here, 16385 in total. The client
    // may hand on pieces before it fails, but never more than the limit in sum.
    peer.send_frame(frame_continue | frame_last, std::string(message_limit_bytes - 10000 + 1, 'y'));
    Received received = receive_message();
    EXPECT_EQ(received.error.kind, WebSocketFailure::MessageTooLong) << received.error.text;
    EXPECT_LE(joined(received).size(), message_limit_bytes)
        << "no more than the limit is handed on";
}

TEST_F(WebSocketContract, FramesThatBreakTheProtocolFail) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    // Lengths are given because a zero byte would otherwise end the text. In the first bytes, 0xC1
    // is a final text frame with a reserved bit set, and 0x09 a ping without the final bit. In the
    // second byte, 0x81 is the mask bit with length 1, followed by four bytes of mask, and 0x7E
    // announces a 16-bit length, here 126.
    const Case cases[] = {
        {"reserved bit", std::string("\xC1\x01x", 3)},
        {"masked by the server", std::string("\x81\x81\x00\x00\x00\x00x", 7)},
        {"unknown opcode", std::string("\x83\x01x", 3)},
        {"unknown control opcode", std::string("\x8B\x00", 2)},
        {"continuation without a message", std::string("\x80\x01x", 3)},
        {"text inside a message", std::string("\x01\x01x\x81\x01y", 6)},
        {"control frame in pieces", std::string("\x09\x00", 2)},
        {"ping over 125 bytes", std::string("\x89\x7E\x00\x7E", 4) + std::string(126, 'p')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open_upgraded();
        peer.write(c.bytes);
        Received received = receive_message();
        EXPECT_EQ(received.error.kind, WebSocketFailure::InvalidResponse) << received.error.text;
    }
}

TEST_F(WebSocketContract, TheEndsOfAConnection) {
    struct Case {
        const char* name;
        std::function<void(RawPeer&)> end;
        WebSocketFailure kind;
    };
    // An orderly close is not a failure: it comes as kind None with an empty Close piece. Its two
    // payload bytes are the status 1000 in network order, 0x03E8, and are not handed on.
    const Case cases[] = {
        {"close frame", [](RawPeer& p) { p.send_frame(frame_close, "\x03\xe8"); },
         WebSocketFailure::None},
        {"connection dropped", [](RawPeer& p) { p.drop(); }, WebSocketFailure::ConnectionLost},
        {"dropped inside a frame",
         [](RawPeer& p) {
             // Announces ten bytes but sends three, so the connection ends while seven are still
             // awaited.
             p.send_frame(frame_binary, "abc", 10);
             p.drop();
         },
         WebSocketFailure::ConnectionLost},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open_upgraded();
        c.end(peer);
        Received received = receive_message();
        EXPECT_EQ(received.error.kind, c.kind) << received.error.text;
        if (c.kind == WebSocketFailure::None) {
            ASSERT_FALSE(received.pieces.empty());
            EXPECT_EQ(received.pieces.back(),
                      std::make_pair(WebSocketBufferType::Close, std::string()));
            EXPECT_FALSE(peer.read_frame(100)); // no close frame in reply
        }
    }
}

TEST_F(WebSocketContract, CloseFromAnotherThreadEndsABlockedReceiveAtOnce) {
    open_upgraded();
    auto begin = std::chrono::steady_clock::now();
    // Nothing tells this thread whether the receive has begun, so the test must hold for either
    // order.
    auto blocked = std::async(std::launch::async, [this] { return receive_message(); });
    websocket_close(*socket); // before or during the receive: both end it
    Received received = blocked.get();
    EXPECT_EQ(received.error.kind, WebSocketFailure::Cancelled) << received.error.text;
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
    const uint8_t byte = 1;
    // A closed socket can still be called: it answers Cancelled, the same kind the blocked receive
    // gave, as long as the owner keeps it.
    EXPECT_EQ(websocket_send(*socket, &byte, 1, false).kind, WebSocketFailure::Cancelled);
    websocket_close(*socket); // again: nothing happens
}

TEST_F(WebSocketContract, AReceiveThatHearsNothingTimesOut) {
    WebSocketTimeouts timeouts;
    timeouts.receive_ms = 100;
    // Must come before open_upgraded, which would otherwise make a session with the default times.
    // The 100 ms hold for the answer to the upgrade as well, which the peer gives at once.
    open_session(timeouts);
    open_upgraded();
    EXPECT_EQ(receive_message().error.kind, WebSocketFailure::TimedOut);
}

} // namespace
