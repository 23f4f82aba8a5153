// The whole relay client, both threads and the real transport, against a
// scripted peer on loopback. The clock is injected: time moves only when a
// test moves it, so every deadline is checked to the nanosecond.
#include "relay_test_support.h"
#include "websocket_lookup_hook.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

const std::string room_a = "00000000000000aa";
const std::string room_b = "00000000000000bb";
// The clock counts nanoseconds, so 600 * ms is 600 milliseconds.
constexpr int64_t ms = 1'000'000;

// A TCP socket bound to a free port of the loopback address, which goes to
// address; -1 when that fails.
int bound_loopback_socket(sockaddr_in& address) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The zeroed port lets the system choose a free one, which getsockname then writes into
    // address. The socket does not listen yet; that is left to the caller.
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// How many of the system's TCP sockets wait for an answer to their SYN from
// port on the loopback address.
size_t syn_sent_to(uint16_t port) {
    std::ifstream table("/proc/net/tcp");
    const std::string remote = fmt::format("0100007F:{:04X}", port);
    size_t count = 0;
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, peer, state;
        fields >> slot >> local >> peer >> state;
        // State 02 is SYN_SENT. The table's heading line is parsed too, but its words match
        // neither comparison.
        count += peer == remote && state == "02";
    }
    return count;
}

struct ClientTest : ::testing::Test {
    void SetUp() override {
        capture_log();
        use_test_clock();
    }
    void TearDown() override { relay_stop(); }
    TestModule module; // a fresh relay client for each test, with the test's log and clock
    void start(const std::vector<RelayServer>& servers) { relay_start(recording_config(servers)); }
    // Starts against peer, enters room and returns the first message.
    json join_room(ScriptedPeer& peer, const RelayIntent& intent) {
        start({peer.server()});
        set_intent(intent);
        EXPECT_TRUE(peer.wait_connections(1));
        std::optional<PeerMessage> first = peer.next();
        EXPECT_TRUE(first && first->text);
        return first ? json::parse(first->data) : json();
    }
    static RelayPhase phase() {
        return relay_state([](RelayState& r) { return r.phase; });
    }
    static int64_t last_control_send_ns() {
        return relay_state([](RelayState& r) { return r.last_control_send_ns; });
    }
    static bool sender_waits_until(int64_t deadline) {
        return eventually([&] {
            return relay_state([](RelayState& r) { return r.sender_deadline_ns; }) == deadline;
        });
    }
    // The pause the connection thread waits out before the next attempt; a
    // wait other than the one that ended at previous.
    static int64_t retry_pause(int64_t previous = 0) {
        int64_t deadline = 0;
        EXPECT_TRUE(eventually([&] {
            deadline = relay_state([](RelayState& r) { return r.retry_deadline_ns; });
            return deadline != 0 && deadline != previous;
        }));
        return deadline - test_now();
    }
};

TEST_F(ClientTest, ConnectsToVoiceAndJoinsTheRoom) {
    ScriptedPeer peer;
    RelayIntent intent = intent_for(room_a);
    intent.account = "acc";
    intent.agent = 42;
    intent.position[0] = 1.5f, intent.position[1] = 2.5f, intent.position[2] = -3.0f;
    json join = join_room(peer, intent);
    EXPECT_EQ(join, json::parse(R"({"t":"join","v":1,"room":"00000000000000aa","echo":false,
        "name":"Tester","account":"acc","agent":42,"muted":false,"deafened":false})"));
    std::vector<PeerRequest> requests = peer.seen_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/voice");
    EXPECT_EQ(requests[0].user_agent, "Murmelo/" MURMELO_VERSION_TEXT);
    EXPECT_FALSE(requests[0].subprotocol);
    EXPECT_EQ(relay_status_text(), "joining on Test");
    EXPECT_EQ(relay_status(), RelayStatus::Busy);

    peer.send_text(R"({"t":"welcome","id":7})");
    peer.send_text(R"({"t":"room","members":[{"id":7,"name":"Tester"},{"id":3,"name":"Ann"}]})");
    ASSERT_TRUE(eventually([] { return members().size() == 1; }));
    EXPECT_EQ(members()[0].name, "Ann");
    EXPECT_EQ(relay_status_text(), "in this map's room on Test");
    EXPECT_EQ(relay_status(), RelayStatus::InRoom);
    EXPECT_EQ(relay_status_hint(), "");

    peer.send_binary(relayed_frame(3, 1, 2, 3, "opus"));
    ASSERT_TRUE(eventually([] { return audio_record().voices.size() == 1; }));
    EXPECT_EQ(audio_record().voices[0].speaker, 3u);
    EXPECT_EQ(audio_record().voices[0].packet, "opus");

    const uint8_t packet[] = {9, 8, 7};
    relay_queue_voice(packet, sizeof packet);
    std::optional<PeerMessage> frame = peer.next();
    ASSERT_TRUE(frame && !frame->text);
    EXPECT_EQ(frame->data, relayed_frame(0, 1.5f, 2.5f, -3.0f, "\x09\x08\x07").substr(4));
}

