// The relay server over real sockets, in this process: upgrade, ids, rooms,
// echo, keep-alive, limits, a client that stops reading, time-outs, TLS.
#include "server_fixture.h"
#include "ws_test_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <poll.h>
#include <set>
#include <unistd.h>

using nlohmann::json;
using namespace relay_test;
using relay_server::ns_per_ms;
using relay_server::ns_per_second;
using relay_server::ServerConfig;

namespace {

constexpr const char* room_a = "00000000000000aa";
constexpr const char* room_b = "00000000000000bb";

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A packet that carries the time it was sent and a sequence number.
std::string timed_packet(uint32_t sequence, size_t size) {
    std::string packet(std::max<size_t>(size, 12), 'p');
    int64_t t = now_ns();
    std::memcpy(packet.data(), &t, 8);
    std::memcpy(packet.data() + 8, &sequence, 4);
    return packet;
}

// Joins and waits for the list that shows the client in the room.
void join_and_wait(TestClient& c, uint32_t id, const std::string& room, bool echo = false) {
    ASSERT_TRUE(c.send_json(join_message(room, "n" + std::to_string(id), echo)));
    while (true) {
        auto list = c.read_kind("room");
        ASSERT_TRUE(list.has_value()) << "no room list for " << id;
        for (const auto& m : (*list)["members"])
            if (m["id"] == id) return;
    }
}

TEST(RelayServer, UpgradesOnVoiceOnly) {
    RunningServer server;
    EXPECT_EQ(http_status(server.port, "/other", true), 404);
    EXPECT_EQ(http_status(server.port, "/", true), 404);
    EXPECT_EQ(http_status(server.port, "/voice/x", true), 404);
    EXPECT_EQ(http_status(server.port, "/voice", false), 426);
    EXPECT_EQ(http_status(server.port, "/voice", true), 101);
    EXPECT_EQ(http_status(server.port, "/voice?x=1", true), 101);
    TestClient other;
    EXPECT_FALSE(other.connect(server.port, "/other"));
    TestClient voice;
    ASSERT_TRUE(voice.connect(server.port)) << voice.error();
    EXPECT_EQ(voice.status(), 101);
    auto welcome = voice.read_kind("welcome");
    ASSERT_TRUE(welcome.has_value());
    EXPECT_NE((*welcome)["id"].get<uint32_t>(), 0u);
    EXPECT_TRUE(server.log.wait_for("answered 127.0.0.1:", Ms(1000)));
}

TEST(RelayServer, IdsAreUniqueAmongConnectedClients) {
    RunningServer server;
    std::vector<std::unique_ptr<TestClient>> clients;
    std::vector<uint32_t> ids;
    for (int i = 0; i < 40; i++) {
        clients.push_back(std::make_unique<TestClient>());
        ASSERT_TRUE(clients.back()->connect(server.port));
        ids.push_back(clients.back()->read_welcome());
    }
    // Half go; the ones that come instead get ids no connected client has.
    for (int i = 0; i < 20; i++) clients[i]->close_socket();
    ASSERT_TRUE(server.log.wait_for("; 20 connected", Ms(2000)));
    std::set<uint32_t> connected(ids.begin() + 20, ids.end());
    for (int i = 0; i < 20; i++) {
        clients.push_back(std::make_unique<TestClient>());
        ASSERT_TRUE(clients.back()->connect(server.port));
        connected.insert(clients.back()->read_welcome());
    }
    EXPECT_EQ(connected.size(), 40u);
    EXPECT_EQ(connected.count(0), 0u);
}

TEST(RelayServer, RoomsListsAndForwarding) {
    RunningServer server;
    TestClient a1, a2, b1;
    ASSERT_TRUE(a1.connect(server.port));
    ASSERT_TRUE(a2.connect(server.port));
    ASSERT_TRUE(b1.connect(server.port));
    uint32_t ida1 = a1.read_welcome(), ida2 = a2.read_welcome(), idb1 = b1.read_welcome();
    join_and_wait(a1, ida1, room_a);
    join_and_wait(a2, ida2, room_a);
    join_and_wait(b1, idb1, room_b);
    // a1 sees a2 arrive.
    auto list = a1.read_kind("room");
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ((*list)["members"].size(), 2u);
    EXPECT_EQ((*list)["members"][1]["id"], ida2);
    EXPECT_EQ((*list)["members"][1]["name"], "n" + std::to_string(ida2));

    std::string frame = voice_frame(1, 2, 3, "opus-bytes");
    ASSERT_TRUE(a1.send_binary(frame));
    auto got = a2.read_binary();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(sender_of(*got), ida1);
    EXPECT_EQ(got->substr(4), frame);
    EXPECT_FALSE(b1.read_binary(Ms(300)).has_value()); // another room
    EXPECT_FALSE(a1.read_binary(Ms(100)).has_value()); // no echo asked

    // Leaving and a dropped connection both update the list.
    ASSERT_TRUE(b1.send_json({{"t", "join"}, {"room", room_a}}));
    list = a1.read_kind("room");
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ((*list)["members"].size(), 3u);
    ASSERT_TRUE(b1.send_json({{"t", "leave"}}));
    list = a1.read_kind("room");
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ((*list)["members"].size(), 2u);
    a2.close_socket();
    list = a1.read_kind("room");
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ((*list)["members"].size(), 1u);
    EXPECT_EQ((*list)["members"][0]["id"], ida1);
    // Frames from a client in no room go nowhere.
    ASSERT_TRUE(b1.send_binary(frame));
    EXPECT_FALSE(a1.read_binary(Ms(200)).has_value());
}

TEST(RelayServer, FramesOfEverySizeArriveWhole) {
    RunningServer server;
    TestClient a, b;
    ASSERT_TRUE(a.connect(server.port));
    ASSERT_TRUE(b.connect(server.port));
    uint32_t ida = a.read_welcome(), idb = b.read_welcome();
    join_and_wait(a, ida, room_a);
    join_and_wait(b, idb, room_a);
    // Around the lengths where the WebSocket header grows (126 bytes), and
    // the largest Opus packet; sent back to back, so that they share writes.
    std::vector<size_t> sizes = {1, 60, 109, 110, 111, 112, 113, 500, 1275};
    std::vector<std::string> sent;
    for (size_t n : sizes) {
        std::string packet(n, '\0');
        for (size_t i = 0; i < n; i++) packet[i] = static_cast<char>(i * 7 + n);
        sent.push_back(voice_frame(1, 2, 3, packet));
        ASSERT_TRUE(a.send_binary(sent.back()));
    }
    for (const std::string& frame : sent) {
        auto got = b.read_binary();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(sender_of(*got), ida);
        EXPECT_EQ(got->substr(4), frame);
    }
}

TEST(RelayServer, ClientClosingGetsTheRelaysCloseFrame) {
    RunningServer server;
    TestClient a;
    ASSERT_TRUE(a.connect(server.port));
    uint32_t id = a.read_welcome();
    join_and_wait(a, id, room_a);
    a.read(Ms(50)); // leaves a read pending, as a client would
    EXPECT_TRUE(a.close_cleanly());
    EXPECT_TRUE(server.log.wait_for("client " + std::to_string(id) + " (127.0.0.1:", Ms(1000)));
    EXPECT_TRUE(server.log.wait_for("disconnected: closed by the client", Ms(1000)))
        << server.log.all();
}

TEST(RelayServer, EchoReturnsOwnFrames) {
    RunningServer server;
    TestClient a, b;
    ASSERT_TRUE(a.connect(server.port));
    ASSERT_TRUE(b.connect(server.port));
    uint32_t ida = a.read_welcome(), idb = b.read_welcome();
    join_and_wait(a, ida, room_a, true);
    join_and_wait(b, idb, room_a, false);
    std::string frame = voice_frame(0, 0, 0, "x");
    ASSERT_TRUE(a.send_binary(frame));
    auto own = a.read_binary();
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(sender_of(*own), ida);
    EXPECT_EQ(own->size(), 17u);
    auto at_b = b.read_binary();
    ASSERT_TRUE(at_b.has_value());
    EXPECT_EQ(sender_of(*at_b), ida);
    ASSERT_TRUE(b.send_binary(frame));
    auto from_b = a.read_binary();
    ASSERT_TRUE(from_b.has_value());
    EXPECT_EQ(sender_of(*from_b), idb);
    EXPECT_FALSE(b.read_binary(Ms(200)).has_value());
}

TEST(RelayServer, RefusesABadJoinWithAReason) {
    RunningServer server;
    TestClient a;
    ASSERT_TRUE(a.connect(server.port));
    a.read_welcome();
    ASSERT_TRUE(a.send_json(join_message("0123456789ABCDEF")));
    auto error = a.read_kind("error");
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ((*error)["reason"], "\"room\" must be 16 lower-case hexadecimal digits");
    json wrong = join_message(room_a);
    wrong["muted"] = "yes";
    ASSERT_TRUE(a.send_json(wrong));
    error = a.read_kind("error");
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ((*error)["reason"], "\"muted\" must be true or false");
    EXPECT_TRUE(server.log.has("refused client"));
    EXPECT_FALSE(a.ended());
}

TEST(RelayServer, KeepAliveReachesRoomMembers) {
    ServerConfig config;
    config.limits.keepalive_ns = 200 * ns_per_ms;
    config.tick_ns = 10 * ns_per_ms;
    RunningServer server(config);
    TestClient a;
    ASSERT_TRUE(a.connect(server.port));
    uint32_t id = a.read_welcome();
    join_and_wait(a, id, room_a);
    auto last = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; i++) {
        auto message = a.read(Ms(1000));
        ASSERT_TRUE(message.has_value());
        ASSERT_TRUE(message->text);
        EXPECT_EQ(json::parse(message->data), json({{"t", "ping"}}));
        auto now = std::chrono::steady_clock::now();
        auto gap = std::chrono::duration_cast<Ms>(now - last).count();
        EXPECT_GE(gap, 150);
        EXPECT_LE(gap, 400);
        last = now;
    }
}

