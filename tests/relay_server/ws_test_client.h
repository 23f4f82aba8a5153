// A small WebSocket client on Boost.Beast for the relay server's tests, plain
// or over TLS, with time-outs on everything. Each client runs its own
// io_context on the calling thread, only while one of its calls waits.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

namespace relay_test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using Ms = std::chrono::milliseconds;

// One whole message with its fragments already joined; `text` comes from the opcode, so data of
// either kind is held as raw bytes.
struct WsMessage {
    bool text = false;
    std::string data;
};

// connect() creates one of the two streams, and with() hands that one to every later operation.
// Reads, writes, pings and the closing handshake are asynchronous operations on ioc_, which
// advances only inside run_until(). A read that outlasts its time-out stays pending, so any later
// call that runs ioc_ may complete it; the flags then keep the result until read() collects it.
class TestClient {
public:
    TestClient() = default;
    // Declaring these also leaves the class without moves, which a pending read relies on: its
    // handler holds `this` and the stream fills buffer_ in place.
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    // Connects and upgrades on `path`; false with error() set when that fails.
    // With `tls`, verifies the server against it as host `host`.
    bool connect(uint16_t port, const std::string& path = "/voice", ssl::context* tls = nullptr,
                 const std::string& host = "localhost", int receive_buffer = 0) {
        if (tls)
            secure_ = std::make_unique<TlsWs>(ioc_, *tls);
        else
            plain_ = std::make_unique<PlainWs>(ioc_);
        bool ok = false;
        std::string failure;
        // The lambda is generic because it is compiled for both stream types; failures leave
        // through `failure` and `ok`, since a return inside it ends only the lambda.
        with([&](auto& ws) {
            auto& lowest = beast::get_lowest_layer(ws);
            beast::error_code ec;
            // The socket is opened by hand so that the receive buffer can be sized before
            // connecting: TCP settles its window scaling while the connection is set up.
            lowest.socket().open(tcp::v4(), ec);
            if (receive_buffer > 0)
                lowest.socket().set_option(net::socket_base::receive_buffer_size(receive_buffer),
                                           ec);
            lowest.socket().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
            if (ec) {
                failure = "connect: " + ec.message();
                return;
            }
            lowest.socket().set_option(tcp::no_delay(true), ec);
            // The branch has to be discarded at compile time: the plain stream's next layer is a
            // TCP stream, which has no native_handle() or TLS handshake.
            if constexpr (std::is_same_v<std::decay_t<decltype(ws)>, TlsWs>) {
                // Both settings must come before the handshake: the name travels in the client's
                // first TLS message, and the callback checks the certificate against `host` while
                // the handshake runs.
                SSL_set_tlsext_host_name(ws.next_layer().native_handle(), host.c_str());
                ws.next_layer().set_verify_callback(ssl::host_name_verification(host));
                ws.next_layer().handshake(ssl::stream_base::client, ec);
                if (ec) {
                    failure = "tls: " + ec.message();
                    return;
                }
            }
            // The decorator edits the upgrade request, so it has to be set before the handshake
            // sends it.
            ws.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
                request.set(beast::http::field::user_agent, "Murmelo/1.3.0");
            }));
            websocket::response_type response;
            ws.handshake(response, host, path, ec);
            // Stored before the error check, so that status() still tells how the server answered
            // when it refused the upgrade. It stays 0 when the TCP connect or the TLS handshake
            // failed earlier.
            status_ = static_cast<int>(response.result_int());
            if (ec) {
                failure = "handshake: " + ec.message();
                return;
            }
            // A message above 65536 bytes makes the read fail, and read() then treats the
            // connection as ended.
            ws.read_message_max(64 * 1024);
            ok = true;
        });
        error_ = failure;
        return ok;
    }

    const std::string& error() const { return error_; }
    int status() const { return status_; }

    bool send_text(const std::string& text) { return send(text, false); }
    bool send_json(const nlohmann::json& message) { return send(message.dump(), false); }
    bool send_binary(const std::string& bytes) { return send(bytes, true); }

    // The next message, or none at the time-out or when the connection ended.
    std::optional<WsMessage> read(Ms timeout = Ms(2000)) {
        if (ended_) return std::nullopt;
        // A read left over from an earlier time-out is waited for again, not started twice: Beast
        // permits only one outstanding read on a stream.
        if (!reading_) start_read();
        run_until([&] { return read_done_; }, timeout);
        // At a time-out reading_ stays true, so a message that arrives late goes to the next call
        // and is not lost.
        if (!read_done_) return std::nullopt;
        read_done_ = false;
        reading_ = false;
        // Any read error counts as the end, whether it was a close frame, a dropped connection or
        // an oversized message.
        if (read_error_) {
            ended_ = true;
            return std::nullopt;
        }
        WsMessage message{read_text_, beast::buffers_to_string(buffer_.data())};
        // The buffer is emptied after the copy, because the next read appends to it and would
        // otherwise return both messages as one.
        buffer_.consume(buffer_.size());
        return message;
    }

    // The next text message with "t" equal to `kind`, skipping the others.
    std::optional<nlohmann::json> read_kind(const std::string& kind, Ms timeout = Ms(2000)) {
        // The deadline is fixed once, so skipped messages do not extend the wait: with 2000 ms,
        // one skipped after 1500 ms leaves 500 ms for the rest.
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            auto left = std::chrono::duration_cast<Ms>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            auto message = read(left);
            if (!message) return std::nullopt;
            if (!message->text) continue;
            // With exceptions turned off, bad JSON yields a discarded value, which is_object()
            // rejects; value() would throw on anything but an object.
            auto j = nlohmann::json::parse(message->data, nullptr, false);
            if (j.is_object() && j.value("t", "") == kind) return j;
        }
    }

    // The next binary message, skipping text.
    std::optional<std::string> read_binary(Ms timeout = Ms(2000)) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            auto left = std::chrono::duration_cast<Ms>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            auto message = read(left);
            if (!message) return std::nullopt;
            // Text messages passed over here are dropped, so a later read_kind() will not find
            // them.
            if (!message->text) return message->data;
        }
    }

    // Reads until the connection ends; true when it did within the time-out.
    bool wait_closed(Ms timeout = Ms(3000)) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        // Messages that arrive before the end are read and thrown away.
        while (!ended_) {
            auto left = std::chrono::duration_cast<Ms>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            read(left);
        }
        return true;
    }
    // The close code the server sent (0 when none).
    int close_code() {
        int code = 0;
        // Beast fills in the reason when a read or a closing handshake receives the close frame,
        // so let wait_closed() or close_cleanly() finish first.
        with([&](auto& ws) { code = ws.reason().code; });
        return code;
    }
    std::string close_text() {
        std::string text;
        with([&](auto& ws) {
            text = std::string(ws.reason().reason.data(), ws.reason().reason.size());
        });
        return text;
    }
    bool ended() const { return ended_; }

    // The welcome's id, read from the first messages.
    uint32_t read_welcome(Ms timeout = Ms(2000)) {
        auto w = read_kind("welcome", timeout);
        // An id of 0 stands for no welcome within the time-out; messages ahead of the welcome are
        // consumed.
        return w ? (*w)["id"].get<uint32_t>() : 0;
    }

    // True means that the ping was written, not that a pong came back; Beast handles pongs inside
    // reads.
    bool send_ping() {
        bool done = false, ok = false;
        with([&](auto& ws) {
            ws.async_ping({}, [&](const beast::error_code& ec) {
                done = true;
                ok = !ec;
            });
        });
        run_until([&] { return done; }, Ms(5000));
        return ok;
    }

    // Starts the closing handshake from this side; true when it ended cleanly
    // (the relay answered with its close frame).
    bool close_cleanly(Ms timeout = Ms(3000)) {
        bool done = false, ok = false;
        with([&](auto& ws) {
            ws.async_close(websocket::close_code::normal, [&](const beast::error_code& ec) {
                done = true;
                ok = !ec;
            });
        });
        // A read still pending ends along with the connection, so its handler is awaited too;
        // without a pending read, only the close itself counts.
        run_until([&] { return done && (!reading_ || read_done_); }, timeout);
        // Set even after a time-out, so later reads and sends return at once.
        ended_ = true;
        return done && ok;
    }

    // Drops the TCP connection with no WebSocket close frame, so the server sees the connection
    // break off instead of a closing handshake.
    void close_socket() {
        with([](auto& ws) { beast::get_lowest_layer(ws).socket().close(); });
        ended_ = true;
    }

