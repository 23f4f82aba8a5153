// The relay's protocol as a client sees it, against one relay program and
// against a cluster of three joined through NATS with the clients spread
// over them; then what only a cluster has: one list everywhere, frames
// heard once on every process, a process killed mid-voice, a NATS restart,
// the drain of a stopping process.
#include "cluster_fixture.h"
#include "ws_test_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

using nlohmann::json;
using namespace relay_test;
using std::chrono::milliseconds;

namespace {

constexpr const char* room_a = "00000000000000aa";
constexpr const char* room_b = "00000000000000bb";

std::vector<uint32_t> ids_in(const json& list) {
    std::vector<uint32_t> ids;
    for (const auto& m : list["members"]) ids.push_back(m["id"].get<uint32_t>());
    return ids;
}

// Reads lists until one holds exactly these members in this order; false at
// the time-out. Other messages are skipped (frames too).
// The list's text goes to `text`.
bool wait_members(TestClient& c, const std::vector<uint32_t>& ids, Ms timeout = Ms(5000),
                  std::string* text = nullptr) {
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        auto left = std::chrono::duration_cast<Ms>(deadline - Clock::now());
        auto list = c.read_kind("room", left);
        if (!list) return false;
        if (ids_in(*list) == ids) {
            if (text) *text = list->dump();
            return true;
        }
    }
    return false;
}

void join(TestClient& c, const std::string& room, const std::string& name,
          const std::string& account = "", bool echo = false) {
    json message = join_message(room, name, echo);
    message["account"] = account;
    ASSERT_TRUE(c.send_json(message));
}

// The last list the client was sent, once nothing came for `quiet`.
std::string settled_list(TestClient& c, Ms quiet = Ms(400)) {
    std::string last;
    while (auto m = c.read(quiet))
        if (m->text && json::parse(m->data, nullptr, false).value("t", "") == "room")
            last = m->data;
    return last;
}

// Voice frames read until nothing came for `quiet`.
std::vector<std::string> frames_until_quiet(TestClient& c, Ms quiet = Ms(300)) {
    std::vector<std::string> frames;
    while (auto m = c.read(quiet))
        if (!m->text) frames.push_back(m->data);
    return frames;
}

std::string numbered(uint32_t n) {
    std::string packet(20, 'p');
    std::memcpy(packet.data(), &n, 4);
    return voice_frame(1, 2, 3, packet);
}

uint32_t number_of(const std::string& relayed) {
    uint32_t n = 0;
    if (relayed.size() >= 20) std::memcpy(&n, relayed.data() + 16, 4);
    return n;
}

// The same cases for one relay and for three joined through NATS; client i
// goes to process i % 3.
class Conformance : public ::testing::TestWithParam<size_t> {};

#define START(deployment)                                                                          \
    if ((deployment).relays.size() > 1 && std::string(NATS_SERVER).empty())                        \
        GTEST_SKIP() << "no nats-server on this machine (scripts/setup.sh installs it)";           \
    ASSERT_TRUE((deployment).ready()) << (deployment).logs()

TEST_P(Conformance, UpgradesOnVoiceOnlyAndGivesUniqueIds) {
    Deployment d(GetParam());
    START(d);
    for (size_t p = 0; p < d.relays.size(); p++) {
        EXPECT_EQ(http_status(d.port_for(p), "/other", true), 404);
        EXPECT_EQ(http_status(d.port_for(p), "/voice", false), 426);
        EXPECT_EQ(http_status(d.port_for(p), "/voice?x=1", true), 101);
    }
    std::vector<std::unique_ptr<TestClient>> clients;
    std::set<uint32_t> ids;
    for (size_t i = 0; i < 30; i++) {
        clients.push_back(std::make_unique<TestClient>());
        ASSERT_TRUE(clients.back()->connect(d.port_for(i))) << clients.back()->error();
        uint32_t id = clients.back()->read_welcome();
        EXPECT_NE(id, 0u);
        EXPECT_TRUE(ids.insert(id).second) << id;
    }
}

