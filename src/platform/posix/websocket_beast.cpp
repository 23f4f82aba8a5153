// The WebSocket client on Boost.Asio with OpenSSL. Boost.Beast writes the
// upgrade request and parses its answer; the frames are read and written by
// websocket_frames.h. Beast's own WebSocket stream would check every text
// message for UTF-8 and answer a fault with a closing handshake that waits for
// the peer; here text is handed on as it came, and a failure ends the
// connection at once.
//
// Each connection has its own I/O thread that runs every asynchronous
// operation; a blocking call posts its operation there and waits for it as
// long as the session's time-out for that step. Closing posts a socket close
// to the same thread, so a pending operation completes with an error at once.
// A name lookup runs on a thread of its own (name_lookup.h).
#include "platform/websocket.h"

#include "platform/posix/name_lookup.h"
#include "platform/posix/websocket_frames.h"
#include "platform/websocket_accept.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;
using ErrorCode = boost::system::error_code;

struct WebSocketSession {
    std::string user_agent;
    WebSocketTimeouts timeouts;
    size_t message_limit = 0;
    asio::ssl::context tls{asio::ssl::context::tls_client};
};

namespace {
using Finish = std::function<void(const WebSocketError&)>;

struct Write {
    std::string frame;
    Finish finish; // empty for a pong
};
} // namespace

struct WebSocket {
    std::shared_ptr<WebSocketSession> session;
    std::string host;
    uint16_t port = 0;
    bool secure = false;
    std::atomic<bool> closed{false};

    // Declared before the sockets, so that it outlives them.
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    // Touched only on the I/O thread: the TCP socket, which the TLS stream
    // takes over when the request is opened; bytes read and not yet used; the
    // frame reader; the writes in order, the first one under way.
    std::optional<tcp::socket> tcp_socket;
    std::optional<TlsStream> tls;
    beast::flat_buffer incoming;
    FrameReader reader;
    std::deque<Write> writes;
    std::thread io_thread;

    ~WebSocket() {
        websocket_close(*this);
        work.reset();
        io_thread.join();
    }
};

namespace {

constexpr size_t read_chunk_bytes = 8192;
// Frames waiting to be written: each caller's send waits for its own, so this
// is far more than the callers and one pong need.
constexpr size_t write_queue_limit = 16;

WebSocketError failure(WebSocketFailure kind, std::string text) {
    return {kind, std::move(text)};
}

// The kind of an Asio, OpenSSL or Beast error; a connection closed by
// websocket_close is Cancelled whatever the error the closing caused.
WebSocketError from_error(const WebSocket& socket, const ErrorCode& error) {
    if (!error) return {};
    std::string text = error.message();
    if (socket.closed || error == asio::error::operation_aborted)
        return failure(WebSocketFailure::Cancelled, text);
    if (error.category() == asio::error::get_ssl_category() ||
        error == asio::ssl::error::unspecified_system_error)
        return failure(WebSocketFailure::SecureFailure, text);
    if (error == asio::error::eof || error == asio::error::connection_reset ||
        error == asio::error::connection_aborted || error == asio::error::broken_pipe ||
        error == asio::error::not_connected || error == asio::error::shut_down ||
        error == asio::ssl::error::stream_truncated || error == http::error::end_of_stream ||
        error == http::error::partial_message)
        return failure(WebSocketFailure::ConnectionLost, text);
    if (error == asio::error::connection_refused || error == asio::error::network_unreachable ||
        error == asio::error::host_unreachable || error == asio::error::network_down ||
        error == asio::error::address_in_use || error == asio::error::address_family_not_supported)
        return failure(WebSocketFailure::CannotConnect, text);
    if (error == asio::error::timed_out) return failure(WebSocketFailure::TimedOut, text);
    if (error == asio::error::no_memory || error == asio::error::no_buffer_space ||
        error == asio::error::no_descriptors)
        return failure(WebSocketFailure::OutOfResources, text);
    if (error.category() == http::make_error_code(http::error::bad_version).category())
        return failure(WebSocketFailure::InvalidResponse, text);
    return failure(WebSocketFailure::Internal, text);
}

std::string openssl_text() {
    unsigned long code = ERR_get_error();
    if (code == 0) return "TLS could not be set up";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    return text;
}

// The end of one operation, shared by the waiting caller and the I/O thread.
struct Completion {
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    WebSocketError error;