private:
    using PlainWs = websocket::stream<beast::tcp_stream>;
    using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

    // Before connect() there is no stream and `f` is not called, so callers keep their initial
    // values, such as close code 0.
    template <class F>
    void with(F&& f) {
        if (plain_)
            f(*plain_);
        else if (secure_)
            f(*secure_);
    }

    template <class Done>
    void run_until(Done done, Ms timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        // An io_context that ran out of work stays stopped and would return at once from every run
        // until it is restarted.
        ioc_.restart();
        while (!done()) {
            auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) break;
            // One operation may take several handlers, hence the loop around single steps. The
            // handler that runs may also belong to a pending read and not to the operation being
            // awaited.
            if (ioc_.run_one_for(left) == 0 && ioc_.stopped()) ioc_.restart();
        }
    }

    void start_read() {
        reading_ = true;
        read_done_ = false;
        with([&](auto& ws) {
            // The handler only records the outcome; got_text() is taken here, while it still
            // describes the message just finished.
            ws.async_read(buffer_, [this, &ws](const beast::error_code& ec, size_t) {
                read_done_ = true;
                read_error_ = static_cast<bool>(ec);
                read_text_ = ws.got_text();
            });
        });
    }

    bool send(const std::string& bytes, bool binary) {
        if (ended_) return false;
        bool done = false, ok = false;
        with([&](auto& ws) {
            // Sets the opcode for the write that follows, and is set each time because the stream
            // keeps the last choice.
            ws.binary(binary);
            // net::buffer() refers to the caller's string without copying it, so the string has to
            // live until the write completes.
            ws.async_write(net::buffer(bytes), [&](const beast::error_code& ec, size_t) {
                done = true;
                ok = !ec;
            });
        });
        run_until([&] { return done; }, Ms(5000));
        return ok;
    }

    // Declared before the streams so that it is destroyed after them: their sockets are bound to
    // it.
    net::io_context ioc_;
    std::unique_ptr<PlainWs> plain_;
    std::unique_ptr<TlsWs> secure_;
    beast::flat_buffer buffer_;
    // reading_ lasts from the start of a read until read() collects it, and read_done_ is set once
    // its handler ran. Both true means a result is waiting; read_error_ and read_text_ mean
    // something only then.
    bool reading_ = false, read_done_ = false, read_error_ = false, read_text_ = false;
    bool ended_ = false;
    int status_ = 0;
    std::string error_;
};