TEST(RelayServer, TooLongMessageDropsTheClient) {
    ServerConfig config;
    config.limits.largest_incoming = 4096;
    RunningServer server(config);
    TestClient a, b;
    ASSERT_TRUE(a.connect(server.port));
    ASSERT_TRUE(b.connect(server.port));
    a.read_welcome();
    b.read_welcome();
    ASSERT_TRUE(a.send_text(std::string(4096, ' '))); // exactly the limit: fine
    ASSERT_TRUE(a.read_kind("error").has_value());
    a.send_binary(std::string(4097, 'x'));
    EXPECT_TRUE(a.wait_closed());
    EXPECT_EQ(a.close_code(), 1009);
    EXPECT_TRUE(server.log.wait_for("): sent a message over 4096 bytes", Ms(1000)))
        << server.log.all();
    EXPECT_TRUE(b.send_json({{"t", "leave"}}));
    EXPECT_FALSE(b.ended());
}

TEST(RelayServer, ControlFloodDropsTheClient) {
    ServerConfig config;
    config.limits.control_per_second = 5;
    config.limits.control_burst = 10;
    RunningServer server(config);
    TestClient a;
    ASSERT_TRUE(a.connect(server.port));
    uint32_t id = a.read_welcome();
    for (int i = 0; i < 12; i++) a.send_json({{"t", "leave"}});
    EXPECT_TRUE(a.wait_closed());
    EXPECT_EQ(a.close_code(), 1008);
    EXPECT_EQ(a.close_text(), "more than 5 control messages per second");
    EXPECT_TRUE(server.log.wait_for("relay: dropping client " + std::to_string(id) + " (127.0.0.1:",
                                    Ms(1000)));
    EXPECT_TRUE(server.log.has("): more than 5 control messages per second"));
}

