// A blocking WebSocket client: one session with the user agent, time-outs and
// the TLS trust store, and connections made from it step by step, so that
// the caller can tell which step failed. Every call blocks the calling thread
// until it is done, failed or timed out; websocket_close, from any thread,
// makes a blocked call on that connection return an error at once.
//
// A failure is a kind and the system's or library's own words; the kinds are
// the same on every system, so the caller can tell its user one thing per kind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

struct WebSocketSession;
struct WebSocket;

enum class WebSocketFailure : int32_t {
    None = 0,
    NameNotResolved, // the host name has no address
    CannotConnect,   // no TCP connection: refused, unreachable
    TimedOut,        // the step's time-out passed
    Cancelled,       // websocket_close ended the step
    ConnectionLost,  // the peer ended or reset the connection
    SecureFailure,   // TLS: the handshake, the certificate or its name
    InvalidResponse, // the peer's answer or frames break HTTP or the WebSocket protocol
    MessageTooLong,  // a message grew, or was announced, past the session's limit
    OutOfResources,  // memory or threads
    Internal,        // anything else
};

struct WebSocketError {
    WebSocketFailure kind = WebSocketFailure::None;
    std::string text; // what the system or library said, for a log; empty on success
    explicit operator bool() const { return kind != WebSocketFailure::None; }
};

struct WebSocketTimeouts {
    int resolve_ms = 10000;
    int connect_ms = 10000;
    int send_ms = 10000;
    int receive_ms = 30000;
};

enum class WebSocketBufferType {
    BinaryMessage,  // the last piece of a binary message
    BinaryFragment, // a piece of a binary message; more follows
    Utf8Message,    // the last piece of a text message
    Utf8Fragment,   // a piece of a text message; more follows
    Close,          // the peer closed the WebSocket; no bytes
};

// The session: user agent, time-outs and the largest incoming message (bytes
// after reassembly; 0 for no limit) for every connection, TLS 1.2 or 1.3
// only, and the system's trust store: on Windows the certificate store of
// the machine and the user, elsewhere OpenSSL's, to which SSL_CERT_FILE and
// SSL_CERT_DIR add. Null and the failure when TLS cannot be set up.
std::shared_ptr<WebSocketSession> websocket_session_open(const std::string& user_agent,
                                                         const WebSocketTimeouts& timeouts,
                                                         size_t message_limit,
                                                         WebSocketError* error);

// A connection to host and port, not yet opened; secure means TLS. No I/O.
std::shared_ptr<WebSocket> websocket_create(const std::shared_ptr<WebSocketSession>& session,
                                            const std::string& host, uint16_t port, bool secure);

// Prepares the connection to the host. No I/O: as WinHTTP does it, the name
// is looked up and the TCP connection opened by the handshake, so every
// system fails the same step for the same cause.
WebSocketError websocket_connect(WebSocket& socket);

// Prepares the request: the TLS stream with the host's name for SNI and for
// checking the certificate. Nothing to do for a plain connection. No I/O.
WebSocketError websocket_open_request(WebSocket& socket);

// Looks up the host (the resolve time-out), opens the TCP connection (the
// connect time-out), makes the TLS handshake (the receive time-out: it waits
// for the peer), writes the HTTP upgrade request (GET on path, no
// subprotocol; the send time-out) and waits for its answer (the receive
// time-out). status gets the answer's HTTP status, or 0 when no answer came.
// Succeeds only on 101 with a valid upgrade; a 101 whose upgrade is not valid
// fails with status 101. Small messages go out at once where the system lets
// the transport say so (TCP_NODELAY on Linux; WinHTTP has no option for its
// connections' Nagle algorithm, so on Windows they go as WinHTTP sends them).
WebSocketError websocket_handshake(WebSocket& socket, const std::string& path, int* status);

// Receives the next piece of a message, at most size bytes. Text arrives as
// the peer sent it, not checked for UTF-8. Pings are answered inside; the
// pieces of a message that passes the session's limit are not all delivered:
// the call fails with MessageTooLong once that is known.
WebSocketError websocket_receive(WebSocket& socket, uint8_t* buffer, size_t size, size_t* count,
                                 WebSocketBufferType* type);

// Sends one whole message, text (UTF-8) or binary.
WebSocketError websocket_send(WebSocket& socket, const uint8_t* bytes, size_t count, bool text);

// Closes the connection without a closing handshake; from any thread, any
// number of times. Blocked and later calls on it fail with Cancelled.
void websocket_close(WebSocket& socket);

// Waits up to wait_ms for what closed connections left running behind them
// and ends it: name lookups on threads of their own, or handles the system
// has not yet let go. Empty when nothing is left; otherwise what still runs,
// in words for the log ("a name lookup"), and the caller must keep the
// module in memory (platform_pin_module).
std::string websocket_finish_pending(int wait_ms);
