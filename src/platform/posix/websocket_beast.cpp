// The WebSocket client on Boost.Beast over Boost.Asio with OpenSSL.
//
// Each connection has its own I/O thread that runs every asynchronous
// operation; a blocking call posts its operation there and waits for it with
// the session's time-out. Closing posts a socket close to the same thread, so
// a pending operation completes with an error at once. A name lookup runs on
// a thread of its own that is left to finish by itself when the connection
// closes or the lookup times out, and joined before the module goes.
#include "platform/websocket.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
using tcp = asio::ip::tcp;
using PlainStream = ws::stream<tcp::socket>;
using SecureStream = ws::stream<asio::ssl::stream<tcp::socket>>;

struct WebSocketSession {
    std::string user_agent;
    WebSocketTimeouts timeouts;
    asio::ssl::context tls{asio::ssl::context::tls_client};
};

struct WebSocket {
    std::shared_ptr<WebSocketSession> session;
    std::string host;
    uint16_t port = 0;
    bool secure = false;
    std::atomic<bool> closed{false};

    // Declared before the streams, so that it outlives them.
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    // The TCP socket until the request is opened, then one of the streams,
    // which take it over. Touched only on the I/O thread.
    std::optional<tcp::socket> tcp_socket;
    std::optional<PlainStream> plain;
    std::optional<SecureStream> tls;
    std::thread io_thread;

    ~WebSocket() {
        websocket_close(*this);
        work.reset();
        io_thread.join();
    }
};

namespace {

using Clock = std::chrono::steady_clock;

int error_number(const boost::system::error_code& error) {
    if (!error) return 0;
    if (error == asio::error::operation_aborted) return ECANCELED;
    int value = error.value();
    return value != 0 ? value : EIO;
}

// The end of one operation, shared by the waiting caller and the I/O thread.
struct Completion {
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    boost::system::error_code error;

