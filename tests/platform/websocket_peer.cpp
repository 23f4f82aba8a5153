/*
 * Plays the server's end of a WebSocket connection over plain blocking sockets, building and
 * parsing the bytes by hand. A test connects a client to the listening port, then calls accept,
 * read_request and accept_upgrade in that order before frames go either way. Both readers fill one
 * shared buffer, unread, and take from its front just what they used, so bytes that arrive early
 * wait for the next call. Timeouts and closed connections come back as empty results, while failed
 * writes end silently.
 */
#include "websocket_peer.h"

#include "platform/websocket_accept.h"

// The peer runs on Linux and, for the Windows build's suite under Wine, on
// Winsock: the few calls that differ are named here once.
#ifdef _WIN32
#include <winsock2.h>
using ssize_t = long long;
using socklen_t = int;
// Winsock has no such flag and raises no SIGPIPE, so zero lets the send call below stay the same
// on both systems.
constexpr int MSG_NOSIGNAL = 0;
namespace {
int close_socket(int fd) {
    return closesocket(static_cast<SOCKET>(fd));
}
int poll(pollfd* entries, unsigned long count, int timeout_ms) {
    return WSAPoll(entries, count, timeout_ms);
}
// Winsock is started once for the test program.
const bool winsock_started = [] {
    // Runs while the program's static objects are set up, before main, so Winsock is ready when a
    // test opens its first socket.
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}();
} // namespace
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
namespace {
int close_socket(int fd) {
    return close(fd);
}
} // namespace
#endif

#include <algorithm>
#include <cctype>
#include <cstring>

namespace {
// Waits until fd can be read; false after the time.
bool readable(int fd, int timeout_ms) {
    // The descriptor's type differs between the systems, int on Linux and SOCKET on Windows, hence
    // the decltype.
    pollfd entry{static_cast<decltype(pollfd::fd)>(fd), POLLIN, 0};
    // A hang-up or error also counts as readable, so the recv that follows returns at once and
    // reports it. A timeout gives 0 and a failed poll -1, both false.
    return poll(&entry, 1, timeout_ms) == 1;
}
} // namespace

uint16_t unused_port() {
    int probe = static_cast<int>(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port is left at 0, so the system picks a free one, and getsockname reads back which.
    bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    close_socket(probe);
    return ntohs(address.sin_port);
}

RawPeer::RawPeer() {
    listener = static_cast<int>(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // From here the kernel completes connections by itself, so a client can connect before the
    // test calls accept.
    listen(listener, 4);
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    port_number = ntohs(address.sin_port);
}

RawPeer::~RawPeer() {
    drop();
    close_socket(listener);
}

// Set on the listener: the connections it accepts start with it.
void RawPeer::set_receive_buffer(int bytes) {
    setsockopt(listener, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes),
               sizeof bytes);
}

bool RawPeer::accept(int timeout_ms) {
    // The old connection goes first, so after a timeout there is none at all rather than a stale
    // one.
    drop();
    if (!readable(listener, timeout_ms)) return false;
    connection = static_cast<int>(::accept(listener, nullptr, nullptr));
    return connection >= 0;
}

void RawPeer::drop() {
    if (connection >= 0) close_socket(connection);
    // The -1 lets drop run again without closing a descriptor twice, as accept and the destructor
    // both call it. Clearing unread keeps old bytes out of the next connection.
    connection = -1;
    unread.clear();
}

void RawPeer::write(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed connection into an error instead of a signal that would end the test program.
        ssize_t n = send(connection, bytes.data() + sent, static_cast<int>(bytes.size() - sent),
                         MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
    }
}

std::string RawPeer::read_request(int timeout_ms) {
    while (unread.find("\r\n\r\n") == std::string::npos) {
        char buffer[1024];
        // The time applies to each wait, not to the whole request.
        if (!readable(connection, timeout_ms)) return {};
        ssize_t n = recv(connection, buffer, sizeof buffer, 0);
        if (n <= 0) return {};
        unread.append(buffer, static_cast<size_t>(n));
    }
    size_t end = unread.find("\r\n\r\n") + 4;
    std::string request = unread.substr(0, end);
    unread.erase(0, end);
    return request;
}

void RawPeer::accept_upgrade(const std::string& request) {
    write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Accept: " +
          websocket_accept_for(request_header(request, "Sec-WebSocket-Key")) + "\r\n\r\n");
}

