// A WebSocket server for the transport's contract tests, written byte by byte
// so that a test can send what no library would: frames in odd pieces, bad
// frames, text that is not UTF-8, a length announced and never sent. One
// connection at a time on 127.0.0.1; every call blocks the test's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct RawPeer {
    RawPeer();
    ~RawPeer();
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    uint16_t port() const { return port_number; }
    // The size of the kernel's buffer for what the next clients send: small,
    // so that a peer that reads nothing soon stalls a client's writes.
    void set_receive_buffer(int bytes);
    // Waits for the next connection; false after the time.
    bool accept(int timeout_ms = 5000);
    // The upgrade request up to its empty line, or empty when none came.
    std::string read_request(int timeout_ms = 5000);
    // Answers request with a valid 101.
    void accept_upgrade(const std::string& request);
    void write(const std::string& bytes);
    // A frame from the server: first is the first byte (FIN, reserved bits,
    // opcode); the length is written as the payload's unless announced says
    // otherwise.
    void send_frame(uint8_t first, const std::string& payload,
                    std::optional<uint64_t> announced = std::nullopt);
    // Closes the TCP connection.
    void drop();

    // A frame from the client, unmasked.
    struct ClientFrame {
        uint8_t first = 0;
        bool masked = false;
        std::string payload;
    };
    std::optional<ClientFrame> read_frame(int timeout_ms = 5000);

    int listener = -1;
    int connection = -1;
    uint16_t port_number = 0;
    std::string unread; // bytes read past what a call used
};

// A loopback port that nobody listens on: bound once, then closed.
uint16_t unused_port();

// "Sec-WebSocket-Key: ..." of a request, or empty.
std::string request_header(const std::string& request, const std::string& name);
