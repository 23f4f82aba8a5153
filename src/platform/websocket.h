// A blocking WebSocket client: one session with the user agent, time-outs and
// the TLS trust store, and connections made from it step by step, so that
// the caller can tell which step failed. Every call blocks the calling thread
// until it is done, failed or timed out; websocket_close, from any thread,
// makes a blocked call on that connection return an error at once.
//
// Error numbers are errno values (ECANCELED after websocket_close, ETIMEDOUT
// after a time-out), negative getaddrinfo codes for a failed name lookup, and
// OpenSSL's packed error codes for a failed TLS handshake. 0 is success.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

struct WebSocketSession;
struct WebSocket;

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

// The session: user agent and time-outs for every connection, and the system's
// trust store (SSL_CERT_FILE and SSL_CERT_DIR add to it). Null and an error
// number when TLS cannot be set up.
std::shared_ptr<WebSocketSession> websocket_session_open(const std::string& user_agent,
                                                         const WebSocketTimeouts& timeouts,
                                                         int* error);

// A connection to host and port, not yet opened; secure means TLS. No I/O.
std::shared_ptr<WebSocket> websocket_create(const std::shared_ptr<WebSocketSession>& session,
                                            const std::string& host, uint16_t port, bool secure);

// Resolves the host and opens the TCP connection.
int websocket_connect(WebSocket& socket);

// Prepares the request: the TLS stream with the host's name for SNI and for
// checking the certificate. Nothing to do for a plain connection.
int websocket_open_request(WebSocket& socket);

// The TLS handshake, then the HTTP upgrade request (GET on path, no
// subprotocol) and its answer. status gets the answer's HTTP status, or 0 when
// no answer came. Succeeds only on 101 with a valid upgrade; a 101 whose
// upgrade is not valid fails with status 101.
int websocket_handshake(WebSocket& socket, const std::string& path, int* status);

// Receives the next piece of a message, at most size bytes.
int websocket_receive(WebSocket& socket, uint8_t* buffer, size_t size, size_t* count,
                      WebSocketBufferType* type);

// Sends one whole message, text (UTF-8) or binary.
int websocket_send(WebSocket& socket, const uint8_t* bytes, size_t count, bool text);

// Closes the connection without a closing handshake; from any thread, any
// number of times. Blocked and later calls on it fail.
void websocket_close(WebSocket& socket);

// Waits up to wait_ms for name lookups that closed connections left running
// and joins them. False when some are still running: their threads were let
// go, and the caller must keep the module in memory (platform_pin_module).
bool websocket_finish_lookups(int wait_ms);

// For tests: called with the host name on the lookup's own thread before each
// name lookup, so that a test can hold a lookup as a silent name server
// would. Null removes it.
void websocket_set_lookup_hook_for_testing(void (*hook)(const std::string& host));