void RawPeer::send_frame(uint8_t first, const std::string& payload,
                         std::optional<uint64_t> announced) {
    const uint64_t length = announced.value_or(payload.size());
    std::string frame(1, static_cast<char>(first));
    if (length < 126) {
        frame.push_back(static_cast<char>(length));
    } else if (length <= 0xFFFF) {
        frame.push_back(126);
        frame.push_back(static_cast<char>(length >> 8));
        frame.push_back(static_cast<char>(length));
    } else {
        frame.push_back(127);
        for (int shift = 56; shift >= 0; shift -= 8)
            frame.push_back(static_cast<char>(length >> shift));
    }
    write(frame + payload);
}

std::optional<RawPeer::ClientFrame> RawPeer::read_frame(int timeout_ms) {
    // Makes sure unread holds count bytes from its start, without removing any. The frame is
    // erased only once it is complete, so a timeout halfway leaves its bytes for the next call.
    auto need = [&](size_t count) {
        while (unread.size() < count) {
            char buffer[4096];
            if (!readable(connection, timeout_ms)) return false;
            ssize_t n = recv(connection, buffer, sizeof buffer, 0);
            if (n <= 0) return false;
            unread.append(buffer, static_cast<size_t>(n));
        }
        return true;
    };
    if (!need(2)) return std::nullopt;
    ClientFrame frame;
    frame.first = static_cast<uint8_t>(unread[0]);
    frame.masked = (static_cast<uint8_t>(unread[1]) & 0x80) != 0;
    uint64_t length = static_cast<uint8_t>(unread[1]) & 0x7F;
    size_t at = 2;
    if (length >= 126) {
        // 126 means two length bytes follow and 127 eight, highest first: 0x01, 0x2C gives 1 * 256
        // + 44 = 300.
        size_t extra = length == 126 ? 2 : 8;
        if (!need(at + extra)) return std::nullopt;
        length = 0;
        for (size_t i = 0; i < extra; ++i)
            length = length << 8 | static_cast<uint8_t>(unread[at + i]);
        at += extra;
    }
    // With a mask of zeros the XOR below changes nothing, so unmasked frames take the same path.
    uint8_t mask[4] = {0, 0, 0, 0};
    if (frame.masked) {
        if (!need(at + 4)) return std::nullopt;
        std::memcpy(mask, unread.data() + at, 4);
        at += 4;
    }
    if (!need(at + length)) return std::nullopt;
    frame.payload = unread.substr(at, length);
    for (size_t i = 0; i < frame.payload.size(); ++i)
        frame.payload[i] = static_cast<char>(frame.payload[i] ^ mask[i % 4]);
    unread.erase(0, at + length);
    return frame;
}

std::string request_header(const std::string& request, const std::string& name) {
    std::string lower = request, wanted = name + ":";
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::transform(wanted.begin(), wanted.end(), wanted.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The leading line break ties the match to the start of a header line. Lowering the case keeps
    // the length, so the position also holds in request, from which the value is cut with its case
    // intact; the key needs that.
    size_t at = lower.find("\r\n" + wanted);
    if (at == std::string::npos) return {};
    at += 2 + wanted.size();
    size_t end = request.find("\r\n", at);
    std::string value = request.substr(at, end - at);
    // For a value that is empty or all spaces the search gives npos, and erase then clears the
    // whole string.
    value.erase(0, value.find_first_not_of(' '));
    return value;
}
