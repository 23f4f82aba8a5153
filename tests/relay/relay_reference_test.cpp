// The relay client against the reference relay server on loopback: several
// real clients in one room (each in a process of its own), room changes on
// one connection, and TLS with a certificate authority made for the test.
#include "relay_test_support.h"

#include "reference_relay.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

// POSIX has the program declare this itself. The spawn below hands it on, so a client process runs
// with the test's own environment.
extern char** environ;

using namespace std::chrono_literals;

namespace {

const std::string room_key = "0123456789abcdef";

// A relay_test_client process with its standard input and output.
struct TestClient {
    pid_t pid = -1;
    int input = -1;
    int output = -1;
    // Bytes read but not yet handed out. One read can bring several lines or only part of one, so
    // the rest waits here for the next call of line().
    std::string pending;

    // Starts the client with its arguments in the order its main reads them and returns without
    // waiting for it. OTHERS is the number of further members it must see before it sends
    // anything.
    TestClient(uint16_t port, const std::string& name, float x, float y, float z, int others,
               int frames) {
        // Close-on-exec, so that a client started later does not hold this
        // one's standard input open: closing it must stop this client at once.
        int to_child[2], from_child[2];
        if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The duplicates on descriptors 0 and 1 do not inherit close-on-exec, so these two survive
        // into the client while the pipe ends themselves do not.
        posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
        posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
        posix_spawn_file_actions_addclose(&actions, to_child[1]);
        posix_spawn_file_actions_addclose(&actions, from_child[0]);
        std::vector<std::string> args = {
            RELAY_TEST_CLIENT,     std::to_string(port), room_key,          name,
            std::to_string(x),     std::to_string(y),    std::to_string(z), std::to_string(others),
            std::to_string(frames)};
        // posix_spawn wants a null-terminated array of mutable pointers. They point into args,
        // which must stay alive and unchanged until the spawn returns.
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid, RELAY_TEST_CLIENT, &actions, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("spawn");
        posix_spawn_file_actions_destroy(&actions);
        // The parent must give up the client's ends. With its own copy of the write end open,
        // reading output would never meet end of file after the client exits.
        close(to_child[0]);
        close(from_child[1]);
        input = to_child[1];
        output = from_child[0];
    }
    // Asks the client to stop by ending its input, allows it five seconds and then kills it.
    // Either way it is waited for, so no zombie stays behind. The output pipe closes last, because
    // a client still printing into a closed pipe would die of SIGPIPE.
    ~TestClient() {
        if (input >= 0) close(input); // tells the client to stop
        int status = 0;
        auto end = std::chrono::steady_clock::now() + 5s;
        // With WNOHANG a result of 0 means the client is still running; its pid, or -1 for an
        // error, ends the loop.
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > end) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        close(output);
    }
    // The next line, or an empty text after the time-out.
    std::string line(std::chrono::milliseconds timeout = 30s) {
        // One deadline covers the whole call, so a line that arrives in pieces does not get a new
        // time-out with each piece.
        auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            size_t newline = pending.find('\n');
            if (newline != std::string::npos) {
                std::string text = pending.substr(0, newline);
                pending.erase(0, newline + 1);
                return text;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            // The cast rounds towards zero, so less than one millisecond left already counts as
            // timed out.
            if (left <= 0ms) return {};
            pollfd ready{output, POLLIN, 0};
            if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) return {};
            char buffer[512];
            ssize_t n = read(output, buffer, sizeof buffer);
            // Zero means the client closed its output. Text without a final newline then stays in
            // pending and is not returned.
            if (n <= 0) return {};
            pending.append(buffer, static_cast<size_t>(n));
        }
    }
};

// One "heard" line of the client's report: how many frames came from a speaker, then the position,
// its validity and the packet of the first of them.
struct Heard {
    size_t count = 0;
    float x = 0, y = 0, z = 0;
    int valid = 0;
    std::string packet;
};