// Each frame carries where the player stood when its packet was queued;
// walking changes nothing announced, so no "join" goes out for it.
TEST_F(ClientTest, WalkingMovesTheFramesPositionAndAnnouncesNothing) {
    ScriptedPeer peer;
    RelayIntent intent = intent_for(room_a);
    join_room(peer, intent);
    const uint8_t packet[] = {5};
    for (float x : {10.0f, 11.5f}) {
        intent.position[0] = x;
        intent.position[2] = -x;
        set_intent(intent);
        advance_clock_ms(600); // a "join" would be due now
        relay_queue_voice(packet, 1);
        std::optional<PeerMessage> frame = peer.next();
        ASSERT_TRUE(frame);
        EXPECT_FALSE(frame->text) << frame->data;
        EXPECT_EQ(frame->data, relayed_frame(0, x, 0, -x, "\x05").substr(4));
    }
    EXPECT_TRUE(peer.quiet_for(50ms));
}

TEST_F(ClientTest, LeavesAndJoinsAgainAcrossALoadingScreenOnOneConnection) {
    ScriptedPeer peer;
    RelayIntent intent = intent_for("");
    EXPECT_EQ(join_room(peer, intent), json::parse(R"({"t":"leave"})"));
    ASSERT_TRUE(eventually([] { return relay_status_text() == "between maps on Test"; }));

    int64_t previous = test_now();
    set_intent(intent = intent_for(room_a));
    EXPECT_TRUE(sender_waits_until(previous + 600 * ms));
    advance_clock_ms(600);
    std::optional<PeerMessage> join = peer.next();
    ASSERT_TRUE(join);
    EXPECT_EQ(json::parse(join->data)["room"], room_a);
    peer.send_text(R"({"t":"welcome","id":7})");
    peer.send_text(R"({"t":"room","members":[{"id":3}]})");
    ASSERT_TRUE(eventually([] { return members().size() == 1; }));

    // The loading screen: "leave" after the pause, members gone, no voice.
    set_intent(intent_for(""));
    EXPECT_EQ(relay_status_text(), "leaving the room on Test");
    advance_clock_ms(600);
    std::optional<PeerMessage> leave = peer.next();
    ASSERT_TRUE(leave);
    EXPECT_EQ(leave->data, R"({"t":"leave"})");
    EXPECT_TRUE(members().empty());
    EXPECT_EQ(relay_status_text(), "between maps on Test");
    const uint8_t packet[] = {1};
    relay_queue_voice(packet, 1);
    EXPECT_TRUE(relay_state([](RelayState& r) { return r.connection.voice_out.empty(); }));

    set_intent(intent_for(room_b));
    advance_clock_ms(600);
    std::optional<PeerMessage> again = peer.next();
    ASSERT_TRUE(again);
    EXPECT_EQ(json::parse(again->data)["room"], room_b);
    EXPECT_EQ(peer.connections(), 1u);
    EXPECT_EQ(relay_status_text(), "in this map's room on Test");
}

