// TLS for the relay's connections. The handshakes run on a thread of their
// own (TlsHandshakes), so that their public-key work (about half a
// millisecond for an RSA-2048 signature) never holds the relay's loop and the
// voice it forwards; the established session then goes on in the loop, over
// TlsSocket, a stream on the connection's socket.
//
// Sockets are written with MSG_NOSIGNAL (OpenSSL's own socket BIO would
// raise SIGPIPE when a client has gone).
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace relay_server {

// Owns one SSL session.
struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslPtr = std::unique_ptr<SSL, SslFree>;

// A new server-side session that reads and writes the socket `fd`.
SslPtr tls_new_session(SSL_CTX* ctx, int fd);
// Points an established session at another socket (the one it goes on with).
void tls_use_socket(SSL* ssl, int fd);
// OpenSSL's error queue as text, emptied.
std::string tls_error_text();

struct TlsHandshakes;
// Starts the thread. `finished` is posted to `loop` for every handshake that
// ends, with the session when it succeeded, else null and the reason.
TlsHandshakes* tls_handshakes_start(boost::asio::any_io_executor loop);
void tls_handshakes_stop(TlsHandshakes* handshakes); // joins the thread
// Takes the session and a socket of its own (a dup of the connection's,
// which the thread closes when it is done) and does the handshake; `id`
// names it for tls_handshake_abandon.
using TlsFinished = std::function<void(SslPtr ssl, const std::string& error)>;
void tls_handshake_begin(TlsHandshakes& handshakes, uint64_t id, int fd, SslPtr ssl,
                         TlsFinished finished);
// Forgets a handshake that has not ended (its connection went); `finished`
// is not called for it.
void tls_handshake_abandon(TlsHandshakes& handshakes, uint64_t id);

// An established TLS session on the relay's loop: the layer under the
// WebSocket, as Asio's ssl::stream would be, on the same socket.
class TlsSocket {
public:
    using socket_type = boost::asio::ip::tcp::socket;
    using executor_type = socket_type::executor_type;
    using next_layer_type = socket_type;

    explicit TlsSocket(socket_type socket) : socket_(std::move(socket)) {}

    socket_type& next_layer() { return socket_; }
    const socket_type& next_layer() const { return socket_; }
    executor_type get_executor() { return socket_.get_executor(); }

    // The session from the handshake.
    void adopt(SslPtr ssl) {
        ssl_ = std::move(ssl);
        tls_use_socket(ssl_.get(), socket_.native_handle());
    }
    SSL* native_handle() { return ssl_.get(); }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::beast::error_code, size_t)>(
            [self = this](auto handler, const Buffers& b) {
                auto first = first_buffer<boost::asio::mutable_buffer>(b);
                self->attempt(false, first.data(), first.size(), std::move(handler), true);
            },
            token, buffers);
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::beast::error_code, size_t)>(
            [self = this](auto handler, const Buffers& b) {
                auto first = first_buffer<boost::asio::const_buffer>(b);
                self->attempt(true, const_cast<void*>(first.data()), first.size(),
                              std::move(handler), true);
            },
            token, buffers);
    }

    // Sends close_notify, as far as the socket takes it at once.
    void shutdown() {
        if (ssl_) SSL_shutdown(ssl_.get());
    }

private:
    // The first piece that is not empty (read_some and write_some may do less
    // than all).
    template <class Buffer, class Buffers>
    static Buffer first_buffer(const Buffers& buffers) {
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != boost::asio::buffer_sequence_end(buffers); ++it) {
            Buffer piece = *it;
            if (piece.size() > 0) return piece;
        }
        return Buffer();
    }

    // One SSL_read or SSL_write; when OpenSSL waits for the socket, again once
    // it is ready. The handler runs from the loop, never from inside the call.
    template <class Handler>
    void attempt(bool writing, void* data, size_t size, Handler handler, bool first) {
        boost::beast::error_code ec;
        size_t done = 0;
        int want = 0; // 1 read, 2 write
        if (!ssl_) {
            ec = boost::asio::error::not_connected;
        } else if (size > 0) {
            int n = writing ? SSL_write(ssl_.get(), data, static_cast<int>(size))
                            : SSL_read(ssl_.get(), data, static_cast<int>(size));
            if (n > 0) {
                done = static_cast<size_t>(n);
            } else {
                int e = SSL_get_error(ssl_.get(), n);
                if (e == SSL_ERROR_WANT_READ)
                    want = 1;
                else if (e == SSL_ERROR_WANT_WRITE)
                    want = 2;
                else if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && errno == 0))
                    ec = boost::asio::error::eof;
                else if (e == SSL_ERROR_SYSCALL)
                    ec = boost::beast::error_code(errno, boost::system::system_category());
                else
                    ec = boost::asio::error::connection_aborted;
                if (want == 0) ERR_clear_error();
            }
        }
        if (want != 0) {
            socket_.async_wait(want == 1 ? socket_type::wait_read : socket_type::wait_write,
                               [this, writing, data, size, handler = std::move(handler)](
                                   const boost::beast::error_code& e) mutable {
                                   if (e) return handler(e, size_t(0));
                                   attempt(writing, data, size, std::move(handler), false);
                               });
            return;
        }
        if (first)
            boost::asio::post(socket_.get_executor(),
                              boost::beast::bind_front_handler(std::move(handler), ec, done));
        else
            handler(ec, done);
    }

    socket_type socket_;
    SslPtr ssl_;
};

// Beast's closing handshake ends with a teardown of the layer below: the
// TLS session's close_notify, then the TCP side.
inline void teardown(boost::beast::role_type role, TlsSocket& stream,
                     boost::beast::error_code& ec) {
    stream.shutdown();
    boost::beast::websocket::teardown(role, stream.next_layer(), ec);
}

template <class Handler>
void async_teardown(boost::beast::role_type role, TlsSocket& stream, Handler&& handler) {
    stream.shutdown();
    boost::beast::websocket::async_teardown(role, stream.next_layer(),
                                            std::forward<Handler>(handler));
}

} // namespace relay_server