// What one client saw. Both maps are keyed by the relay's member id, so they can be matched with
// the own id that another client reports.
struct ClientReport {
    uint32_t own = 0;
    std::map<uint32_t, std::string> members;
    std::map<uint32_t, Heard> heard;
};

// Blocks until the client has printed its whole report. A first line "ready 1 7 9=P1" gives own id
// 7 and members[9] = "P1"; "heard" lines follow until "done". A time-out or an early exit yields
// an empty line, which also ends the loop, so the report comes out short and the caller's size
// checks fail.
ClientReport read_report(TestClient& client) {
    ClientReport report;
    std::istringstream ready(client.line());
    std::string word;
    int ok = 0;
    ready >> word >> ok >> report.own;
    EXPECT_EQ(word, "ready");
    EXPECT_EQ(ok, 1);
    while (ready >> word) {
        size_t equals = word.find('=');
        report.members[static_cast<uint32_t>(std::stoul(word.substr(0, equals)))] =
            word.substr(equals + 1);
    }
    for (std::string text = client.line(); !text.empty() && text != "done"; text = client.line()) {
        std::istringstream line(text);
        uint32_t speaker = 0;
        Heard heard;
        line >> word >> speaker >> heard.count >> heard.x >> heard.y >> heard.z >> heard.valid >>
            heard.packet;
        report.heard[speaker] = heard;
    }
    return report;
}

// Client i stands at (i, 10 + i, -i), so client 2 is at (2, 12, -2). Whole numbers this small
// survive the way through text and float exactly, which is why the positions can be compared for
// equality.
TEST(ReferenceRelay, ClientsInOneRoomHearEachOtherFromWhereTheyStand) {
    for (int count : {2, 3}) {
        SCOPED_TRACE(count);
        ReferenceRelay server;
        const int frames = 25;
        // Declared after the server, so the clients are stopped before it goes away. All of them
        // must be started before a report is read, since each waits for the others before it
        // prints its first line.
        std::vector<std::unique_ptr<TestClient>> clients;
        for (int i = 0; i < count; ++i)
            clients.push_back(std::make_unique<TestClient>(server.port, "P" + std::to_string(i),
                                                           float(i), float(10 + i), -float(i),
                                                           count - 1, frames));
        // Reading one after another is enough: a client that has finished stays in the room until
        // its input closes, and its output waits in the pipe.
        std::vector<ClientReport> reports;
        for (auto& client : clients) reports.push_back(read_report(*client));

        for (int i = 0; i < count; ++i) {
            const ClientReport& report = reports[static_cast<size_t>(i)];
            EXPECT_NE(report.own, 0u);
            EXPECT_EQ(report.members.size(), static_cast<size_t>(count - 1));
            EXPECT_EQ(report.heard.size(), static_cast<size_t>(count - 1));
            for (int j = 0; j < count; ++j) {
                if (j == i) continue;
                const ClientReport& other = reports[static_cast<size_t>(j)];
                std::string name = "P" + std::to_string(j);
                // A missing id compares as an empty name, which fails the check without at()
                // throwing.
                EXPECT_EQ(report.members.count(other.own) ? report.members.at(other.own) : "",
                          name);
                // An assertion that stops the test here, because at() on the next line would throw
                // for a missing speaker.
                ASSERT_TRUE(report.heard.count(other.own)) << i << " hears " << j;
                const Heard& heard = report.heard.at(other.own);
                // Loopback loses nothing unless a queue overflowed.
                EXPECT_GE(heard.count, static_cast<size_t>(frames) - 5);
                EXPECT_EQ(heard.x, float(j));
                EXPECT_EQ(heard.y, float(10 + j));
                EXPECT_EQ(heard.z, -float(j));
                EXPECT_EQ(heard.valid, 1);
                // Frames are numbered from 0 and the report holds the first one heard, so "P1#0"
                // shows that the start of the speech was not lost.
                EXPECT_EQ(heard.packet, name + "#0");
            }
        }
    }
}