// A voice frame as the module sends it: position, then the packet.
inline std::string voice_frame(float x, float y, float z, const std::string& packet) {
    // Three 4-byte floats in the machine's own byte order, so a 5-byte packet makes a 17-byte
    // frame.
    std::string frame(12, '\0');
    float position[3] = {x, y, z};
    std::memcpy(frame.data(), position, sizeof position);
    return frame + packet;
}

inline nlohmann::json join_message(const std::string& room, const std::string& name = "",
                                   bool echo = false) {
    // nlohmann reads a list made up of pairs that each begin with a string as an object, not as an
    // array.
    return {{"t", "join"},   {"v", 1},     {"room", room},   {"echo", echo},     {"name", name},
            {"account", ""}, {"agent", 0}, {"muted", false}, {"deafened", false}};
}

// The id of the member a relayed frame comes from (0 for a runt).
inline uint32_t sender_of(const std::string& frame) {
    uint32_t id = 0;
    // Copied with memcpy because the string's bytes need not be aligned for a uint32_t; a frame of
    // exactly 4 bytes still gives an id.
    if (frame.size() >= 4) std::memcpy(&id, frame.data(), 4);
    return id;
}

// The HTTP status the relay answers a request with (0 when it does not).
inline int http_status(uint16_t port, const std::string& target, bool upgrade) {
    namespace http = beast::http;
    net::io_context ioc;
    beast::tcp_stream stream(ioc);
    beast::error_code ec;
    stream.expires_after(std::chrono::seconds(5));
    stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return 0;
    http::request<http::empty_body> request(http::verb::get, target, 11);
    request.set(http::field::host, "localhost");
    // These fields turn the GET into a WebSocket opening request; without them the same target is
    // asked for as plain HTTP.
    if (upgrade) {
        request.set(http::field::connection, "Upgrade");
        request.set(http::field::upgrade, "websocket");
        request.set(http::field::sec_websocket_version, "13");
        request.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    }
    http::write(stream, request, ec);
    if (ec) return 0;
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(stream, buffer, response, ec);
    if (ec && ec != http::error::end_of_stream) return 0;
    return static_cast<int>(response.result_int());
}

} // namespace relay_test