TEST(RelayServer, PingFloodDropsTheClient) {
    ServerConfig config;
    config.limits.control_per_second = 5;
    config.limits.control_burst = 10;
    RunningServer server(config);
    TestClient a;
    ASSERT_TRUE(a.connect(server.port));
    a.read_welcome();
    // A few pings are fine (and answered); a flood is not.
    for (int i = 0; i < 5; i++) ASSERT_TRUE(a.send_ping());
    EXPECT_FALSE(a.read(Ms(100)).has_value());
    EXPECT_FALSE(a.ended());
    for (int i = 0; i < 20; i++) a.send_ping();
    EXPECT_TRUE(a.wait_closed());
    EXPECT_EQ(a.close_code(), 1008);
    EXPECT_TRUE(server.log.wait_for("): more than 5 control messages per second", Ms(1000)));
}

// A talker whose path stalled delivers its held frames at once: those
// within the burst go on, the rest are dropped, and it stays connected.
// How many go on as the bucket refills is the hub's tests' job.
TEST(RelayServer, VoiceAboveTheRateIsDroppedAndTheTalkerStays) {
    RunningServer server; // 100 frames a second, bursts of 300
    TestClient a, b;
    ASSERT_TRUE(a.connect(server.port));
    ASSERT_TRUE(b.connect(server.port));
    uint32_t ida = a.read_welcome(), idb = b.read_welcome();
    join_and_wait(a, ida, room_a);
    join_and_wait(b, idb, room_a);
    for (int i = 0; i < 500; i++) ASSERT_TRUE(a.send_binary(voice_frame(0, 0, 0, "0123456789")));
    int frames = 0;
    while (b.read_binary(Ms(300))) frames++;
    EXPECT_GE(frames, 300);
    EXPECT_TRUE(server.log.wait_for("client " + std::to_string(ida) + " (127.0.0.1:", Ms(1000)));
    EXPECT_TRUE(server.log.has("sends more than 100 voice frames per second; the frames above it "
                               "are dropped"));
    EXPECT_FALSE(server.log.has("dropping client"));
    // It goes on talking.
    std::this_thread::sleep_for(Ms(100));
    ASSERT_TRUE(a.send_binary(voice_frame(1, 2, 3, "after")));
    auto got = b.read_binary();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->substr(16), "after");
}

