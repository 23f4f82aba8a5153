// The relay client in the Windows build, on WinHTTP under Wine, against the
// reference relay (the Linux program) on loopback. tests/windows/relay.sh
// starts the relays and a Linux peer and names their ports in the
// environment:
//   MURMELO_TEST_RELAY_PORT      plain relay
//   MURMELO_TEST_PEER            the name of the Linux peer waiting in room 0123456789abcdef
//   MURMELO_TEST_TLS_PORT        TLS relay whose certificate the test authority signed
//   MURMELO_TEST_UNKNOWN_PORT    TLS relay whose certificate an unknown authority signed
//   MURMELO_TEST_TLS11_PORT      a server of TLS 1.1 and older, the test authority's certificate
//   MURMELO_TEST_CA              the test authority's certificate (DER)
#include "base/log.h"
#include "relay/relay_internal.h"
#include "test_module.h"

#include <gtest/gtest.h>

#include <winsock2.h>
// After winsock2.h, which they need.
#include <wincrypt.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

std::mutex record_lock;
std::vector<std::string> log_lines;                   // guarded by record_lock
std::vector<std::pair<uint32_t, std::string>> voices; // guarded by record_lock

void record_log(int32_t level, const char*, const char* text) {
    std::lock_guard hold(record_lock);
    log_lines.push_back(std::string(level == LogWarning ? "W: " : "I: ") + text);
}

void record_voice(uint32_t speaker, VoicePosition, const uint8_t* packet, size_t length) {
    std::lock_guard hold(record_lock);
    voices.emplace_back(speaker, std::string(reinterpret_cast<const char*>(packet), length));
}
void keep_speakers(const std::vector<uint32_t>&) {}
void remove_all_speakers() {}

int env_port(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::atoi(value) : 0;
}

template <class Cond>
bool eventually(Cond cond, std::chrono::milliseconds timeout = 10s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return cond();
}

RelayPhase phase() {
    RelayClient& relay = relay_client();
    std::lock_guard hold(relay.relay_lock);
    return relay.state.phase;
}

bool logged(const std::string& line) {
    std::lock_guard hold(record_lock);
    for (const std::string& entry : log_lines)
        if (entry == line) return true;
    return false;
}

RelayIntent intent(const std::string& room) {
    RelayIntent wanted;
    wanted.room = room;
    wanted.name = "Wine Tester";
    return wanted;
}

// A loopback listener: accepts (or not) and never answers.
struct SilentListener {
    explicit SilentListener(int backlog = 4) {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
        socket_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        int length = sizeof address;
        getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        listen(socket_, backlog);
    }
    ~SilentListener() {
        for (SOCKET s : held) closesocket(s);
        closesocket(socket_);
        WSACleanup();
    }
    // Fills the backlog from here, so that a further connect waits unanswered.
    void fill_backlog() {
        for (int i = 0; i < 2; ++i) {
            SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
            u_long nonblocking = 1;
            ioctlsocket(s, FIONBIO, &nonblocking);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(port);
            connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
            held.push_back(s);
        }
        std::this_thread::sleep_for(200ms);
    }
    SOCKET socket_ = INVALID_SOCKET;
    uint16_t port = 0;
    std::vector<SOCKET> held;
};

// The test authority goes into the machine's root store of this Wine
// prefix before any connection: the certificate check reads the store once
// per process.
bool trusted_authority = false;

struct TrustTheTestAuthority : ::testing::Environment {
    void SetUp() override {
        const char* ca = std::getenv("MURMELO_TEST_CA");
        if (!ca) return;
        std::ifstream file(ca, std::ios::binary);
        std::vector<BYTE> der((std::istreambuf_iterator<char>(file)),
                              std::istreambuf_iterator<char>());
        HCERTSTORE root =
            CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
        if (!root || der.empty()) return;
        trusted_authority = CertAddEncodedCertificateToStore(
            root, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
            CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
        CertCloseStore(root, 0);
    }
};
const auto* trust = ::testing::AddGlobalTestEnvironment(new TrustTheTestAuthority);

class WindowsRelay : public ::testing::Test {
protected:
    void SetUp() override {
        module->host_log = record_log;
        std::lock_guard hold(record_lock);
        log_lines.clear();
        voices.clear();
    }
    void TearDown() override { relay_stop(); }
    TestModule module; // a fresh relay client for each test, with the test's log
    void start(const std::vector<RelayServer>& servers) {
        RelayConfig config;
        config.servers = servers;
        config.push_voice = record_voice;
        config.keep_speakers = keep_speakers;
        config.remove_all_speakers = remove_all_speakers;
        relay_start(config);
    }
    // relay_stop's own time, in milliseconds.
    static double timed_stop() {
        auto begin = std::chrono::steady_clock::now();
        relay_stop();
        double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin)
                .count();
        std::printf("[ relay    ] relay_stop took %.0f ms\n", ms);
        return ms;
    }
};