TEST_F(ClientTest, MutingDiscardsQueuedFramesAndAnnouncesAfterThePause) {
    ScriptedPeer peer;
    join_room(peer, intent_for(room_a));
    int64_t joined = last_control_send_ns();
    advance_clock_ms(100);
    // Frames queued, then muted before the sender takes them.
    relay_state([](RelayState& r) {
        r.connection.voice_out = {"frame one...x", "frame two...y"};
        r.intent->muted = true;
        return 0;
    });
    wake_relay_threads();
    EXPECT_TRUE(sender_waits_until(joined + 600 * ms));
    EXPECT_TRUE(relay_state([](RelayState& r) { return r.connection.voice_out.empty(); }));
    const uint8_t packet[] = {1};
    relay_queue_voice(packet, 1);
    EXPECT_TRUE(relay_state([](RelayState& r) { return r.connection.voice_out.empty(); }));

    advance_clock_ns(500 * ms - 1);
    EXPECT_TRUE(peer.quiet_for(50ms));
    advance_clock_ns(1);
    std::optional<PeerMessage> join = peer.next();
    ASSERT_TRUE(join && join->text);
    EXPECT_EQ(json::parse(join->data)["muted"], true);
    EXPECT_EQ(join->at, joined + 600 * ms);
    EXPECT_TRUE(peer.quiet_for(50ms));
}

TEST_F(ClientTest, ABurstOfChangesSendsOneJoinWithTheLatestState) {
    ScriptedPeer peer;
    RelayIntent intent = intent_for(room_a);
    join_room(peer, intent);
    int64_t joined = last_control_send_ns();
    advance_clock_ms(200);
    intent.name = "First";
    set_intent(intent);
    advance_clock_ms(100);
    intent.name = "Second";
    set_intent(intent);
    EXPECT_TRUE(sender_waits_until(joined + 600 * ms));
    EXPECT_TRUE(peer.quiet_for(50ms));
    advance_clock_ms(300);
    std::optional<PeerMessage> join = peer.next();
    ASSERT_TRUE(join);
    EXPECT_EQ(json::parse(join->data)["name"], "Second");
    EXPECT_EQ(join->at, joined + 600 * ms);
    EXPECT_TRUE(peer.quiet_for(100ms));
}

TEST_F(ClientTest, SilenceEndsTheConnectionAndTheNextAttemptFollowsAfterAPause) {
    ScriptedPeer peer;
    join_room(peer, intent_for(room_a));
    peer.send_text(R"({"t":"welcome","id":7})");
    ASSERT_TRUE(eventually([] { return relay_status() == RelayStatus::InRoom; }));
    advance_clock_ms(20000);
    EXPECT_TRUE(sender_waits_until(test_now() + 1000 * ms));
    EXPECT_EQ(phase(), RelayPhase::Connected);
    advance_clock_ns(1);
    int64_t pause = retry_pause();
    EXPECT_GE(pause, 1000 * ms);
    EXPECT_LE(pause, 1500 * ms);
    std::vector<std::string> lines = logged_lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "I: relay: nothing heard for 20 s, reconnecting");
    EXPECT_EQ(lines[1], "I: relay: receiving failed, error 12017; trying again");
    EXPECT_TRUE(lines[2].starts_with("I: relay: the transport said: ")) << lines[2];
    EXPECT_EQ(relay_status_text(), "receiving failed, error 12017; trying again");
    EXPECT_EQ(relay_status(), RelayStatus::Retrying);
    EXPECT_GE(audio_record().removed_all, 1);

    advance_clock_ns(pause - 1);
    EXPECT_TRUE(eventually(
        [] { return relay_state([](RelayState& r) { return r.sender_deadline_ns; }) != 0; }));
    EXPECT_EQ(peer.connections(), 1u);
    advance_clock_ns(1);
    EXPECT_TRUE(peer.wait_connections(2));
}

TEST_F(ClientTest, ARefusingPortIsTriedWithGrowingPauses) {
    // A port nobody listens on: bound once, then closed.
    sockaddr_in address;
    int probe = bound_loopback_socket(address);
    ASSERT_GE(probe, 0);
    close(probe);
    start({{"Nowhere", "127.0.0.1", ntohs(address.sin_port), false}});
    set_intent(intent_for(room_a));

    const int64_t backoffs[] = {1000, 2000, 4000, 8000, 16000, 30000, 30000};
    int64_t previous = 0;
    for (int64_t backoff : backoffs) {
        int64_t pause = retry_pause(previous);
        previous = test_now() + pause;
        EXPECT_GE(pause, backoff * ms);
        EXPECT_LE(pause, backoff * 3 / 2 * ms);
        EXPECT_EQ(relay_status_text(), "could not reach the relay, error 12029; trying again");
        EXPECT_EQ(relay_status_hint(),
                  "The relay refused the connection, or the network has no way to it.");
        EXPECT_EQ(relay_status(), RelayStatus::Retrying);
        advance_clock_ns(pause);
    }
    EXPECT_EQ(logged_lines(), (std::vector<std::string>{
                                  "I: relay: could not reach the relay, error 12029; trying again",
                                  "I: relay: the transport said: Connection refused"}));
}

