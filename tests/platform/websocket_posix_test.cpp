// What the Linux transport does with its socket that the contract cannot see
// from the peer's side: the client's own end, found among the process's files.
#include "platform/websocket.h"
#include "websocket_peer.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <filesystem>
#include <future>
#include <string>

namespace {

// The port the peer sees the client connect from.
uint16_t client_port(const RawPeer& peer) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    getpeername(peer.connection, reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
}

// This process's TCP socket bound to the loopback port, or -1.
int socket_on_port(uint16_t port, int except) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_in address{};
        socklen_t size = sizeof address;
        if (fd == except || getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
            address.sin_family != AF_INET)
            continue;
        if (ntohs(address.sin_port) == port) return fd;
    }
    return -1;
}

} // namespace

// A voice frame is one small message every 20 ms: Nagle's algorithm would
// hold each until the last is acknowledged, a round trip late.
TEST(WebSocketPosix, TheClientsSocketSendsSmallMessagesAtOnce) {
    RawPeer peer;
    WebSocketError error;
    std::shared_ptr<WebSocketSession> session =
        websocket_session_open("Murmelo-test/1", {}, 16384, &error);
    ASSERT_TRUE(session) << error.text;
    std::shared_ptr<WebSocket> socket = websocket_create(session, "127.0.0.1", peer.port(), false);
    auto client = std::async(std::launch::async, [&] {
        int status = 0;
        if (WebSocketError failed = websocket_connect(*socket)) return failed;
        if (WebSocketError failed = websocket_open_request(*socket)) return failed;
        return websocket_handshake(*socket, "/voice", &status);
    });
    ASSERT_TRUE(peer.accept());
    peer.accept_upgrade(peer.read_request());
    ASSERT_FALSE(client.get());

    const int fd = socket_on_port(client_port(peer), peer.connection);
    ASSERT_GE(fd, 0);
    int no_delay = 0;
    socklen_t size = sizeof no_delay;
    ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &no_delay, &size), 0);
    EXPECT_EQ(no_delay, 1);
    socket.reset();
    websocket_finish_pending(1000);
}