// A client on a bare socket, for what a WebSocket library would not send.
class RawClient {
public:
    // Connects from `from` (any address of 127/8 is this machine).
    bool connect(uint16_t port, const std::string& from = "127.0.0.1") {
        beast::error_code ec;
        socket_.open(tcp::v4(), ec);
        socket_.bind(tcp::endpoint(net::ip::make_address(from), 0), ec);
        socket_.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
        return !ec;
    }
    bool upgrade(uint16_t port, const std::string& from = "127.0.0.1") {
        if (!connect(port, from)) return false;
        std::string request = "GET /voice HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\n"
                              "Connection: Upgrade\r\nSec-WebSocket-Key: "
                              "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        if (!send(request)) return false;
        std::string head;
        char c;
        while (head.find("\r\n\r\n") == std::string::npos) {
            beast::error_code ec;
            if (socket_.read_some(net::buffer(&c, 1), ec) != 1) return false;
            head += c;
        }
        return head.rfind("HTTP/1.1 101", 0) == 0;
    }
    bool send(const std::string& bytes) {
        beast::error_code ec;
        net::write(socket_, net::buffer(bytes), ec);
        return !ec;
    }
    // Reads and forgets until the relay closes the connection; true when it
    // did within the time-out.
    bool wait_closed(Ms timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        char buffer[4096];
        while (true) {
            auto left = std::chrono::duration_cast<Ms>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{socket_.native_handle(), POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            beast::error_code ec;
            socket_.read_some(net::buffer(buffer), ec);
            if (ec) return true;
        }
    }

private:
    net::io_context ioc_;
    tcp::socket socket_{ioc_};
};

// A client's WebSocket frame: the first header byte (FIN and opcode), the
// mask bit with the key 0, which leaves the payload as it is.
std::string client_frame(uint8_t first, const std::string& payload) {
    std::string frame(1, static_cast<char>(first));
    frame += static_cast<char>(0x80 | payload.size()); // payloads under 126 bytes here
    frame.append(4, '\0');
    return frame + payload;
}

// Every frame counts: a message that never ends (empty fragments without
// end) ends the connection, fragments are no sign of life, and a flood of
// frames far beyond any client's rate ends it too.
TEST(RelayServer, FramesAreMeteredAndOnlyWholeMessagesCount) {
    ServerConfig config;
    config.limits.idle_ns = 600 * ns_per_ms;
    config.limits.keepalive_ns = 10 * ns_per_second;
    RunningServer server(config);

    RawClient split;
    ASSERT_TRUE(split.upgrade(server.port));
    std::string frames = client_frame(0x01, "");                     // a text message begins...
    for (int i = 0; i < 5000; i++) frames += client_frame(0x00, ""); // ...and goes on
    split.send(frames);
    EXPECT_TRUE(split.wait_closed(Ms(5000)));
    EXPECT_TRUE(server.log.wait_for("): sent a message in more than 64 fragments", Ms(3000)));

    // A few fragments a second are within every rate, but they are no sign
    // of life: the client goes after the idle time.
    RawClient slow;
    ASSERT_TRUE(slow.upgrade(server.port));
    slow.send(client_frame(0x01, "{"));
    auto start = std::chrono::steady_clock::now();
    bool closed = false;
    for (int i = 0; i < 20 && !closed; i++) {
        slow.send(client_frame(0x00, ""));
        closed = slow.wait_closed(Ms(100));
    }
    EXPECT_TRUE(closed || slow.wait_closed(Ms(3000)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, Ms(500));
    EXPECT_TRUE(server.log.wait_for("idle: nothing received in 0.6 s", Ms(3000)));

    RawClient flood;
    ASSERT_TRUE(flood.upgrade(server.port));
    std::string voice;
    for (int i = 0; i < 3000; i++) voice += client_frame(0x82, voice_frame(0, 0, 0, "x"));
    flood.send(voice);
    EXPECT_TRUE(flood.wait_closed(Ms(5000)));
    EXPECT_TRUE(server.log.wait_for("): more than 1000 WebSocket frames per second", Ms(3000)))
        << server.log.all();
}

TEST(RelayServer, AClientThatStopsReadingDoesNotSlowTheOthers) {
    ServerConfig config;
    // Small socket buffers, so that a client that does not read is soon
    // behind; a queue that a reading client never fills.
    config.send_buffer_bytes = 4096;
    config.limits.voice_queue_bytes = 256 * 1024;
    config.limits.voice_per_second = 5000;
    config.limits.voice_burst = 5000;
    config.limits.stall_ns = 1 * ns_per_second;
    config.tick_ns = 20 * ns_per_ms;
    RunningServer server(config);
    TestClient talker, good, stalled;
    ASSERT_TRUE(talker.connect(server.port));
    ASSERT_TRUE(good.connect(server.port));
    ASSERT_TRUE(stalled.connect(server.port, "/voice", nullptr, "localhost", 4096));
    uint32_t idt = talker.read_welcome(), idg = good.read_welcome(), ids = stalled.read_welcome();
    join_and_wait(talker, idt, room_a);
    join_and_wait(good, idg, room_a);
    join_and_wait(stalled, ids, room_a); // and from here on it reads nothing

    constexpr uint32_t frame_count = 1500;
    std::atomic<bool> sent_all{false};
    std::thread sender([&] {
        for (uint32_t i = 0; i < frame_count; i++) {
            talker.send_binary(voice_frame(0, 0, 0, timed_packet(i, 1000)));
            if (i % 5 == 4) std::this_thread::sleep_for(Ms(2));
        }
        sent_all = true;
    });
    uint32_t expected = 0;
    int64_t worst_ns = 0;
    bool saw_it_leave = false;
    while (expected < frame_count) {
        auto message = good.read(Ms(3000));
        if (!message) break;
        if (message->text) {
            json j = json::parse(message->data);
            if (j["t"] == "room" && j["members"].size() == 2u) saw_it_leave = true;
            continue;
        }
        const std::string* frame = &message->data;
        uint32_t sequence;
        int64_t sent;
        std::memcpy(&sent, frame->data() + 16, 8);
        std::memcpy(&sequence, frame->data() + 24, 4);
        EXPECT_EQ(sequence, expected);
        worst_ns = std::max(worst_ns, now_ns() - sent);
        expected = sequence + 1;
    }
    sender.join();
    EXPECT_EQ(expected, frame_count);
    EXPECT_LT(worst_ns, 500 * ns_per_ms) << "the good client waited for the stalled one";
    EXPECT_TRUE(server.log.wait_for("client " + std::to_string(ids) + " (127.0.0.1:", Ms(100)));
    EXPECT_TRUE(server.log.has("reads too slowly; its oldest voice frames are dropped"))
        << server.log.all();
    // Its write never finishes: dropped after the stall time-out.
    EXPECT_TRUE(
        server.log.wait_for("dropping client " + std::to_string(ids) + " (127.0.0.1:", Ms(3000)))
        << server.log.all();
    EXPECT_TRUE(server.log.has("stalled: a write has not finished in 1 s"));
    if (!saw_it_leave) {
        auto list = good.read_kind("room", Ms(3000));
        ASSERT_TRUE(list.has_value());
        EXPECT_EQ((*list)["members"].size(), 2u);
    }
}

TEST(RelayServer, IdleClientIsDroppedAndAReadingOneIsNot) {
    ServerConfig config;
    config.limits.idle_ns = 600 * ns_per_ms;
    config.limits.keepalive_ns = 10 * ns_per_second;
    config.tick_ns = 10 * ns_per_ms;
    RunningServer server(config);
    TestClient mute, dead;
    ASSERT_TRUE(mute.connect(server.port));
    ASSERT_TRUE(dead.connect(server.port));
    uint32_t idm = mute.read_welcome();
    uint32_t idd = dead.read_welcome();
    // `mute` keeps reading, so its WebSocket answers the relay's pings;
    // `dead` reads nothing and so answers nothing.
    EXPECT_FALSE(mute.read(Ms(1500)).has_value());
    EXPECT_FALSE(mute.ended());
    EXPECT_TRUE(server.log.has("dropping client " + std::to_string(idd) + " (127.0.0.1:"));
    EXPECT_TRUE(server.log.has("idle: nothing received in 0.6 s"));
    EXPECT_FALSE(server.log.has("dropping client " + std::to_string(idm) + " "));
    EXPECT_TRUE(dead.wait_closed(Ms(500)));
}

TEST(RelayServer, HandshakeTimeOut) {
    ServerConfig config;
    config.handshake_ns = 300 * ns_per_ms;
    RunningServer server(config);
    net::io_context ioc;
    tcp::socket raw(ioc);
    raw.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server.port));
    auto start = std::chrono::steady_clock::now();
    char byte;
    beast::error_code ec;
    raw.read_some(net::buffer(&byte, 1), ec); // ends when the relay closes it
    auto waited = std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - start);
    EXPECT_TRUE(ec);
    EXPECT_GE(waited.count(), 250);
    EXPECT_LE(waited.count(), 2000);
    EXPECT_TRUE(server.log.wait_for("ended before the upgrade", Ms(1000)));
}