    void finish(const WebSocketError& result) {
        std::lock_guard hold(lock);
        finished = true;
        error = result;
        done.notify_all();
    }
};

// The TCP socket under the stream the connection has; I/O thread only.
tcp::socket& lowest_layer(WebSocket& socket) {
    return socket.tls ? socket.tls->next_layer() : *socket.tcp_socket;
}

// Closes the socket the connection has; I/O thread only.
void close_sockets(WebSocket& socket) {
    ErrorCode ignored;
    lowest_layer(socket).close(ignored);
}

// Runs an operation on the stream the connection has, plain or TLS; I/O
// thread only.
template <class Start>
void on_stream(WebSocket& socket, Start&& start) {
    if (socket.tls)
        start(*socket.tls);
    else
        start(*socket.tcp_socket);
}

// Runs start(finish) on the I/O thread and waits for finish, at most timeout_ms.
// After a time-out the sockets are closed and the operation's end awaited, so
// nothing it refers to is used after this returns.
WebSocketError run_operation(WebSocket& socket, int timeout_ms, std::function<void(Finish)> start) {
    if (socket.closed) return failure(WebSocketFailure::Cancelled, "the connection is closed");
    auto completion = std::make_shared<Completion>();
    asio::post(socket.io, [&socket, completion, start = std::move(start)] {
        if (socket.closed) {
            completion->finish(failure(WebSocketFailure::Cancelled, "the connection is closed"));
            return;
        }
        start([completion](const WebSocketError& error) { completion->finish(error); });
    });
    std::unique_lock hold(completion->lock);
    bool in_time = completion->done.wait_for(hold, std::chrono::milliseconds(timeout_ms),
                                             [&] { return completion->finished; });
    if (!in_time) {
        socket.closed = true;
        asio::post(socket.io, [&socket] { close_sockets(socket); });
        completion->done.wait(hold, [&] { return completion->finished; });
        return failure(WebSocketFailure::TimedOut,
                       "no answer within " + std::to_string(timeout_ms) + " ms");
    }
    return completion->error;
}

// ---- TLS -------------------------------------------------------------------

// SNI and the name the certificate must carry: a DNS name, or an IP address.
bool require_host(SSL* ssl, const std::string& host) {
    in6_addr address{};
    bool literal = inet_pton(AF_INET, host.c_str(), &address) == 1 ||
                   inet_pton(AF_INET6, host.c_str(), &address) == 1;
    if (literal) return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 &&
           SSL_set1_host(ssl, host.c_str()) == 1;
}

// A failed TLS handshake, with why the certificate was not taken when that
// was the cause ("hostname mismatch"); I/O thread only.
WebSocketError tls_failure(WebSocket& socket, const ErrorCode& error) {
    WebSocketError result = from_error(socket, error);
    long verified = SSL_get_verify_result(socket.tls->native_handle());
    if (result.kind == WebSocketFailure::SecureFailure && verified != X509_V_OK)
        result.text += std::string(": ") + X509_verify_cert_error_string(verified);
    return result;
}

// ---- the upgrade -----------------------------------------------------------

bool random_bytes(uint8_t* bytes, size_t count) {
    return RAND_bytes(bytes, static_cast<int>(count)) == 1;
}

// The Host header: the port only when it is not the scheme's default.
std::string host_header(const WebSocket& socket) {
    bool ipv6 = socket.host.find(':') != std::string::npos;
    std::string host = ipv6 ? "[" + socket.host + "]" : socket.host;
    uint16_t standard = socket.secure ? 443 : 80;
    return socket.port == standard ? host : host + ":" + std::to_string(socket.port);
}

bool lists_token(const http::fields& fields, http::field name, const char* token) {
    for (auto value : http::token_list(fields[name]))
        if (beast::iequals(value, token)) return true;
    return false;
}

// Why a 101 answer is not the upgrade that was asked for; empty when it is.
std::string upgrade_fault(const http::response_header<>& answer, const std::string& key) {
    if (answer.version() != 11) return "the answer is not HTTP/1.1";
    if (!lists_token(answer, http::field::upgrade, "websocket")) return "no Upgrade: websocket";
    if (!lists_token(answer, http::field::connection, "upgrade")) return "no Connection: Upgrade";
    if (answer[http::field::sec_websocket_accept] != websocket_accept_for(key))
        return "a wrong Sec-WebSocket-Accept";
    if (answer.count(http::field::sec_websocket_protocol) > 0 ||
        answer.count(http::field::sec_websocket_extensions) > 0)
        return "a subprotocol or extension that was not asked for";
    return {};
}

struct Upgrade {
    http::request<http::empty_body> request;
    http::response_parser<http::empty_body> answer;
    std::string key;
};

// Reads the answer's header to the upgrade request; what follows the header
// stays in socket.incoming, the first bytes of the first frames.
template <class Stream>
void read_upgrade_answer(WebSocket& socket, Stream& stream, const std::shared_ptr<Upgrade>& upgrade,
                         int* status, Finish finish) {
    http::async_read_header(
        stream, socket.incoming, upgrade->answer,
        [&socket, upgrade, status, finish](const ErrorCode& read_error, size_t) {
            if (read_error) return finish(from_error(socket, read_error));
            const auto& answer = upgrade->answer.get();
            *status = static_cast<int>(answer.result_int());
            if (*status != 101)
                return finish(failure(WebSocketFailure::InvalidResponse, "the answer is not 101"));
            std::string fault = upgrade_fault(answer.base(), upgrade->key);
            if (!fault.empty())
                return finish(
                    failure(WebSocketFailure::InvalidResponse, "the upgrade has " + fault));
            finish({});
        });
}

// ---- frames ----------------------------------------------------------------

// A frame from this client: final, masked with a fresh key.
bool make_frame(FrameOpcode opcode, const uint8_t* payload, size_t count, std::string& frame) {
    uint8_t mask[4];
    if (!random_bytes(mask, sizeof mask)) return false;
    frame = encode_client_frame(opcode, payload, count, mask);
    return true;
}

void write_next(WebSocket& socket);

// Queues a frame; the writes go out one at a time, in order, the first one
// under way. I/O thread only.
void queue_write(WebSocket& socket, std::string frame, Finish finish) {
    if (socket.writes.size() >= write_queue_limit) {
        if (finish) finish(failure(WebSocketFailure::OutOfResources, "too many writes waiting"));
        return;
    }
    socket.writes.push_back({std::move(frame), std::move(finish)});
    if (socket.writes.size() == 1) write_next(socket);
}

// Answers a ping. A peer that pings faster than it reads would otherwise grow
// the queue without end: one pong waits at most, answering the latest ping,
// as the protocol allows. I/O thread only.
void queue_pong(WebSocket& socket, std::string pong) {
    for (size_t i = 1; i < socket.writes.size(); ++i) {
        if (!socket.writes[i].finish) {
            socket.writes[i].frame = std::move(pong);
            return;
        }
    }
    queue_write(socket, std::move(pong), nullptr);
}

void write_next(WebSocket& socket) {
    if (socket.writes.empty()) return;
    on_stream(socket, [&socket](auto& stream) {
        asio::async_write(stream, asio::buffer(socket.writes.front().frame),
                          [&socket](const ErrorCode& error, size_t) {
                              WebSocketError result = from_error(socket, error);
                              // After a failed write nothing queued can go out.
                              do {
                                  Write done = std::move(socket.writes.front());
                                  socket.writes.pop_front();
                                  if (done.finish) done.finish(result);
                              } while (result && !socket.writes.empty());
                              write_next(socket);
                          });
    });
}

struct ReceiveOp {
    uint8_t* buffer;
    size_t size;
    size_t* count;
    WebSocketBufferType* type;
    Finish finish;
};

void read_more(WebSocket& socket, std::shared_ptr<ReceiveOp> op);

// Delivers what the frames hold, reading more where they stop short; answers
// pings on the way. I/O thread only.
void continue_receive(WebSocket& socket, const std::shared_ptr<ReceiveOp>& op) {
    for (;;) {
        const auto* bytes = static_cast<const uint8_t*>(socket.incoming.data().data());
        FrameStep step = read_frame_step(socket.reader, bytes, socket.incoming.size(), op->size,
                                         socket.session->message_limit);
        switch (step.event) {
        case FrameEvent::NeedMore:
            socket.incoming.consume(step.consumed);
            return read_more(socket, op);
        case FrameEvent::Data:
            std::memcpy(op->buffer, step.bytes, step.count);
            socket.incoming.consume(step.consumed);
            *op->count = step.count;
            if (step.text)
                *op->type = step.last ? WebSocketBufferType::Utf8Message
                                      : WebSocketBufferType::Utf8Fragment;
            else
                *op->type = step.last ? WebSocketBufferType::BinaryMessage
                                      : WebSocketBufferType::BinaryFragment;
            return op->finish({});
        case FrameEvent::Ping: {
            std::string pong;
            bool made = make_frame(FrameOpcode::Pong, step.bytes, step.count, pong);
            socket.incoming.consume(step.consumed);
            if (made) queue_pong(socket, std::move(pong));
            continue;
        }
        case FrameEvent::Close:
            socket.incoming.consume(step.consumed);
            *op->type = WebSocketBufferType::Close;
            return op->finish({});
        case FrameEvent::Fault:
            return op->finish(
                failure(WebSocketFailure::InvalidResponse, "the relay sent " + step.fault));
        case FrameEvent::TooLong:
            return op->finish(failure(WebSocketFailure::MessageTooLong, step.fault));
        }
    }
}

void read_more(WebSocket& socket, std::shared_ptr<ReceiveOp> op) {
    on_stream(socket, [&socket, op](auto& stream) {
        stream.async_read_some(socket.incoming.prepare(read_chunk_bytes),
                               [&socket, op](const ErrorCode& error, size_t bytes) {
                                   socket.incoming.commit(bytes);
                                   if (error && bytes == 0)
                                       return op->finish(from_error(socket, error));
                                   continue_receive(socket, op);
                               });
    });
}

} // namespace