// The name is looked up by the request, as WinHTTP does it, so a name that
// has no address reads as a relay not reached.
TEST_F(ClientTest, ANameWithoutAnAddressDoesNotReachTheRelay) {
    start({{"Nowhere", "name.invalid", 80, false}});
    set_intent(intent_for(room_a));
    retry_pause();
    EXPECT_EQ(relay_status_text(), "could not reach the relay, error 12007; trying again");
    EXPECT_EQ(relay_status_hint(), "The relay's name was not found: the address may be wrong, or "
                                   "the network's name server did not answer.");
}

// The status line and the log's first line give the number of the kind; the
// line after it says what happened, in the transport's words.
TEST_F(ClientTest, AFrameThatBreaksTheProtocolIsLoggedInTheTransportsWords) {
    ScriptedPeer peer;
    join_room(peer, intent_for(room_a));
    peer.send_raw(std::string("\x81\x81\x00\x00\x00\x00x", 7)); // masked, as only clients do
    retry_pause();
    EXPECT_EQ(logged_lines(),
              (std::vector<std::string>{
                  "I: relay: receiving failed, error 12152; trying again",
                  "I: relay: the transport said: the relay sent a masked frame from the server"}));
    EXPECT_EQ(relay_status_text(), "receiving failed, error 12152; trying again");
    EXPECT_EQ(relay_status_hint(), "The relay's answer broke the protocol: it may not be a relay, "
                                   "or something on the way changed it.");
}

TEST_F(ClientTest, AnotherServerIsReachedWithoutAPause) {
    ScriptedPeer first, second;
    start({first.server("First"), second.server("Second")});
    set_intent(intent_for(room_a, 0));
    // Waits for the first server's "join", so that a control message has gone out and its pause is
    // running when the server changes.
    ASSERT_TRUE(first.next());
    set_intent(intent_for(room_a, 1));
    EXPECT_TRUE(second.wait_connections(1)); // with the clock standing still
    advance_clock_ms(600);                   // the pause between control messages spans connections
    std::optional<PeerMessage> join = second.next();
    ASSERT_TRUE(join);
    EXPECT_EQ(json::parse(join->data)["t"], "join");
    EXPECT_TRUE(first.quiet_for(10ms)); // no "leave" on the way out
    // A change of server is no failure, so no reason is logged.
    EXPECT_TRUE(logged_lines().empty());
    EXPECT_EQ(relay_status_text(), "joining on Second");
}

TEST_F(ClientTest, TurningVoiceChatOffClosesWithoutLeave) {
    ScriptedPeer peer;
    join_room(peer, intent_for(room_a));
    // No intent at all means off, unlike an intent with an empty room, which keeps the connection
    // and sends "leave".
    set_intent(std::nullopt);
    EXPECT_EQ(relay_status_text(), "off");
    EXPECT_EQ(relay_status(), RelayStatus::Off);
    // The status text changes at once, but the threads close the connection in their own time, so
    // the phase and the server index are waited for.
    ASSERT_TRUE(eventually([] { return phase() == RelayPhase::Idle; }));
    ASSERT_TRUE(eventually(
        [] { return relay_state([](RelayState& r) { return r.connection.server; }) == -1; }));
    EXPECT_TRUE(peer.quiet_for(20ms));
    EXPECT_TRUE(logged_lines().empty());
}

struct ConnectionEnd {
    const char* name;
    std::function<void(ScriptedPeer&)> end;
    const char* reason;
    const char* words; // the transport's, on the line after; null for none
};
// GoogleTest calls this to show a failing case by its name and not as raw bytes.
void PrintTo(const ConnectionEnd& c, std::ostream* out) {
    *out << c.name;
}
struct ConnectionEnds : ClientTest, ::testing::WithParamInterface<ConnectionEnd> {};