// Handshakes in progress have a cap of their own: slow ones cannot take the
// places of clients, a new connection ends the oldest, and near the cap a
// handshake gets a fifth of the time.
TEST(RelayServer, HandshakesHaveTheirOwnCap) {
    ServerConfig config;
    config.max_handshakes = 4;
    config.max_clients = 2;
    config.handshake_ns = 2 * ns_per_second;
    RunningServer server(config);
    std::vector<std::unique_ptr<RawClient>> slow;
    for (int i = 0; i < 3; i++) {
        slow.push_back(std::make_unique<RawClient>());
        ASSERT_TRUE(slow.back()->connect(server.port));
    }
    std::this_thread::sleep_for(Ms(50));
    // Three of four taken: this one has 400 ms.
    RawClient hurried;
    ASSERT_TRUE(hurried.connect(server.port));
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(hurried.wait_closed(Ms(1900)));
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, Ms(300));
    EXPECT_LT(waited, Ms(1900)); // the others have 2 s
    // At the cap, a new connection ends the oldest handshake.
    RawClient fourth, fifth;
    ASSERT_TRUE(fourth.connect(server.port));
    ASSERT_TRUE(fifth.connect(server.port));
    EXPECT_TRUE(slow[0]->wait_closed(Ms(2000)));
    EXPECT_TRUE(server.log.wait_for("more handshakes in progress than allowed; this was the oldest",
                                    Ms(1000)));
    // Clients get in while the cap is full of slow handshakes, up to
    // max_clients, which counts clients only.
    TestClient a, b;
    ASSERT_TRUE(a.connect(server.port)) << a.error();
    ASSERT_TRUE(b.connect(server.port)) << b.error();
    a.read_welcome();
    b.read_welcome();
    TestClient c;
    EXPECT_FALSE(c.connect(server.port));
    EXPECT_TRUE(server.log.wait_for("2 clients already", Ms(1000)));
    b.close_socket();
    // b is the only client that leaves ("; 1 connected" was also a's arrival).
    ASSERT_TRUE(server.log.wait_for(") disconnected: ", Ms(1000)));
    TestClient d;
    EXPECT_TRUE(d.connect(server.port)) << d.error();
}