struct InProcessTest : ::testing::Test {
    void SetUp() override { capture_log(); }
    // Stops the client while its module still exists, as members are destroyed only after
    // TearDown. Clearing the variable keeps one test's authority out of the next.
    void TearDown() override {
        relay_stop();
        unsetenv("SSL_CERT_FILE");
    }
    TestModule module; // a fresh relay client for each test
    static std::optional<uint32_t> own_id() {
        return relay_state([](RelayState& r) { return r.connection.own_id; });
    }
};

TEST_F(InProcessTest, LeavesAndJoinsAgainOnTheSameConnection) {
    ReferenceRelay server;
    relay_start(recording_config({{"Local", "127.0.0.1", server.port, false}}));
    set_intent(intent_for(room_key));
    ASSERT_TRUE(eventually([] { return relay_status() == RelayStatus::InRoom; }));
    std::optional<uint32_t> first_id = own_id();

    // An empty room means leaving while the connection stays up. Waiting for "between maps" makes
    // sure the leave has gone through before the next room is asked for; otherwise the test might
    // see only a change of rooms.
    set_intent(intent_for(""));
    ASSERT_TRUE(eventually([] { return relay_status_text() == "between maps on Local"; }));
    set_intent(intent_for("fedcba9876543210"));
    ASSERT_TRUE(eventually([] { return relay_status_text() == "in this map's room on Local"; }));
    EXPECT_EQ(own_id(), first_id); // a new connection would have a new id
    EXPECT_TRUE(logged_lines().empty());
}

TEST_F(InProcessTest, TlsWithTheTestAuthority) {
    TestCertificates certificates = make_test_certificates();
    ReferenceRelay server(certificates.cert_file, certificates.key_file);
    // Set before the client starts, so that the test's authority is already in place when the
    // client connects. The host is "localhost" because the certificate names it.
    setenv("SSL_CERT_FILE", certificates.ca_file.c_str(), 1);
    relay_start(recording_config({{"Secure", "localhost", server.port, true}}));
    set_intent(intent_for(room_key));
    ASSERT_TRUE(eventually([] { return relay_status() == RelayStatus::InRoom; }));
    EXPECT_EQ(relay_status_text(), "in this map's room on Secure");
}

TEST_F(InProcessTest, TlsRefusesACertificateForAnotherName) {
    TestCertificates certificates = make_test_certificates();
    // This certificate comes from the same authority but names only relay.elsewhere.test, so the
    // check of the host name is the only thing that can refuse it.
    ReferenceRelay server(certificates.folder + "/elsewhere.pem",
                          certificates.folder + "/elsewhere.key");
    setenv("SSL_CERT_FILE", certificates.ca_file.c_str(), 1);
    relay_start(recording_config({{"Secure", "localhost", server.port, true}}));
    set_intent(intent_for(room_key));
    ASSERT_TRUE(eventually([] { return relay_status() == RelayStatus::Retrying; }));
    std::vector<std::string> lines = logged_lines();
    // Asserted before the indexing below. The general error comes first and the transport's own
    // reason second.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "I: relay: could not reach the relay, error 12175; trying again");
    EXPECT_EQ(lines[1],
              "I: relay: the transport said: certificate verify failed: hostname mismatch");
}

TEST_F(InProcessTest, TlsRefusesAnUnknownAuthority) {
    TestCertificates certificates = make_test_certificates();
    ReferenceRelay server(certificates.cert_file, certificates.key_file);
    // SSL_CERT_FILE is left unset here. The certificate does name localhost, so it can be refused
    // only because its authority is unknown.
    relay_start(recording_config({{"Secure", "localhost", server.port, true}}));
    set_intent(intent_for(room_key));
    ASSERT_TRUE(eventually([] { return relay_status() == RelayStatus::Retrying; }));
    EXPECT_EQ(relay_status_text(), "could not reach the relay, error 12175; trying again");
}

} // namespace