TEST_P(ConnectionEnds, EachWayHasItsReason) {
    ScriptedPeer peer;
    join_room(peer, intent_for(room_a));
    GetParam().end(peer);
    retry_pause();
    std::vector<std::string> wanted{std::string("I: relay: ") + GetParam().reason +
                                    "; trying again"};
    if (GetParam().words)
        wanted.push_back(std::string("I: relay: the transport said: ") + GetParam().words);
    EXPECT_EQ(logged_lines(), wanted);
}

INSTANTIATE_TEST_SUITE_P(
    ClientTest, ConnectionEnds,
    ::testing::Values(
        ConnectionEnd{"CloseFrame", [](ScriptedPeer& peer) { peer.close_websocket(); },
                      "closed by the relay", nullptr},
        ConnectionEnd{"Dropped", [](ScriptedPeer& peer) { peer.drop(); },
                      "receiving failed, error 12030", "End of file"},
        ConnectionEnd{"TooLong",
                      [](ScriptedPeer& peer) {
                          peer.send_binary(relayed_frame(3, 0, 0, 0, std::string(16369, 'x')));
                      },
                      "the relay sent a message too long", "a message over 16384 bytes"},
        ConnectionEnd{"LongText",
                      [](ScriptedPeer& peer) {
                          peer.send_text(R"({"t":"x","p":")" + std::string(16400, 'x') + "\"}");
                      },
                      "the relay sent a message too long", "a message over 16384 bytes"}),
    [](const ::testing::TestParamInfo<ConnectionEnd>& test) { return test.param.name; });

// Text that is not UTF-8 is dropped like any text that does not parse; the
// connection and the welcome after it stay.
TEST_F(ClientTest, TextThatIsNotUtf8IsDroppedAndTheWelcomeAfterItCounts) {
    ScriptedPeer peer;
    join_room(peer, intent_for(room_a));
    // Well-formed JSON around bytes that occur in no UTF-8 text, so the encoding is what spoils
    // this welcome.
    peer.send_text("{\"t\":\"welcome\",\"id\":\"\xff\xfe\"}");
    // 0xC3 opens a two-byte character, but the parenthesis after it cannot be its second byte.
    peer.send_text("\xc3(");
    peer.send_text(R"({"t":"welcome","id":7})");
    ASSERT_TRUE(eventually([] { return relay_status() == RelayStatus::InRoom; }, 2000ms));
    // The id comes from the third message, so neither bad text left a trace.
    EXPECT_EQ(relay_state([](RelayState& r) { return r.connection.own_id; }), 7u);
    EXPECT_EQ(peer.connections(), 1u);
    EXPECT_TRUE(logged_lines().empty());
}

TEST_F(ClientTest, MessagesUpToTheLimitArriveWhole) {
    ScriptedPeer peer;
    join_room(peer, intent_for(room_a));
    // With the 16 bytes of header the frame is exactly 16384 long, the longest that is accepted.
    std::string packet(16384 - 16, 'p');
    // Marked ends make a packet that lost its first or last byte differ from the one sent.
    packet[0] = 'a';
    packet.back() = 'z';
    peer.send_binary(relayed_frame(3, 0, 0, 0, packet));
    std::string names(9000, 'n');
    peer.send_text(R"({"t":"room","members":[{"id":3,"name":")" + names + R"("}]})");
    ASSERT_TRUE(eventually([] { return members().size() == 1; }));
    EXPECT_EQ(members()[0].name, names);
    // The frame was sent before the member list on the same connection, so once the members are
    // there no further wait is needed.
    ASSERT_EQ(audio_record().voices.size(), 1u);
    EXPECT_EQ(audio_record().voices[0].packet, packet);
    EXPECT_EQ(phase(), RelayPhase::Connected);
}

TEST_F(ClientTest, ARelayAnsweringForbiddenIsRetried) {
    // The peer refuses the upgrade itself, so no WebSocket comes about. The client takes this as
    // one more reason to pause and try again, not as a final answer.
    ScriptedPeer peer(ScriptedPeer::Mode::Http403);
    start({peer.server()});
    set_intent(intent_for(room_a));
    retry_pause();
    EXPECT_EQ(logged_lines(),
              (std::vector<std::string>{"I: relay: the relay answered HTTP 403; trying again"}));
    EXPECT_EQ(relay_status_text(), "the relay answered HTTP 403; trying again");
}