// New connections from one address come at a limited rate (every one is a
// TLS handshake on a public relay); the refill is the admission tests' job.
TEST(RelayServer, NewConnectionsFromOneAddressAreRateLimited) {
    ServerConfig config;
    config.max_per_address = 3;
    config.connects_per_second = 1; // bursts of max(3, 2)
    RunningServer server(config);
    for (int i = 0; i < 3; i++) {
        TestClient c;
        ASSERT_TRUE(c.connect(server.port)) << i;
        c.read_welcome();
        c.close_socket();
    }
    TestClient refused;
    EXPECT_FALSE(refused.connect(server.port));
    EXPECT_TRUE(
        server.log.wait_for("more than 1 new connections a second from that address", Ms(1000)));
    // Another address is not affected.
    RawClient other;
    EXPECT_TRUE(other.upgrade(server.port, "127.0.0.2"));
}

TEST(RelayServer, ConnectionLimits) {
    ServerConfig config;
    config.max_per_address = 3;
    RunningServer server(config);
    std::vector<std::unique_ptr<TestClient>> clients;
    for (int i = 0; i < 3; i++) {
        clients.push_back(std::make_unique<TestClient>());
        ASSERT_TRUE(clients.back()->connect(server.port));
        clients.back()->read_welcome();
    }
    TestClient extra;
    EXPECT_FALSE(extra.connect(server.port));
    EXPECT_TRUE(server.log.wait_for("3 connections from that address already", Ms(1000)));
    clients[0]->close_socket();
    ASSERT_TRUE(server.log.wait_for("disconnected", Ms(1000)));
    TestClient again;
    EXPECT_TRUE(again.connect(server.port));
}