std::shared_ptr<WebSocketSession> websocket_session_open(const std::string& user_agent,
                                                         const WebSocketTimeouts& timeouts,
                                                         size_t message_limit,
                                                         WebSocketError* error) {
    *error = {};
    try {
        auto session = std::make_shared<WebSocketSession>();
        session->user_agent = user_agent;
        session->timeouts = timeouts;
        session->message_limit = message_limit;
        SSL_CTX* context = session->tls.native_handle();
        SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
        if (SSL_CTX_set_default_verify_paths(context) != 1) {
            *error = failure(WebSocketFailure::SecureFailure, openssl_text());
            return nullptr;
        }
        return session;
    } catch (const boost::system::system_error& fault) {
        *error = failure(WebSocketFailure::SecureFailure, fault.what());
        return nullptr;
    } catch (const std::bad_alloc&) {
        *error = failure(WebSocketFailure::OutOfResources, "out of memory");
        return nullptr;
    }
}

std::shared_ptr<WebSocket> websocket_create(const std::shared_ptr<WebSocketSession>& session,
                                            const std::string& host, uint16_t port, bool secure) {
    auto socket = std::make_shared<WebSocket>();
    socket->session = session;
    socket->host = host;
    socket->port = port;
    socket->secure = secure;
    socket->tcp_socket.emplace(socket->io);
    // A handler that throws (no memory, say) would end the process from this
    // thread: its step is left to end by its time-out, and the rest of the
    // connection's work goes on, as Asio lets run() be called again.
    socket->io_thread = std::thread([io = &socket->io] {
        for (;;) {
            try {
                io->run();
                return;
            } catch (...) {}
        }
    });
    return socket;
}