    void finish(const boost::system::error_code& result) {
        std::lock_guard hold(lock);
        finished = true;
        error = result;
        done.notify_all();
    }
};
using Finish = std::function<void(const boost::system::error_code&)>;

// Closes whatever socket the connection has; I/O thread only.
void close_sockets(WebSocket& socket) {
    boost::system::error_code ignored;
    if (socket.tcp_socket) socket.tcp_socket->close(ignored);
    if (socket.plain) beast::get_lowest_layer(*socket.plain).close(ignored);
    if (socket.tls) beast::get_lowest_layer(*socket.tls).close(ignored);
}

// Starts an operation on the WebSocket stream the connection has, plain or
// TLS; I/O thread only.
template <class Start>
void on_stream(WebSocket& socket, Finish finish, Start& start) {
    if (socket.plain)
        start(*socket.plain, finish);
    else if (socket.tls)
        start(*socket.tls, finish);
    else
        finish(asio::error::not_connected);
}

// Runs start(finish) on the I/O thread and waits for finish, at most timeout_ms.
// After a time-out the sockets are closed and the operation's end awaited, so
// nothing it refers to is used after this returns.
int run_operation(WebSocket& socket, int timeout_ms, std::function<void(Finish)> start) {
    if (socket.closed) return ECANCELED;
    auto completion = std::make_shared<Completion>();
    asio::post(socket.io, [&socket, completion, start = std::move(start)] {
        if (socket.closed) {
            completion->finish(asio::error::operation_aborted);
            return;
        }
        start([completion](const boost::system::error_code& error) { completion->finish(error); });
    });
    std::unique_lock hold(completion->lock);
    bool in_time = completion->done.wait_for(hold, std::chrono::milliseconds(timeout_ms),
                                             [&] { return completion->finished; });
    if (!in_time) {
        socket.closed = true;
        asio::post(socket.io, [&socket] { close_sockets(socket); });
        completion->done.wait(hold, [&] { return completion->finished; });
        return ETIMEDOUT;
    }
    return error_number(completion->error);
}

// One name lookup on a thread of its own: getaddrinfo cannot be cancelled, so
// a closed or timed-out connection stops waiting and leaves the lookup to
// finish by itself. The thread runs the module's code, so it is kept in a
// list and joined before the module may go (websocket_finish_lookups).
struct Lookup {
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    int error = 0;
    std::vector<tcp::endpoint> endpoints;
};

struct LookupThread {
    std::shared_ptr<Lookup> lookup;
    std::thread thread;
};

std::mutex lookups_lock;
std::vector<LookupThread> lookup_threads; // guarded by lookups_lock
std::atomic<void (*)(const std::string&)> lookup_hook{nullptr};

bool lookup_finished(Lookup& lookup) {
    std::lock_guard hold(lookup.lock);
    return lookup.finished;
}

void run_lookup(const std::shared_ptr<Lookup>& lookup, const std::string& host,
                const std::string& port) {
    if (auto hook = lookup_hook.load()) hook(host);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int result = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (result == EAI_SYSTEM) result = errno;
    std::vector<tcp::endpoint> endpoints;
    for (addrinfo* entry = result == 0 ? found : nullptr; entry; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
        tcp::endpoint endpoint;
        std::memcpy(endpoint.data(), entry->ai_addr, entry->ai_addrlen);
        endpoint.resize(entry->ai_addrlen);
        endpoints.push_back(endpoint);
    }
    if (found) freeaddrinfo(found);
    if (result == 0 && endpoints.empty()) result = EAI_NONAME;
    std::lock_guard hold(lookup->lock);
    lookup->finished = true;
    lookup->error = result;
    lookup->endpoints = std::move(endpoints);
    lookup->done.notify_all();
}

// Starts a lookup and joins the threads of lookups that have ended since.
std::shared_ptr<Lookup> start_lookup(const std::string& host, const std::string& port) {
    auto lookup = std::make_shared<Lookup>();
    std::lock_guard hold(lookups_lock);
    for (auto it = lookup_threads.begin(); it != lookup_threads.end();) {
        if (!lookup_finished(*it->lookup)) {
            ++it;
            continue;
        }
        it->thread.join();
        it = lookup_threads.erase(it);
    }
    try {
        lookup_threads.push_back({lookup, std::thread(run_lookup, lookup, host, port)});
    } catch (const std::system_error&) {
        return nullptr;
    }
    return lookup;
}

int lookup_host(WebSocket& socket, std::vector<tcp::endpoint>& endpoints) {
    std::shared_ptr<Lookup> lookup = start_lookup(socket.host, std::to_string(socket.port));
    if (!lookup) return EAGAIN;
    // Waits in short slices, so that a close from another thread is seen soon.
    auto deadline = Clock::now() + std::chrono::milliseconds(socket.session->timeouts.resolve_ms);
    std::unique_lock hold(lookup->lock);
    while (!lookup->finished) {
        if (socket.closed) return ECANCELED;
        if (Clock::now() >= deadline) return ETIMEDOUT;
        lookup->done.wait_for(hold, std::chrono::milliseconds(10));
    }
    endpoints = std::move(lookup->endpoints);
    return lookup->error;
}

// The Host header: the port only when it is not the scheme's default.
std::string host_header(const WebSocket& socket) {
    bool ipv6 = socket.host.find(':') != std::string::npos;
    std::string host = ipv6 ? "[" + socket.host + "]" : socket.host;
    uint16_t standard = socket.secure ? 443 : 80;
    return socket.port == standard ? host : host + ":" + std::to_string(socket.port);
}

unsigned long openssl_error() {
    unsigned long error = ERR_get_error();
    return error != 0 ? error : static_cast<unsigned long>(EPROTO);
}

// SNI and the name the certificate must carry: a DNS name, or an IP address.
int require_host(SSL* ssl, const std::string& host) {
    in6_addr address{};
    bool literal = inet_pton(AF_INET, host.c_str(), &address) == 1 ||
                   inet_pton(AF_INET6, host.c_str(), &address) == 1;
    if (literal) {
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
        if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1)
            return static_cast<int>(openssl_error());
        return 0;
    }
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1 || SSL_set1_host(ssl, host.c_str()) != 1)
        return static_cast<int>(openssl_error());
    return 0;
}

template <class Stream>
void start_handshake(WebSocket& socket, Stream& stream, const std::string& path,
                     ws::response_type& response, Finish finish) {
    std::string agent = socket.session->user_agent;
    stream.set_option(ws::stream_base::decorator([agent](ws::request_type& request) {
        request.set(beast::http::field::user_agent, agent);
    }));
    stream.async_handshake(response, host_header(socket), path,
                           [finish](const boost::system::error_code& error) { finish(error); });
}

} // namespace