TEST(RelayServer, StopClosesEveryClientWithGoingAway) {
    RunningServer server;
    TestClient a, b;
    ASSERT_TRUE(a.connect(server.port));
    ASSERT_TRUE(b.connect(server.port));
    uint32_t ida = a.read_welcome();
    b.read_welcome();
    join_and_wait(a, ida, room_a);
    std::thread stopper([&] { server.stop(); });
    EXPECT_TRUE(a.wait_closed());
    EXPECT_TRUE(b.wait_closed());
    stopper.join();
    EXPECT_EQ(a.close_code(), 1001);
    EXPECT_TRUE(server.log.has("relay: stopping (asked to stop); closing 2 connections"));
    EXPECT_TRUE(server.log.has("relay: stopped"));
}

// A test CA and a server certificate for localhost and 127.0.0.1, made with
// the openssl command line.
class TlsFiles {
public:
    TlsFiles() {
        char pattern[] = "/tmp/relay-tls-XXXXXX";
        const char* made = mkdtemp(pattern);
        if (!made) return;
        dir = made;
        std::ofstream(dir + "/ext.cnf")
            << "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
        std::string script =
            "cd " + dir +
            " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
            " -keyout ca.key -out ca.pem -days 2 -subj /CN=relay-test-ca"
            " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
            " -keyout server.key -out server.csr -subj /CN=localhost"
            " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
            " -out server.pem -days 2 -extfile ext.cnf"
            " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
            " -keyout other.key -out other.pem -days 2 -subj /CN=other-ca";
        ok = std::system((script + " >" + dir + "/openssl.log 2>&1").c_str()) == 0;
    }
    ~TlsFiles() {
        if (!dir.empty()) std::system(("rm -rf " + dir).c_str());
    }
    std::string dir;
    bool ok = false;
};