TEST_F(WindowsRelay, JoinsListsTheMembersAndCarriesVoiceBothWays) {
    const int port = env_port("MURMELO_TEST_RELAY_PORT");
    const char* peer = std::getenv("MURMELO_TEST_PEER");
    if (!port || !peer) GTEST_SKIP() << "run through tests/windows/relay.sh";
    start({{"Local", "127.0.0.1", static_cast<uint16_t>(port), false}});
    RelayIntent wanted = intent("0123456789abcdef");
    wanted.position[0] = 1.5f, wanted.position[1] = 2.0f, wanted.position[2] = -3.0f;
    set_intent(wanted);
    ASSERT_TRUE(eventually([&] {
        for (const RoomMember& member : members())
            if (member.name == peer) return true;
        return false;
    })) << relay_status_text();
    EXPECT_EQ(relay_status(), RelayStatus::InRoom);
    EXPECT_EQ(relay_status_text(), "in this map's room on Local");
    const uint32_t peer_id = members().front().id;

    for (int i = 0; i < 20; ++i) {
        std::string packet = "wine#" + std::to_string(i);
        relay_queue_voice(reinterpret_cast<const uint8_t*>(packet.data()), packet.size());
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(eventually([&] {
        std::lock_guard hold(record_lock);
        return voices.size() >= 20;
    })) << "frames heard from the peer";
    std::lock_guard hold(record_lock);
    for (const auto& [speaker, packet] : voices) {
        EXPECT_EQ(speaker, peer_id);
        EXPECT_EQ(packet.rfind(std::string(peer) + "#", 0), 0u) << packet;
    }
}

// The Linux build reads the same for each (relay_client_test.cpp).
TEST_F(WindowsRelay, ARefusedPortAndAnUnknownNameShowWinHttpsErrorAndTryAgain) {
    uint16_t closed_port;
    { closed_port = SilentListener().port; } // bound, then closed again: nothing listens
    struct Case {
        const char* host;
        uint16_t port;
        const char* reason;
    };
    const Case cases[] = {{"127.0.0.1", closed_port, "could not reach the relay, error 12029"},
                          {"name.invalid", 80, "could not reach the relay, error 12007"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        start({{"Nowhere", c.host, c.port, false}});
        set_intent(intent("00000000000000aa"));
        ASSERT_TRUE(eventually([] { return phase() == RelayPhase::RetryWait; }));
        EXPECT_EQ(relay_status_text(), std::string(c.reason) + "; trying again");
        EXPECT_TRUE(logged(std::string("I: relay: ") + c.reason + "; trying again"));
        relay_stop();
    }
}

TEST_F(WindowsRelay, StopDuringTheUpgradeRequestReturnsWithinOneSecond) {
    SilentListener silent; // takes the connection and never answers the request
    start({{"Silent", "127.0.0.1", silent.port, false}});
    set_intent(intent("00000000000000aa"));
    ASSERT_TRUE(eventually([] { return phase() == RelayPhase::Connecting; }));
    std::this_thread::sleep_for(300ms); // well into the wait for the answer
    EXPECT_LT(timed_stop(), 1000.0);
    EXPECT_FALSE(logged("I: relay: stopped; trying again"));
    // Nothing is left that would keep the module loaded.
    std::lock_guard hold(record_lock);
    EXPECT_TRUE(log_lines.empty()) << log_lines.front();
}

TEST_F(WindowsRelay, StopWhileTheTcpConnectIsUnansweredReturnsWithinOneSecond) {
    SilentListener full(0);
    full.fill_backlog(); // the client's SYN is dropped, its connect waits
    start({{"Full", "127.0.0.1", full.port, false}});
    set_intent(intent("00000000000000aa"));
    ASSERT_TRUE(eventually([] { return phase() == RelayPhase::Connecting; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_LT(timed_stop(), 1000.0);
    std::lock_guard hold(record_lock);
    EXPECT_TRUE(log_lines.empty()) << log_lines.front();
}

TEST_F(WindowsRelay, StopDuringReceiveReturnsWithinOneSecond) {
    const int port = env_port("MURMELO_TEST_RELAY_PORT");
    if (!port) GTEST_SKIP() << "run through tests/windows/relay.sh";
    start({{"Local", "127.0.0.1", static_cast<uint16_t>(port), false}});
    set_intent(intent("fedcba9876543210"));
    ASSERT_TRUE(eventually([] { return relay_status() == RelayStatus::InRoom; }));
    std::this_thread::sleep_for(300ms); // the receive waits: nobody else is in the room
    EXPECT_LT(timed_stop(), 1000.0);
}

TEST_F(WindowsRelay, AnUnknownAuthorityIsRefused) {
    const int port = env_port("MURMELO_TEST_UNKNOWN_PORT");
    if (!port) GTEST_SKIP() << "run through tests/windows/relay.sh";
    start({{"Unknown", "localhost", static_cast<uint16_t>(port), true}});
    set_intent(intent("00000000000000aa"));
    ASSERT_TRUE(eventually([] { return phase() == RelayPhase::RetryWait; }));
    // The certificate did not pass WinHTTP's check (Wine 8 says
    // ERROR_WINHTTP_SECURE_CHANNEL_ERROR, Windows ERROR_WINHTTP_SECURE_FAILURE:
    // one kind, shown as the latter).
    EXPECT_EQ(relay_status_text(), "could not reach the relay, error 12175; trying again");
}

// As on every system, nothing older than TLS 1.2: the handshake fails before
// the server could answer the request with its page.
TEST_F(WindowsRelay, AServerOfTls11IsRefused) {
    const int port = env_port("MURMELO_TEST_TLS11_PORT");
    if (!port || !trusted_authority) GTEST_SKIP() << "run through tests/windows/relay.sh";
    start({{"Old", "localhost", static_cast<uint16_t>(port), true}});
    set_intent(intent("00000000000000aa"));
    ASSERT_TRUE(eventually([] { return phase() == RelayPhase::RetryWait; }));
    EXPECT_EQ(relay_status_text(), "could not reach the relay, error 12175; trying again");
}

TEST_F(WindowsRelay, AnAuthorityThePrefixTrustsIsAccepted) {
    const int port = env_port("MURMELO_TEST_TLS_PORT");
    if (!port || !trusted_authority) GTEST_SKIP() << "run through tests/windows/relay.sh";
    start({{"Trusted", "localhost", static_cast<uint16_t>(port), true}});
    set_intent(intent("00000000000000aa"));
    EXPECT_TRUE(eventually([] { return relay_status() == RelayStatus::InRoom; }))
        << relay_status_text();
}

} // namespace