WebSocketError websocket_connect(WebSocket& socket) {
    if (socket.closed) return failure(WebSocketFailure::Cancelled, "the connection is closed");
    if (socket.host.empty()) return failure(WebSocketFailure::Internal, "no host name");
    return {};
}

WebSocketError websocket_open_request(WebSocket& socket) {
    return run_operation(socket, socket.session->timeouts.send_ms, [&](Finish finish) {
        if (!socket.secure) return finish({});
        try {
            socket.tls.emplace(std::move(*socket.tcp_socket), socket.session->tls);
            socket.tcp_socket.reset();
        } catch (const std::exception& fault) {
            return finish(failure(WebSocketFailure::OutOfResources, fault.what()));
        }
        if (!require_host(socket.tls->native_handle(), socket.host))
            return finish(failure(WebSocketFailure::SecureFailure, openssl_text()));
        finish({});
    });
}

WebSocketError websocket_handshake(WebSocket& socket, const std::string& path, int* status) {
    *status = 0;
    auto upgrade = std::make_shared<Upgrade>();
    uint8_t nonce[16];
    if (!random_bytes(nonce, sizeof nonce))
        return failure(WebSocketFailure::Internal, "no random bytes for the upgrade key");
    upgrade->key = websocket_base64(nonce, sizeof nonce);
    http::request<http::empty_body>& request = upgrade->request;
    request.method(http::verb::get);
    request.target(path);
    request.version(11);
    request.set(http::field::host, host_header(socket));
    request.set(http::field::upgrade, "websocket");
    request.set(http::field::connection, "Upgrade");
    request.set(http::field::sec_websocket_key, upgrade->key);
    request.set(http::field::sec_websocket_version, "13");
    request.set(http::field::user_agent, socket.session->user_agent);

    // The steps WinHTTP takes inside its request, each with its own time-out:
    // what waits for the relay's answer waits as long as a receive.
    const WebSocketTimeouts& timeouts = socket.session->timeouts;
    std::vector<tcp::endpoint> endpoints;
    if (WebSocketError error =
            name_lookup(socket.host, socket.port, timeouts.resolve_ms, socket.closed, endpoints))
        return error;
    WebSocketError error = run_operation(socket, timeouts.connect_ms, [&](Finish finish) {
        asio::async_connect(
            lowest_layer(socket), endpoints,
            [&socket, finish](const ErrorCode& connect_error, const tcp::endpoint&) {
                finish(from_error(socket, connect_error));
            });
    });
    if (error) return error;
    // Each small message goes out at once: Nagle's algorithm would hold one
    // back until the last is acknowledged, a round trip late on a real link.
    ErrorCode no_delay_error;
    lowest_layer(socket).set_option(tcp::no_delay(true), no_delay_error);
    if (socket.tls) {
        error = run_operation(socket, timeouts.receive_ms, [&](Finish finish) {
            socket.tls->async_handshake(asio::ssl::stream_base::client,
                                        [&socket, finish](const ErrorCode& tls_error) {
                                            finish(tls_failure(socket, tls_error));
                                        });
        });
        if (error) return error;
    }
    error = run_operation(socket, timeouts.send_ms, [&](Finish finish) {
        on_stream(socket, [&](auto& stream) {
            http::async_write(stream, upgrade->request,
                              [&socket, upgrade, finish](const ErrorCode& write_error, size_t) {
                                  finish(from_error(socket, write_error));
                              });
        });
    });
    if (error) return error;
    int answered = 0;
    error = run_operation(socket, timeouts.receive_ms, [&](Finish finish) {
        on_stream(socket, [&](auto& stream) {
            read_upgrade_answer(socket, stream, upgrade, &answered, finish);
        });
    });
    *status = answered;
    return error;
}

WebSocketError websocket_receive(WebSocket& socket, uint8_t* buffer, size_t size, size_t* count,
                                 WebSocketBufferType* type) {
    *count = 0;
    *type = WebSocketBufferType::Close;
    return run_operation(socket, socket.session->timeouts.receive_ms, [&](Finish finish) {
        continue_receive(socket,
                         std::make_shared<ReceiveOp>(ReceiveOp{buffer, size, count, type, finish}));
    });
}

WebSocketError websocket_send(WebSocket& socket, const uint8_t* bytes, size_t count, bool text) {
    std::string frame;
    if (!make_frame(text ? FrameOpcode::Text : FrameOpcode::Binary, bytes, count, frame))
        return failure(WebSocketFailure::Internal, "no random bytes for the frame's mask");
    return run_operation(socket, socket.session->timeouts.send_ms,
                         [&socket, &frame](Finish finish) {
                             queue_write(socket, std::move(frame), std::move(finish));
                         });
}

void websocket_close(WebSocket& socket) {
    socket.closed = true;
    asio::post(socket.io, [&socket] { close_sockets(socket); });
}

std::string websocket_finish_pending(int wait_ms) {
    return name_lookups_finish(wait_ms) ? std::string() : "a name lookup";
}