// relay_stop returns at once wherever the connection thread blocks.
struct BlockedStep {
    const char* name;
    ScriptedPeer::Mode mode;
    bool secure;
};
void PrintTo(const BlockedStep& c, std::ostream* out) {
    *out << c.name;
}
// Each case brings the connection thread to one blocking step and then measures relay_stop.
struct StopWhileBlocked : ClientTest, ::testing::WithParamInterface<BlockedStep> {};

TEST_P(StopWhileBlocked, ReturnsAtOnce) {
    const BlockedStep& step = GetParam();
    ScriptedPeer peer(step.mode);
    RelayServer server = peer.server();
    // The peer gives no answer in the TLS case either, so the client stays waiting after its
    // hello.
    server.secure = step.secure;
    start({server});
    set_intent(intent_for(room_a));
    if (step.mode == ScriptedPeer::Mode::NoAnswer) {
        ASSERT_TRUE(peer.wait_request()); // the request or TLS hello is out: the answer awaited
    } else {
        ASSERT_TRUE(peer.next()); // the "join" is out: connected and receiving
        ASSERT_EQ(phase(), RelayPhase::Connected);
    }
    // Measured with the real clock, since the test clock stands still and would show no time at
    // all.
    auto begin = std::chrono::steady_clock::now();
    relay_stop();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
    // Ending a blocked call through relay_stop is not logged as a failed connection.
    EXPECT_TRUE(logged_lines().empty());
    // The text that the status shows once relay_stop has run.
    EXPECT_EQ(relay_status_text(), "WinHTTP did not start");
}

INSTANTIATE_TEST_SUITE_P(
    ClientTest, StopWhileBlocked,
    ::testing::Values(BlockedStep{"Handshake", ScriptedPeer::Mode::NoAnswer, false},
                      BlockedStep{"TlsHandshake", ScriptedPeer::Mode::NoAnswer, true},
                      BlockedStep{"Receive", ScriptedPeer::Mode::WebSocket, false}),
    [](const ::testing::TestParamInfo<BlockedStep>& test) { return test.param.name; });

TEST_F(ClientTest, StopReturnsAtOnceDuringTheTcpConnect) {
    // A listener whose backlog is full leaves further connects unanswered.
    sockaddr_in address;
    int listener = bound_loopback_socket(address);
    ASSERT_GE(listener, 0);
    ASSERT_EQ(listen(listener, 0), 0);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        // Non-blocking, because connects beyond the full backlog get no answer and would hold up
        // the test here.
        int filler = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
        fillers.push_back(filler);
    }
    const uint16_t port = ntohs(address.sin_port);
    // Some of the fillers may be waiting for an answer themselves, so the client's attempt is
    // recognized by the count rising above this one.
    const size_t unanswered = syn_sent_to(port);
    start({{"Full", "127.0.0.1", port, false}});
    set_intent(intent_for(room_a));
    ASSERT_TRUE(eventually([&] { return syn_sent_to(port) > unanswered; })); // the client's SYN
    EXPECT_EQ(phase(), RelayPhase::Connecting);
    auto begin = std::chrono::steady_clock::now();
    relay_stop();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
    EXPECT_TRUE(logged_lines().empty());
    // The fillers and the listener stay open until relay_stop has returned; closing them earlier
    // could end the client's connect by itself.
    for (int filler : fillers) close(filler);
    close(listener);
}

// A name server that never answers: the lookup cannot be cancelled, so stop
// leaves it after half a second and keeps the module in memory.
struct HeldLookups {
    static inline std::mutex lock;
    static inline std::condition_variable changed;
    static inline bool held = true;
    static inline int entered = 0;
    // Runs in place of an ordinary lookup delay, on the thread that does the lookup: it reports
    // its arrival through entered and then blocks until release. After a release held stays false,
    // so a later call would pass straight through.
    static void hold(const std::string&) {
        std::unique_lock waiting(lock);
        ++entered;
        changed.notify_all();
        changed.wait(waiting, [] { return !held; });
    }
    static void release() {
        std::lock_guard hold(lock);
        held = false;
        changed.notify_all();
    }
};