TEST_P(Conformance, RoomsListsAndForwarding) {
    Deployment d(GetParam());
    START(d);
    TestClient a1, a2, b1;
    ASSERT_TRUE(a1.connect(d.port_for(0)));
    ASSERT_TRUE(a2.connect(d.port_for(1)));
    ASSERT_TRUE(b1.connect(d.port_for(2)));
    uint32_t ida1 = a1.read_welcome(), ida2 = a2.read_welcome(), idb1 = b1.read_welcome();
    join(a1, room_a, "a1");
    ASSERT_TRUE(wait_members(a1, {ida1}));
    join(a2, room_a, "a2");
    ASSERT_TRUE(wait_members(a2, {ida1, ida2})) << d.logs();
    join(b1, room_b, "b1");
    ASSERT_TRUE(wait_members(b1, {idb1}));
    ASSERT_TRUE(wait_members(a1, {ida1, ida2}));

    std::string frame = voice_frame(1, 2, 3, "opus-bytes");
    ASSERT_TRUE(a1.send_binary(frame));
    auto got = a2.read_binary();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(sender_of(*got), ida1);
    EXPECT_EQ(got->substr(4), frame);
    EXPECT_FALSE(b1.read_binary(Ms(300)).has_value()); // another room
    EXPECT_FALSE(a1.read_binary(Ms(100)).has_value()); // no echo asked

    // Moving in, leaving and a dropped connection all show in the lists.
    join(b1, room_a, "b1");
    EXPECT_TRUE(wait_members(a1, {ida1, ida2, idb1}));
    ASSERT_TRUE(b1.send_json({{"t", "leave"}}));
    EXPECT_TRUE(wait_members(a1, {ida1, ida2}));
    EXPECT_TRUE(wait_members(a2, {ida1, ida2}));
    a2.close_socket();
    EXPECT_TRUE(wait_members(a1, {ida1}));
    // Frames from a client in no room go nowhere.
    ASSERT_TRUE(b1.send_binary(frame));
    EXPECT_FALSE(a1.read_binary(Ms(300)).has_value());
}