TEST(RelayServer, TlsWithATestCertificate) {
    TlsFiles files;
    ASSERT_TRUE(files.ok) << "openssl failed; see " << files.dir << "/openssl.log";
    ServerConfig config;
    config.cert_file = files.dir + "/server.pem";
    config.key_file = files.dir + "/server.key";
    config.handshake_ns = 1 * ns_per_second;
    RunningServer server(config);
    EXPECT_TRUE(server.log.has("relay: TLS with the certificate"));

    ssl::context trusting(ssl::context::tls_client);
    trusting.load_verify_file(files.dir + "/ca.pem");
    trusting.set_verify_mode(ssl::verify_peer);
    TestClient a, b;
    ASSERT_TRUE(a.connect(server.port, "/voice", &trusting)) << a.error();
    ASSERT_TRUE(b.connect(server.port, "/voice", &trusting)) << b.error();
    uint32_t ida = a.read_welcome(), idb = b.read_welcome();
    ASSERT_NE(ida, 0u);
    join_and_wait(a, ida, room_a);
    join_and_wait(b, idb, room_a);
    ASSERT_TRUE(a.send_binary(voice_frame(1, 1, 1, "tls")));
    auto got = b.read_binary();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(sender_of(*got), ida);

    // A client that trusts another CA does not get through.
    ssl::context other(ssl::context::tls_client);
    other.load_verify_file(files.dir + "/other.pem");
    other.set_verify_mode(ssl::verify_peer);
    TestClient c;
    EXPECT_FALSE(c.connect(server.port, "/voice", &other));
    EXPECT_NE(c.error().find("tls"), std::string::npos) << c.error();
    // Nor does one that speaks plain WebSocket to the TLS port.
    TestClient plain;
    EXPECT_FALSE(plain.connect(server.port));
    EXPECT_TRUE(server.log.wait_for("the TLS handshake failed", Ms(2000)));
    // One that begins no handshake at all (the handshake thread waits for
    // it) goes at the handshake time-out, and the others stay.
    RawClient silent;
    ASSERT_TRUE(silent.connect(server.port));
    EXPECT_TRUE(silent.wait_closed(Ms(3000)));
    EXPECT_TRUE(server.log.wait_for("the handshake did not finish in time", Ms(1000)));
    ASSERT_TRUE(b.send_binary(voice_frame(2, 2, 2, "still")));
    got = a.read_binary();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(sender_of(*got), idb);
}

// The descriptors this process has open.
size_t open_descriptors() {
    size_t count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir)) count++;
        closedir(dir);
    }
    return count;
}

// Handshakes reach the thread together, some end part-way or never begin,
// and the relay stops with some still there: the finished ones work, and
// every socket the thread was given is closed.
TEST(RelayServer, TlsHandshakesAtOnceThatEndEveryWayLeaveNoSocketOpen) {
    TlsFiles files;
    ASSERT_TRUE(files.ok) << "openssl failed; see " << files.dir << "/openssl.log";
    const size_t before = open_descriptors();
    {
        ServerConfig config;
        config.cert_file = files.dir + "/server.pem";
        config.key_file = files.dir + "/server.key";
        config.handshake_ns = 10 * ns_per_second;
        RunningServer server(config);

        constexpr int honest_count = 6, broken_count = 6, silent_count = 4;
        std::atomic<int> welcomed{0};
        std::vector<std::thread> honest;
        for (int i = 0; i < honest_count; i++)
            honest.emplace_back([&] {
                // A context each: ThreadSanitizer reports the certificate checks of
                // one context on several threads at once (inside OpenSSL).
                ssl::context trusting(ssl::context::tls_client);
                trusting.load_verify_file(files.dir + "/ca.pem");
                trusting.set_verify_mode(ssl::verify_peer);
                TestClient c;
                if (c.connect(server.port, "/voice", &trusting) && c.read_welcome() != 0)
                    welcomed++;
            });
        // A record header that promises a ClientHello, and then the end.
        for (int i = 0; i < broken_count; i++) {
            RawClient broken;
            ASSERT_TRUE(broken.connect(server.port));
            ASSERT_TRUE(broken.send(std::string("\x16\x03\x01\x02\x00\x01", 6)));
        }
        std::vector<std::unique_ptr<RawClient>> silent;
        for (int i = 0; i < silent_count; i++) {
            silent.push_back(std::make_unique<RawClient>());
            ASSERT_TRUE(silent.back()->connect(server.port));
        }
        for (auto& t : honest) t.join();
        EXPECT_EQ(welcomed.load(), honest_count);
        EXPECT_TRUE(server.log.wait_for("the TLS handshake failed", Ms(2000)));
        server.stop(); // the silent ones are still at the handshake thread
        EXPECT_TRUE(server.log.has("relay: stopped"));
    }
    EXPECT_EQ(open_descriptors(), before);
}

TEST(RelayServer, CreateFailsOnMissingTlsFiles) {
    ServerConfig config;
    config.listen = "127.0.0.1";
    config.port = 0;
    config.cert_file = "/nonexistent/cert.pem";
    config.key_file = "/nonexistent/key.pem";
    std::string error;
    EXPECT_EQ(relay_server::server_create(config, error), nullptr);
    EXPECT_NE(error.find("could not read the certificate /nonexistent/cert.pem"),
              std::string::npos);
    config.key_file.clear();
    EXPECT_EQ(relay_server::server_create(config, error), nullptr);
    EXPECT_EQ(error, "TLS needs both --cert and --key");
}

} // namespace