TEST_F(ClientTest, StopReturnsAtOnceDuringANameLookup) {
    websocket_set_lookup_hook(HeldLookups::hold);
    start({{"Silent", "relay.example", 443, true}});
    set_intent(intent_for(room_a));
    {
        std::unique_lock waiting(HeldLookups::lock);
        ASSERT_TRUE(
            HeldLookups::changed.wait_for(waiting, 5s, [] { return HeldLookups::entered; }));
    }
    EXPECT_EQ(phase(), RelayPhase::Connecting);
    auto begin = std::chrono::steady_clock::now();
    relay_stop();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
    EXPECT_EQ(logged_lines(), (std::vector<std::string>{"I: relay: a name lookup is still running, "
                                                        "so the module stays in memory"}));
    // Once the lookup ends by itself, its thread is joined.
    HeldLookups::release();
    EXPECT_EQ(websocket_finish_pending(5000), "");
    websocket_set_lookup_hook(nullptr);
}

// What the audio side throws on the connection thread (no memory for a
// decoder, say) stays in the client: one line, the connection ends, no new
// one is tried, and stop still joins both threads.
TEST_F(ClientTest, AFailureOnAThreadOfTheClientLeavesTheRelayOffWithOneLine) {
    ScriptedPeer peer;
    RelayConfig config = recording_config({peer.server()});
    config.push_voice = [](uint32_t, VoicePosition, const uint8_t*, size_t) {
        throw std::runtime_error("no memory for a decoder");
    };
    relay_start(config);
    set_intent(intent_for(room_a));
    ASSERT_TRUE(peer.wait_connections(1));
    ASSERT_TRUE(peer.next());
    peer.send_text(R"({"t":"welcome","id":7})");
    peer.send_binary(relayed_frame(3, 1, 2, 3, "opus"));
    ASSERT_TRUE(eventually([] { return phase() == RelayPhase::Idle; }));
    EXPECT_EQ(count_logged("W: relay: no memory for a decoder; it is off until the module loads "
                           "again"),
              1u);
    EXPECT_TRUE(eventually([] { return audio_record().removed_all == 1; }));
    advance_clock_ms(60'000); // long past every pause between attempts
    EXPECT_TRUE(peer.quiet_for(200ms));
    EXPECT_EQ(peer.connections(), 1u);
    relay_stop();
}

// A record destroyed while its client still runs (a test that returned
// before its stop) stops the client first: the connection ends as at a stop,
// the audio side told, before anything the threads use is freed.
TEST(RelayRecord, DestroyingARunningClientStopsItFirst) {
    ScriptedPeer peer;
    {
        TestModule module;
        relay_start(recording_config({peer.server()}));
        set_intent(intent_for(room_a));
        ASSERT_TRUE(peer.wait_connections(1));
        std::optional<PeerMessage> join = peer.next();
        ASSERT_TRUE(join && join->text);
        EXPECT_EQ(audio_record().removed_all, 0);
    }
    EXPECT_EQ(audio_record().removed_all, 1);
}

// Once in real time, with the system's clock: the 600 ms pause holds.
TEST_F(ClientTest, ThePauseBetweenControlMessagesHoldsInRealTime) {
    // Replaces the test clock that SetUp installed, before the client starts.
    use_system_clock();
    ScriptedPeer peer;
    RelayIntent intent = intent_for(room_a);
    start({peer.server()});
    set_intent(intent);
    std::optional<PeerMessage> first = peer.next();
    ASSERT_TRUE(first);
    intent.name = "First";
    set_intent(intent);
    // Both changes fall within the pause that the first "join" began, so one more "join" is due,
    // carrying the second name.
    std::this_thread::sleep_for(100ms);
    intent.name = "Second";
    set_intent(intent);
    std::optional<PeerMessage> join = peer.next(3000ms);
    ASSERT_TRUE(join);
    EXPECT_EQ(json::parse(join->data)["name"], "Second");
    // Not at the next once-a-second wake-up, but when the pause is over. The
    // times are taken where the messages arrive, so a late first delivery on a
    // busy machine shortens the measured pause; the exact 600 ms is checked
    // with the test clock.
    EXPECT_GE(join->arrived - first->arrived, 500ms);
    // The limit lies below one second, so a "join" that waited for the once-a-second wake-up would
    // fail here.
    EXPECT_LT(join->arrived - first->arrived, 950ms);
    // No further "join" follows: the name "First" was skipped, not delayed.
    EXPECT_TRUE(peer.quiet_for(300ms));
}

} // namespace