TEST_P(Conformance, FramesOfEverySizeArriveWholeAndInOrder) {
    Deployment d(GetParam());
    START(d);
    TestClient a, b;
    ASSERT_TRUE(a.connect(d.port_for(0)));
    ASSERT_TRUE(b.connect(d.port_for(1)));
    uint32_t ida = a.read_welcome(), idb = b.read_welcome();
    // One after the other: joins at once on two processes are listed in the
    // order the processes took them.
    join(a, room_a, "a");
    ASSERT_TRUE(wait_members(a, {ida}));
    join(b, room_a, "b");
    ASSERT_TRUE(wait_members(a, {ida, idb}));
    ASSERT_TRUE(wait_members(b, {ida, idb}));
    std::vector<std::string> sent;
    for (size_t n : {1, 60, 109, 110, 111, 112, 113, 500, 1275}) {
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

TEST_P(Conformance, EchoReturnsOwnFramesOnly) {
    Deployment d(GetParam());
    START(d);
    TestClient a, b;
    ASSERT_TRUE(a.connect(d.port_for(0)));
    ASSERT_TRUE(b.connect(d.port_for(1)));
    uint32_t ida = a.read_welcome(), idb = b.read_welcome();
    join(a, room_a, "a", "", true);
    ASSERT_TRUE(wait_members(a, {ida}));
    join(b, room_a, "b");
    ASSERT_TRUE(wait_members(a, {ida, idb}));
    ASSERT_TRUE(wait_members(b, {ida, idb}));
    ASSERT_TRUE(a.send_binary(voice_frame(0, 0, 0, "x")));
    auto own = a.read_binary();
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(sender_of(*own), ida);
    EXPECT_EQ(own->size(), 17u);
    auto at_b = b.read_binary();
    ASSERT_TRUE(at_b.has_value());
    EXPECT_EQ(sender_of(*at_b), ida);
    ASSERT_TRUE(b.send_binary(voice_frame(0, 0, 0, "y")));
    auto from_b = a.read_binary();
    ASSERT_TRUE(from_b.has_value());
    EXPECT_EQ(sender_of(*from_b), idb);
    EXPECT_FALSE(b.read_binary(Ms(200)).has_value());
}

// A bad join and a join into a full room are refused with a reason, and
// the full room's members see no change; in a cluster the joiner is on a
// process that has no member of the room yet.
TEST_P(Conformance, RefusesABadJoinAndAFullRoom) {
    Deployment d(GetParam(), {"--room-size", "2"});
    START(d);
    TestClient a, b, c;
    ASSERT_TRUE(a.connect(d.port_for(0)));
    ASSERT_TRUE(b.connect(d.port_for(1)));
    ASSERT_TRUE(c.connect(d.port_for(2)));
    uint32_t ida = a.read_welcome(), idb = b.read_welcome();
    c.read_welcome();
    ASSERT_TRUE(c.send_json(join_message("0123456789ABCDEF")));
    auto error = c.read_kind("error");
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ((*error)["reason"], "\"room\" must be 16 lower-case hexadecimal digits");
    join(a, room_a, "a");
    ASSERT_TRUE(wait_members(a, {ida}));
    join(b, room_a, "b");
    ASSERT_TRUE(wait_members(a, {ida, idb}));
    ASSERT_TRUE(wait_members(b, {ida, idb}));
    join(c, room_a, "c");
    // The refusal comes, and before it no list: c was never in the room.
    bool listed = false;
    std::optional<json> refusal;
    while (auto m = c.read(Ms(3000))) {
        json j = json::parse(m->data, nullptr, false);
        if (j.value("t", "") == "room") listed = true;
        if (j.value("t", "") == "error") {
            refusal = j;
            break;
        }
    }
    ASSERT_TRUE(refusal.has_value());
    EXPECT_EQ((*refusal)["reason"], "the room is full");
    EXPECT_FALSE(listed);
    EXPECT_EQ(settled_list(a), "");
    EXPECT_FALSE(c.ended());
}

TEST_P(Conformance, KeepAliveReachesRoomMembers) {
    Deployment d(GetParam(), {"--keepalive", "0.3"});
    START(d);
    TestClient a, b;
    ASSERT_TRUE(a.connect(d.port_for(0)));
    ASSERT_TRUE(b.connect(d.port_for(1)));
    a.read_welcome();
    b.read_welcome();
    join(a, room_a, "a");
    join(b, room_a, "b");
    EXPECT_TRUE(a.read_kind("ping", Ms(2000)).has_value());
    EXPECT_TRUE(b.read_kind("ping", Ms(2000)).has_value());
}

// One account on two connections in one room: listed twice, whether the
// connections are on one process or on two.
TEST_P(Conformance, OneAccountTwiceInARoom) {
    Deployment d(GetParam());
    START(d);
    const std::string account = "0123456789abcdef0123456789abcdef";
    TestClient a, b;
    ASSERT_TRUE(a.connect(d.port_for(0)));
    ASSERT_TRUE(b.connect(d.port_for(1)));
    uint32_t ida = a.read_welcome(), idb = b.read_welcome();
    join(a, room_a, "Ann", account);
    ASSERT_TRUE(wait_members(a, {ida}));
    join(b, room_a, "Ann", account);
    std::string at_a, at_b;
    ASSERT_TRUE(wait_members(a, {ida, idb}, Ms(5000), &at_a));
    ASSERT_TRUE(wait_members(b, {ida, idb}, Ms(5000), &at_b));
    EXPECT_EQ(at_a, at_b);
    std::string why;
    EXPECT_TRUE(d.stop_cleanly(why)) << why;
}

INSTANTIATE_TEST_SUITE_P(Relays, Conformance, ::testing::Values(1, 3),
                         [](const ::testing::TestParamInfo<size_t>& p) {
                             return p.param == 1 ? std::string("One") : std::string("Three");
                         });

// Nine members, three on each process, joining one after the other: every
// one of them ends with the same list, in the order of their joins; a leave
// and a closed connection show in every list alike.
TEST(Cluster, OneListEverywhereInTheOrderOfTheJoins) {
    Deployment d(3);
    START(d);
    std::vector<std::unique_ptr<TestClient>> clients;
    std::vector<uint32_t> ids;
    std::string last_text; // the last joiner's list, with everyone
    for (size_t i = 0; i < 9; i++) {
        clients.push_back(std::make_unique<TestClient>());
        ASSERT_TRUE(clients[i]->connect(d.port_for(i)));
        ids.push_back(clients[i]->read_welcome());
        join(*clients[i], room_a, "m" + std::to_string(i));
        ASSERT_TRUE(wait_members(*clients[i],
                                 std::vector<uint32_t>(ids.begin(), ids.begin() + i + 1), Ms(5000),
                                 &last_text))
            << d.logs();
    }
    std::set<uint32_t> distinct(ids.begin(), ids.end());
    EXPECT_EQ(distinct.size(), 9u);
    std::set<uint32_t> nodes;
    for (uint32_t id : ids) nodes.insert(id >> 22);
    EXPECT_EQ(nodes.size(), 3u); // one node number per process
    for (size_t i = 0; i + 1 < clients.size(); i++) {
        std::string text;
        ASSERT_TRUE(wait_members(*clients[i], ids, Ms(5000), &text)) << d.logs();
        EXPECT_EQ(text, last_text); // the same bytes on every process
    }

    ASSERT_TRUE(clients[4]->send_json({{"t", "leave"}}));
    clients[8]->close_socket();
    std::vector<uint32_t> left = ids;
    left.erase(left.begin() + 8);
    left.erase(left.begin() + 4);
    for (size_t i : {0, 1, 2, 3, 5, 6, 7}) {
        ASSERT_TRUE(wait_members(*clients[i], left)) << i;
        // Nothing changes after the list that showed it.
        std::string list = settled_list(*clients[i]);
        if (!list.empty()) {
            EXPECT_EQ(ids_in(json::parse(list)), left);
        }
    }
    std::string why;
    EXPECT_TRUE(d.stop_cleanly(why)) << why;
}

// A talker on process 1: each of the listeners on processes 2 and 3 gets
// each of its frames once, in order, and the talker's own process's other
// member too.
TEST(Cluster, AFrameIsHeardOnEveryOtherProcessOnce) {
    Deployment d(3);
    START(d);
    TestClient talker, near, l2a, l2b, l3;
    TestClient* all[] = {&talker, &l2a, &l3, &near, &l2b}; // processes 0, 1, 2, 0, 1
    std::vector<uint32_t> ids;
    for (size_t i = 0; i < 5; i++) {
        ASSERT_TRUE(all[i]->connect(d.port_for(i)));
        ids.push_back(all[i]->read_welcome());
        join(*all[i], room_a, "m" + std::to_string(i));
        ASSERT_TRUE(wait_members(*all[i], std::vector<uint32_t>(ids.begin(), ids.begin() + i + 1)));
    }
    for (TestClient* c : all) settled_list(*c, Ms(200));
    constexpr uint32_t frame_count = 50;
    for (uint32_t n = 0; n < frame_count; n++) {
        ASSERT_TRUE(talker.send_binary(numbered(n)));
        std::this_thread::sleep_for(Ms(2));
    }
    for (TestClient* c : {&near, &l2a, &l2b, &l3}) {
        std::vector<std::string> frames = frames_until_quiet(*c);
        ASSERT_EQ(frames.size(), frame_count);
        for (uint32_t n = 0; n < frame_count; n++) {
            EXPECT_EQ(sender_of(frames[n]), ids[0]);
            EXPECT_EQ(number_of(frames[n]), n);
        }
    }
    EXPECT_TRUE(frames_until_quiet(talker, Ms(100)).empty());
}

// Two members talk back and forth on processes 1 and 2 while process 3,
// with a third member, is killed: their voice goes on, and within a few
// heartbeats their lists drop the lost member. It comes back through
// another process after the module's pause (1 to 1.5 s) and is heard
// again; the survivors' memory stays where it was.
TEST(Cluster, AProcessKilledMidVoice) {
    Deployment d(3);
    START(d);
    TestClient a, b, c;
    ASSERT_TRUE(a.connect(d.port_for(0)));
    ASSERT_TRUE(b.connect(d.port_for(1)));
    ASSERT_TRUE(c.connect(d.port_for(2)));
    uint32_t ida = a.read_welcome(), idb = b.read_welcome(), idc = c.read_welcome();
    join(a, room_a, "a");
    ASSERT_TRUE(wait_members(a, {ida}));
    join(b, room_a, "b");
    ASSERT_TRUE(wait_members(b, {ida, idb}));
    join(c, room_a, "c");
    ASSERT_TRUE(wait_members(a, {ida, idb, idc}));
    ASSERT_TRUE(wait_members(b, {ida, idb, idc}));
    long rss_before[2] = {d.relays[0]->child->rss_kib(), d.relays[1]->child->rss_kib()};

    // 3 s of voice both ways at 50 frames a second, process 3 killed after 0.5 s.
    uint32_t sent = 0, heard_at_a = 0, heard_at_b = 0;
    auto killed_at = Clock::now() + Ms(500);
    bool killed = false;
    std::optional<Clock::time_point> dropped_at;
    auto read_all = [&](TestClient& reader, uint32_t& heard) {
        while (auto m = reader.read(Ms(1))) {
            if (!m->text) {
                heard++;
                continue;
            }
            json j = json::parse(m->data, nullptr, false);
            if (&reader == &a && j.value("t", "") == "room" &&
                ids_in(j) == std::vector<uint32_t>{ida, idb} && !dropped_at)
                dropped_at = Clock::now();
        }
    };
    auto next = Clock::now();
    auto end = next + Ms(3000);
    while (Clock::now() < end) {
        if (!killed && Clock::now() >= killed_at) {
            d.relays[2]->child->stop(SIGKILL, Ms(2000));
            killed = true;
        }
        ASSERT_TRUE(a.send_binary(numbered(sent)));
        ASSERT_TRUE(b.send_binary(numbered(sent)));
        sent++;
        read_all(a, heard_at_a);
        read_all(b, heard_at_b);
        next += Ms(20);
        std::this_thread::sleep_until(next);
    }
    read_all(a, heard_at_a);
    read_all(b, heard_at_b);
    ASSERT_TRUE(killed);
    ASSERT_TRUE(dropped_at.has_value()) << d.logs();
    // Heartbeats of 0.3 s: gone after three missed (0.9 s), looked at every
    // 0.1 s, and the room's list paced at 0.5 s.
    EXPECT_LT(*dropped_at - killed_at, Ms(2500));
    // Nothing of the two survivors' voice was lost to the death of the third.
    EXPECT_GE(heard_at_a + 5, sent);
    EXPECT_GE(heard_at_b + 5, sent);

    // The lost client's pause, then it reconnects to process 1 and rejoins.
    std::this_thread::sleep_for(Ms(1000));
    TestClient back;
    ASSERT_TRUE(back.connect(d.port_for(0)));
    uint32_t idback = back.read_welcome();
    join(back, room_a, "c");
    ASSERT_TRUE(wait_members(back, {ida, idb, idback}));
    ASSERT_TRUE(wait_members(b, {ida, idb, idback}));
    ASSERT_TRUE(b.send_binary(numbered(9999)));
    auto got = back.read_binary();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(sender_of(*got), idb);
    for (int i = 0; i < 2; i++)
        EXPECT_LT(d.relays[i]->child->rss_kib(), rss_before[i] + 16 * 1024) << "process " << i;
    std::string why;
    EXPECT_TRUE(d.stop_cleanly(why)) << why;
}

// NATS goes away: the members on one process still hear each other, and the
// other process's members leave the lists; NATS comes back on its port: the
// relays reconnect, the rooms are whole again and voice crosses again.
TEST(Cluster, RoomsRecoverFromANatsRestart) {
    Deployment d(2);
    START(d);
    TestClient a, a2, b;
    ASSERT_TRUE(a.connect(d.port_for(0)));
    ASSERT_TRUE(a2.connect(d.port_for(2)));
    ASSERT_TRUE(b.connect(d.port_for(1)));
    uint32_t ida = a.read_welcome(), ida2 = a2.read_welcome(), idb = b.read_welcome();
    join(a, room_a, "a");
    ASSERT_TRUE(wait_members(a, {ida}));
    join(a2, room_a, "a2");
    ASSERT_TRUE(wait_members(a, {ida, ida2}));
    join(b, room_a, "b");
    ASSERT_TRUE(wait_members(a, {ida, ida2, idb}));

    d.nats->stop();
    ASSERT_TRUE(d.relays[0]->child->wait_for("relay: lost NATS", Ms(3000))) << d.logs();
    EXPECT_TRUE(wait_members(a, {ida, ida2}));
    ASSERT_TRUE(a.send_binary(numbered(1)));
    auto local = a2.read_binary();
    ASSERT_TRUE(local.has_value());
    EXPECT_EQ(sender_of(*local), ida);

    ASSERT_TRUE(d.nats->start());
    EXPECT_TRUE(wait_members(a, {ida, ida2, idb}, Ms(8000))) << d.logs();
    EXPECT_TRUE(wait_members(b, {ida, ida2, idb}, Ms(3000)));
    ASSERT_TRUE(a.send_binary(numbered(2)));
    auto crossed = b.read_binary(Ms(3000));
    ASSERT_TRUE(crossed.has_value());
    EXPECT_EQ(sender_of(*crossed), ida);
    EXPECT_TRUE(d.relays[0]->child->output().find("relay: NATS at nats://127.0.0.1:") !=
                std::string::npos);
    std::string why;
    EXPECT_TRUE(d.stop_cleanly(why)) << why;
}

// SIGTERM with --drain 1: the clients are asked to go (close code 1001) a
// few at a time over about a second, and the other process's lists drop
// them as they go.
TEST(Cluster, SigtermDrainsTheClientsOverTheDrainTime) {
    Deployment d(2, {"--drain", "1"});
    START(d);
    constexpr size_t client_count = 8;
    std::vector<std::unique_ptr<TestClient>> clients;
    for (size_t i = 0; i < client_count; i++) {
        clients.push_back(std::make_unique<TestClient>());
        ASSERT_TRUE(clients[i]->connect(d.port_for(0)));
        clients[i]->read_welcome();
    }
    TestClient other;
    ASSERT_TRUE(other.connect(d.port_for(1)));
    uint32_t id_other = other.read_welcome();
    join(other, room_a, "other");
    ASSERT_TRUE(wait_members(other, {id_other}));
    for (size_t i = 0; i < client_count; i++) join(*clients[i], room_a, "c" + std::to_string(i));
    bool all_listed = false;
    while (auto list = other.read_kind("room", Ms(5000)))
        if ((all_listed = (*list)["members"].size() == client_count + 1)) break;
    ASSERT_TRUE(all_listed) << d.logs();

    auto start = Clock::now();
    d.relays[0]->child->signal(SIGTERM);
    std::vector<Clock::duration> closed(client_count, Clock::duration::max());
    while (Clock::now() - start < Ms(4000)) {
        bool all = true;
        for (size_t i = 0; i < client_count; i++) {
            if (closed[i] != Clock::duration::max()) continue;
            clients[i]->read(Ms(2));
            if (clients[i]->ended())
                closed[i] = Clock::now() - start;
            else
                all = false;
        }
        if (all) break;
    }
    auto [first, last] = std::minmax_element(closed.begin(), closed.end());
    ASSERT_NE(*last, Clock::duration::max()) << d.logs();
    EXPECT_GE(*last - *first, Ms(500));
    EXPECT_LT(*last, Ms(2500));
    for (auto& c : clients) EXPECT_EQ(c->close_code(), 1001);
    EXPECT_EQ(d.relays[0]->child->wait_exit(Ms(5000)), 0) << d.logs();
    EXPECT_TRUE(wait_members(other, {id_other}, Ms(3000)));
    EXPECT_NE(d.relays[0]->child->output().find(
                  "relay: stopping (SIGTERM); closing 8 connections over 1 s"),
              std::string::npos)
        << d.logs();
}

} // namespace