std::shared_ptr<WebSocketSession> websocket_session_open(const std::string& user_agent,
                                                         const WebSocketTimeouts& timeouts,
                                                         int* error) {
    *error = 0;
    try {
        auto session = std::make_shared<WebSocketSession>();
        session->user_agent = user_agent;
        session->timeouts = timeouts;
        SSL_CTX* context = session->tls.native_handle();
        SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
        if (SSL_CTX_set_default_verify_paths(context) != 1) {
            *error = static_cast<int>(openssl_error());
            return nullptr;
        }
        return session;
    } catch (const boost::system::system_error& failure) {
        *error = error_number(failure.code());
        return nullptr;
    } catch (const std::exception&) {
        *error = ENOMEM;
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
    socket->io_thread = std::thread([io = &socket->io] { io->run(); });
    return socket;
}

int websocket_connect(WebSocket& socket) {
    if (socket.closed) return ECANCELED;
    std::vector<tcp::endpoint> endpoints;
    if (int error = lookup_host(socket, endpoints)) return error;
    return run_operation(socket, socket.session->timeouts.connect_ms, [&](Finish finish) {
        asio::async_connect(*socket.tcp_socket, endpoints,
                            [finish](const boost::system::error_code& error, const tcp::endpoint&) {
                                finish(error);
                            });
    });
}

int websocket_open_request(WebSocket& socket) {
    int result = 0;
    int error = run_operation(socket, socket.session->timeouts.send_ms, [&](Finish finish) {
        if (!socket.tcp_socket) {
            finish(asio::error::not_connected);
            return;
        }
        try {
            if (socket.secure) {
                socket.tls.emplace(std::move(*socket.tcp_socket), socket.session->tls);
                result = require_host(socket.tls->next_layer().native_handle(), socket.host);
            } else {
                socket.plain.emplace(std::move(*socket.tcp_socket));
            }
        } catch (const std::exception&) {
            result = ENOMEM;
        }
        socket.tcp_socket.reset();
        finish({});
    });
    return error ? error : result;
}

int websocket_handshake(WebSocket& socket, const std::string& path, int* status) {
    *status = 0;
    ws::response_type response;
    response.result(0u); // stays 0 unless an answer is read
    int error = run_operation(socket, socket.session->timeouts.send_ms, [&](Finish finish) {
        if (socket.plain) {
            start_handshake(socket, *socket.plain, path, response, finish);
        } else if (socket.tls) {
            socket.tls->next_layer().async_handshake(
                asio::ssl::stream_base::client,
                [&socket, &path, &response, finish](const boost::system::error_code& tls_error) {
                    if (tls_error || socket.closed) {
                        finish(tls_error ? tls_error : asio::error::operation_aborted);
                        return;
                    }
                    start_handshake(socket, *socket.tls, path, response, finish);
                });
        } else {
            finish(asio::error::not_connected);
        }
    });
    *status = static_cast<int>(response.result_int());
    return error;
}

int websocket_receive(WebSocket& socket, uint8_t* buffer, size_t size, size_t* count,
                      WebSocketBufferType* type) {
    *count = 0;
    *type = WebSocketBufferType::Close;
    bool text = false, message_done = false, peer_closed = false;
    auto read = [&](auto& stream, Finish finish) {
        stream.async_read_some(asio::buffer(buffer, size),
                               [&, finish](const boost::system::error_code& error, size_t bytes) {
                                   *count = bytes;
                                   text = stream.got_text();
                                   message_done = stream.is_message_done();
                                   peer_closed = error == ws::error::closed;
                                   finish(peer_closed ? boost::system::error_code{} : error);
                               });
    };
    int error = run_operation(socket, socket.session->timeouts.receive_ms,
                              [&](Finish finish) { on_stream(socket, finish, read); });
    if (error) return error;
    if (peer_closed) {
        *count = 0;
        return 0;
    }
    if (text)
        *type = message_done ? WebSocketBufferType::Utf8Message : WebSocketBufferType::Utf8Fragment;
    else
        *type =
            message_done ? WebSocketBufferType::BinaryMessage : WebSocketBufferType::BinaryFragment;
    return 0;
}

int websocket_send(WebSocket& socket, const uint8_t* bytes, size_t count, bool text) {
    auto write = [&](auto& stream, Finish finish) {
        stream.text(text);
        stream.async_write(
            asio::buffer(bytes, count),
            [finish](const boost::system::error_code& error, size_t) { finish(error); });
    };
    return run_operation(socket, socket.session->timeouts.send_ms,
                         [&](Finish finish) { on_stream(socket, finish, write); });
}

void websocket_close(WebSocket& socket) {
    socket.closed = true;
    asio::post(socket.io, [&socket] { close_sockets(socket); });
}

bool websocket_finish_lookups(int wait_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
    std::lock_guard hold(lookups_lock);
    bool all_joined = true;
    for (LookupThread& entry : lookup_threads) {
        std::unique_lock waiting(entry.lookup->lock);
        entry.lookup->done.wait_until(waiting, deadline, [&] { return entry.lookup->finished; });
        bool finished = entry.lookup->finished;
        waiting.unlock();
        if (finished) {
            entry.thread.join();
        } else {
            entry.thread.detach();
            all_joined = false;
        }
    }
    lookup_threads.clear();
    return all_joined;
}

void websocket_set_lookup_hook_for_testing(void (*hook)(const std::string& host)) {
    lookup_hook = hook;
}
