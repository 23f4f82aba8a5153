#include "relay_server.h"

#include "session_stream.h"
#include "tls_handshakes.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fmt/format.h>
#include <list>
#include <memory>
#include <optional>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

namespace relay_server {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

using PlainWs = websocket::stream<SessionStream<tcp::socket>>;
using TlsWs = websocket::stream<SessionStream<TlsSocket>>;

constexpr size_t kRequestHeaderLimit = 8192;
constexpr size_t kCloseReasonLimit = 123; // a close frame's payload is at most 125 bytes
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
constexpr int64_t kAddressSweep = kNsPerSecond;

int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Writes a line to stderr; a reader that went away (EPIPE, with SIGPIPE
// ignored) loses the line, nothing else.
void write_stderr(const std::string& line) {
    std::string text = line + "\n";
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
    auto address = endpoint.address();
    if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
    return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

std::string key_of(const net::ip::address& address) {
    if (!address.is_v6()) return address.to_string();
    net::ip::address_v6 v6 = address.to_v6();
    if (v6.is_v4_mapped()) return net::ip::make_address_v4(net::ip::v4_mapped, v6).to_string();
    net::ip::address_v6::bytes_type bytes = v6.to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return net::ip::address_v6(bytes).to_string() + "/64";
}

// Connections from one address (key_of): how many are open, and the rate
// of new ones.
struct AddressState {
    size_t connections = 0;
    TokenBucket connects;
};

// The part of a session that does not depend on the stream type.
struct SessionCore {
    Server* server = nullptr;
    std::string peer;                      // "address:port"
    std::string address;                   // key_of the address, for the per-address count
    void (*stop)(SessionCore*) = nullptr;  // the relay is stopping
    void (*flush)(SessionCore*) = nullptr; // write what the hub has for it
    void (*evict)(SessionCore*) = nullptr; // end its handshake to make room
    bool flush_queued = false;             // in server.dirty
    bool in_ticker = false;                // in server.ticker_waiting
    int64_t last_flush_ns = INT64_MIN / 2;
    bool handshaking = false; // in server.handshaking, at handshake_pos
    std::list<SessionCore*>::iterator handshake_pos;
};

} // namespace

struct Server {
    // Declared before the io_context, so that sessions the io_context still
    // holds when it is destroyed can reach them.
    ServerConfig config;
    Hub hub;
    std::optional<ssl::context> tls;
    TlsHandshakes* handshakes = nullptr; // the thread of TLS handshakes, with TLS
    uint64_t last_tls_id = 0;
    std::unordered_set<SessionCore*> sessions;
    std::unordered_map<std::string, AddressState> per_address;
    std::list<SessionCore*> handshaking; // oldest first
    bool stopping = false;
    bool torn_down = false;
    uint16_t port = 0;
    int64_t last_refusal_log_ns = 0;
    uint64_t refusals_unlogged = 0;
    int64_t last_sweep_ns = 0;
    // Sessions with something to write, flushed at the end of the loop's turn;
    // those written to less than a flush interval ago wait for the ticker. A
    // session that goes takes itself out (it can only go between handlers,
    // never while a batch is walked).
    std::vector<SessionCore*> dirty, dirty_batch;
    bool flush_posted = false;
    std::vector<SessionCore*> ticker_waiting, ticker_batch;
    bool ticker_armed = false;

    net::io_context ioc{1};
    tcp::acceptor acceptor{ioc};
    net::steady_timer accept_timer{ioc};
    net::steady_timer tick_timer{ioc};
    net::steady_timer flush_ticker{ioc};
    net::signal_set signals{ioc};

    int64_t now() const { return config.clock ? config.clock() : steady_ns(); }
    void log(const std::string& line) const {
        if (config.log)
            config.log(line);
        else
            write_stderr(line);
    }
};

namespace {

std::chrono::nanoseconds to_duration(int64_t ns) {
    return std::chrono::nanoseconds(ns);
}

std::string describe_end(const beast::error_code& ec) {
    if (ec == websocket::error::closed) return "closed by the client";
    if (ec == net::error::eof || ec == net::error::connection_reset ||
        ec == net::error::broken_pipe || ec == beast::error::timeout)
        return "the connection was lost";
    if (ec == net::error::operation_aborted) return "closed by the relay";
    return fmt::format("the connection failed: {}", ec.message());
}

void run_ticker(Server& s);

// Writes the sessions that were given something in this turn of the loop,
// each at once or, when it was written to less than a flush interval ago,
// at the ticker's next turn.
void flush_dirty(Server& s) {
    s.flush_posted = false;
    int64_t now = s.now();
    int64_t interval = s.config.flush_interval_ns;
    s.dirty_batch.swap(s.dirty);
    for (SessionCore* core : s.dirty_batch) {
        core->flush_queued = false;
        if (core->in_ticker) continue;
        if (interval > 0 && now - core->last_flush_ns < interval) {
            core->in_ticker = true;
            s.ticker_waiting.push_back(core);
            continue;
        }
        core->last_flush_ns = now;
        core->flush(core);
    }
    s.dirty_batch.clear();
    if (!s.ticker_waiting.empty()) run_ticker(s);
}

void run_ticker(Server& s) {
    if (s.ticker_armed) return;
    s.ticker_armed = true;
    s.flush_ticker.expires_after(to_duration(s.config.flush_interval_ns));
    s.flush_ticker.async_wait([&s](const beast::error_code&) {
        s.ticker_armed = false;
        int64_t now = s.now();
        s.ticker_batch.swap(s.ticker_waiting);
        for (SessionCore* core : s.ticker_batch) {
            core->in_ticker = false;
            core->last_flush_ns = now;
            core->flush(core);
        }
        s.ticker_batch.clear();
    });
}

void queue_flush(Server& s, SessionCore* core) {
    if (!s.config.coalesce_writes) return core->flush(core);
    if (core->flush_queued) return;
    core->flush_queued = true;
    s.dirty.push_back(core);
    if (s.flush_posted) return;
    s.flush_posted = true;
    net::post(s.ioc, [&s] { flush_dirty(s); });
}

bool should_log(Server& s, LogKind kind) {
    return !s.stopping && hub_log_admit(s.hub, kind, s.now());
}

template <class Ws>
struct Session : SessionCore, std::enable_shared_from_this<Session<Ws>> {
    static constexpr bool kTls = std::is_same_v<Ws, TlsWs>;

    // What every write looks at first, next to the core's fields.
    HubClient* client = nullptr;
    bool open = false;
    bool pinging = false;
    bool closing = false;
    bool closed = false;
    bool peer_closing = false; // the client's close frame came
    bool tls_pending = false;  // its TLS handshake is with the handshake thread
    uint64_t tls_id = 0;
    FrameWriter<typename Ws::next_layer_type::next_layer_type> writer;
    Ws ws;
    beast::flat_buffer buffer;
    std::optional<http::request_parser<http::empty_body>> parser;
    http::response<http::string_body> refusal;
    net::steady_timer timer; // the handshake's deadline, then the closing handshake's
    // Why the meter ended the read: over the frame rate, or a message in too
    // many fragments.
    std::string metered;
    std::string end_reason;

    template <class... Args>
    Session(Server& owner, std::string peer_text, std::string address_key, Args&&... args)
        : ws(std::forward<Args>(args)...), timer(owner.ioc) {
        ws.next_layer().set_writer(writer);
        writer.attach(ws.next_layer().next_layer());
        server = &owner;
        peer = std::move(peer_text);
        address = std::move(address_key);
        stop = &Session::stop_core;
        flush = &Session::flush_core;
        evict = &Session::evict_core;
        owner.sessions.insert(this);
        owner.per_address[address].connections++;
        handshaking = true;
        handshake_pos = owner.handshaking.insert(owner.handshaking.end(), this);
    }

    ~Session() {
        Server& s = *server;
        abandon_tls();
        s.sessions.erase(static_cast<SessionCore*>(this));
        if (flush_queued) std::erase(s.dirty, this);
        if (in_ticker) std::erase(s.ticker_waiting, this);
        leave_handshakes();
        auto it = s.per_address.find(address);
        if (it != s.per_address.end() && it->second.connections > 0) it->second.connections--;
        if (client) {
            std::string reason = client->outbox.close_requested
                                     ? "dropped: " + client->outbox.close_reason
                                     : (end_reason.empty() ? "the connection ended" : end_reason);
            hub_disconnect(s.hub, client->id, reason);
        }
    }

    Hub& hub() { return server->hub; }
    // The layer below the WebSocket: TLS or TCP.
    auto& transport() { return ws.next_layer().next_layer(); }
    tcp::socket& socket() { return beast::get_lowest_layer(ws); }

    void leave_handshakes() {
        if (!handshaking) return;
        handshaking = false;
        server->handshaking.erase(handshake_pos);
    }

    void start(int64_t handshake_ns) {
        writer.set_owner(this->weak_from_this());
        StreamHooks hooks;
        hooks.user = this;
        hooks.take = &Session::take;
        hooks.wrote = &Session::wrote;
        hooks.blocked = &Session::blocked;
        hooks.drained = &Session::drained;
        hooks.failed = &Session::failed;
        hooks.frames = &Session::frames;
        writer.set_hooks(hooks);
        beast::error_code ec;
        socket().native_non_blocking(true, ec);
        timer.expires_after(to_duration(handshake_ns));
        timer.async_wait([self = this->shared_from_this()](const beast::error_code& e) {
            if (!e && !self->open && !self->closed)
                self->fail_handshake("the handshake did not finish in time", std::string());
        });
        if constexpr (kTls)
            begin_tls();
        else
            read_request();
    }

    // The TLS handshake goes to its thread, with a socket of its own (a dup),
    // and comes back to the loop in on_tls.
    void begin_tls() {
        int fd = ::dup(socket().native_handle());
        SslPtr ssl = fd < 0 ? nullptr : tls_new_session(server->tls->native_handle(), fd);
        if (!ssl) {
            if (fd >= 0) ::close(fd);
            return fail_handshake("the TLS handshake failed", std::string("no session"));
        }
        tls_id = ++server->last_tls_id;
        tls_pending = true;
        tls_handshake_begin(*server->handshakes, tls_id, fd, std::move(ssl),
                            [weak = this->weak_from_this()](SslPtr done, const std::string& error) {
                                if (auto self = weak.lock()) self->on_tls(std::move(done), error);
                            });
    }

    void on_tls(SslPtr ssl, const std::string& error) {
        tls_pending = false;
        if (closed) return;
        if (!ssl) return fail_handshake("the TLS handshake failed", error);
        if constexpr (kTls) transport().adopt(std::move(ssl));
        read_request();
    }

    void abandon_tls() {
        if (!tls_pending) return;
        tls_pending = false;
        tls_handshake_abandon(*server->handshakes, tls_id);
    }

    void fail_handshake(const char* what, const beast::error_code& ec) {
        if (ec == net::error::operation_aborted) return hard_close();
        fail_handshake(what, ec ? ec.message() : std::string());
    }

    void fail_handshake(const char* what, const std::string& detail) {
        if (closed) return;
        if (should_log(*server, LogKind::Handshake))
            server->log(fmt::format("relay: connection from {} ended before the upgrade: {}{}",
                                    peer, what,
                                    detail.empty() ? std::string() : " (" + detail + ")"));
        hard_close();
    }

    void read_request() {
        parser.emplace();
        parser->header_limit(kRequestHeaderLimit);
        parser->body_limit(0);
        http::async_read(transport(), buffer, *parser,
                         [self = this->shared_from_this()](const beast::error_code& ec, size_t) {
                             self->on_request(ec);
                         });
    }

    void on_request(const beast::error_code& ec) {
        if (closed) return;
        if (ec) return fail_handshake("no upgrade request", ec);
        const auto& request = parser->get();
        beast::string_view target = request.target();
        beast::string_view path = target.substr(0, target.find('?'));
        if (path != "/voice")
            return refuse(http::status::not_found, "not found: the relay is at /voice\n");
        if (!websocket::is_upgrade(request))
            return refuse(http::status::upgrade_required,
                          "this is a WebSocket endpoint: GET /voice with an upgrade\n");
        if (hub().clients.size() >= server->config.max_clients)
            return refuse(http::status::service_unavailable,
                          "the relay is full; try again later\n");
        ws.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
            response.set(http::field::server, "murmelo_relay");
        }));
        ws.async_accept(request, [self = this->shared_from_this()](const beast::error_code& e) {
            self->on_accept(e);
        });
    }

    void refuse(http::status status, const char* body) {
        if (should_log(*server, LogKind::Http))
            server->log(
                fmt::format("relay: answered {} with HTTP {}", peer, static_cast<int>(status)));
        refusal = http::response<http::string_body>(status, parser->get().version());
        refusal.set(http::field::server, "murmelo_relay");
        refusal.set(http::field::content_type, "text/plain");
        refusal.keep_alive(false);
        refusal.body() = body;
        refusal.prepare_payload();
        http::async_write(transport(), refusal,
                          [self = this->shared_from_this()](const beast::error_code&, size_t) {
                              self->hard_close();
                          });
    }

    void on_accept(const beast::error_code& ec) {
        parser.reset();
        if (closed) return;
        if (ec) return fail_handshake("the WebSocket upgrade failed", ec);
        if (server->stopping) return hard_close();
        leave_handshakes();
        timer.cancel();
        websocket::stream_base::timeout timeouts;
        timeouts.handshake_timeout = to_duration(server->config.close_grace_ns);
        timeouts.idle_timeout = websocket::stream_base::none();
        timeouts.keep_alive_pings = false;
        ws.set_option(timeouts);
        ws.read_message_max(server->config.limits.largest_incoming);
        // Pings and pongs count against the control rate (each ping makes
        // Beast write a pong). Nothing is started from inside the callback:
        // a drop waits for the next turn of the loop.
        ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::close) peer_closing = true;
            if (!client || kind == websocket::frame_type::close) return;
            if (hub_receive_control_frame(hub(), *client, kind == websocket::frame_type::pong,
                                          server->now()))
                return;
            net::post(ws.get_executor(), [self = this->shared_from_this()] {
                if (self->client && !self->closed)
                    hub_drop(self->hub(), *self->client, kClosePolicy,
                             control_rate_reason(self->server->config.limits));
            });
        });
        open = true;
        client = hub_connect(hub(), peer, server->now(), &Session::wake, this);
        kick();
        read();
    }

    void read() {
        ws.async_read(buffer, [self = this->shared_from_this()](const beast::error_code& ec,
                                                                size_t) { self->on_read(ec); });
    }

    void on_read(const beast::error_code& ec) {
        if (ec) {
            if (!metered.empty() && !client->outbox.close_requested)
                hub_drop(hub(), *client, kCloseHard, metered);
            if (ec == websocket::error::message_too_big && !client->outbox.close_requested)
                hub_drop(hub(), *client, kCloseTooBig,
                         fmt::format("sent a message over {} bytes",
                                     server->config.limits.largest_incoming));
            if (end_reason.empty()) end_reason = describe_end(ec);
            return hard_close();
        }
        if (!closing) {
            auto data = buffer.data();
            if (ws.got_text())
                hub_receive_text(
                    hub(), *client,
                    std::string_view(static_cast<const char*>(data.data()), data.size()),
                    server->now());
            else
                hub_receive_binary(hub(), *client, static_cast<const uint8_t*>(data.data()),
                                   data.size(), server->now());
        }
        buffer.consume(buffer.size());
        if (closed) return;
        read(); // also while closing: the client's close frame comes this way
    }

    static void wake(void* user) { static_cast<Session*>(user)->kick(); }

    // What the hub asks for this client: a close, a WebSocket ping, writes.
    void kick() {
        if (!open || closing || closed || server->torn_down) return;
        if (client->outbox.close_requested)
            return begin_close(client->outbox.close_code, client->outbox.close_reason);
        if (client->liveness.ws_ping_wanted && !pinging) {
            client->liveness.ws_ping_wanted = false;
            pinging = true;
            ws.async_ping({}, [self = this->shared_from_this()](const beast::error_code&) {
                self->pinging = false;
            });
        }
        queue_flush(*server, this);
    }

    // The stream's hooks.
    static bool take(void* user, SharedFrame& frame) {
        auto* self = static_cast<Session*>(user);
        // Once a close frame went either way, no more data frames.
        if (!self->open || self->closing || self->closed || self->peer_closing) return false;
        std::optional<OutMessage> message = hub_next_message(self->hub(), *self->client);
        if (!message) return false;
        frame = std::move(message->frame);
        return true;
    }
    static void wrote(void* user) {
        auto* self = static_cast<Session*>(user);
        if (!self->closed && !self->server->torn_down) queue_flush(*self->server, self);
    }
    static void blocked(void* user) {
        auto* self = static_cast<Session*>(user);
        if (self->client) hub_write_blocked(self->hub(), *self->client, self->server->now());
    }
    static void drained(void* user) {
        auto* self = static_cast<Session*>(user);
        if (self->client) hub_write_done(self->hub(), *self->client);
    }
    static void failed(void* user, const beast::error_code& ec) {
        auto* self = static_cast<Session*>(user);
        if (self->end_reason.empty() && !self->closing) self->end_reason = describe_end(ec);
        self->hard_close();
    }
    static bool frames(void* user, size_t count, bool split) {
        auto* self = static_cast<Session*>(user);
        if (!self->client) return true;
        if (split) {
            self->metered =
                fmt::format("sent a message in more than {} fragments", FrameMeter::kMostFragments);
            return false;
        }
        if (hub_receive_frames(self->hub(), *self->client, count, self->server->now())) return true;
        self->metered = frame_rate_reason(self->server->config.limits);
        return false;
    }

    void begin_close(uint16_t code, const std::string& reason) {
        if (closing || closed) return;
        closing = true;
        if (code == kCloseHard) return hard_close();
        timer.expires_after(to_duration(server->config.close_grace_ns));
        timer.async_wait([self = this->shared_from_this()](const beast::error_code& ec) {
            if (!ec) self->hard_close();
        });
        websocket::close_reason frame(static_cast<websocket::close_code>(code),
                                      reason.substr(0, kCloseReasonLimit));
        ws.async_close(frame, [self = this->shared_from_this()](const beast::error_code& ec) {
            if (ec) self->hard_close();
        });
    }

    void hard_close() {
        if (closed) return;
        closed = true;
        open = false;
        timer.cancel();
        leave_handshakes();
        abandon_tls();
        beast::error_code ignored;
        socket().close(ignored);
    }

    static void flush_core(SessionCore* core) {
        auto* self = static_cast<Session*>(core);
        if (!self->closed) self->writer.flush();
    }

    static void evict_core(SessionCore* core) {
        static_cast<Session*>(core)->fail_handshake(
            "more handshakes in progress than allowed; this was the oldest", std::string());
    }

    static void stop_core(SessionCore* core) {
        auto* self = static_cast<Session*>(core);
        if (self->open && self->client)
            self->begin_close(kCloseGoingAway, "the relay is stopping");
        else
            self->hard_close();
    }
};

// Forgets addresses with no connection whose connection rate has recovered.
void sweep_addresses(Server& s, int64_t now) {
    if (now - s.last_sweep_ns < kAddressSweep) return;
    s.last_sweep_ns = now;
    double burst =
        std::max(static_cast<double>(s.config.max_per_address), 2 * s.config.connects_per_second);
    std::erase_if(s.per_address, [&](const auto& entry) {
        return entry.second.connections == 0 &&
               bucket_full(entry.second.connects, s.config.connects_per_second, burst, now);
    });
}

void start_tick(Server& s) {
    s.tick_timer.expires_after(to_duration(s.config.tick_ns));
    s.tick_timer.async_wait([&s](const beast::error_code& ec) {
        if (ec || s.stopping) return;
        int64_t now = s.now();
        hub_tick(s.hub, now);
        sweep_addresses(s, now);
        start_tick(s);
    });
}

void begin_shutdown(Server& s, const std::string& why) {
    if (s.stopping) return;
    s.stopping = true;
    s.log(fmt::format("relay: stopping ({}); closing {} connections", why, s.sessions.size()));
    for (const auto& [id, client] : s.hub.clients) hub_log_voice_tally(s.hub, *client);
    s.hub.quiet = true;
    beast::error_code ignored;
    s.acceptor.close(ignored);
    s.accept_timer.cancel();
    s.tick_timer.cancel();
    s.signals.cancel(ignored);
    std::vector<SessionCore*> open(s.sessions.begin(), s.sessions.end());
    for (SessionCore* core : open) core->stop(core);
}

// One log line a second at most for refused connections, so that a flood
// does not flood the log.
void log_refusal(Server& s, const std::string& line) {
    int64_t now = s.now();
    if (s.last_refusal_log_ns != 0 && now - s.last_refusal_log_ns < kNsPerSecond) {
        s.refusals_unlogged++;
        return;
    }
    std::string extra =
        s.refusals_unlogged ? fmt::format(" ({} more not logged)", s.refusals_unlogged) : "";
    s.refusals_unlogged = 0;
    s.last_refusal_log_ns = now;
    s.log(line + extra);
}

void on_accepted(Server& s, tcp::socket socket) {
    beast::error_code ec;
    tcp::endpoint remote = socket.remote_endpoint(ec);
    if (ec) return;
    const ServerConfig& config = s.config;
    std::string peer = endpoint_text(remote);
    std::string key = key_of(remote.address());
    int64_t now = s.now();
    if (s.hub.clients.size() >= config.max_clients) {
        log_refusal(s, fmt::format("relay: refused a connection from {}: {} clients already", peer,
                                   s.hub.clients.size()));
        return;
    }
    double burst =
        std::max(static_cast<double>(config.max_per_address), 2 * config.connects_per_second);
    auto [it, added] = s.per_address.try_emplace(key);
    AddressState& from = it->second;
    if (added) from.connects = {burst, now};
    if (from.connections >= config.max_per_address) {
        log_refusal(s, fmt::format("relay: refused a connection from {}: {} connections from that "
                                   "address already",
                                   peer, from.connections));
        return;
    }
    if (!bucket_take(from.connects, config.connects_per_second, burst, now)) {
        log_refusal(s, fmt::format("relay: refused a connection from {}: more than {} new "
                                   "connections a second from that address",
                                   peer, config.connects_per_second));
        return;
    }
    // Handshakes have their own cap, so that connections that never finish
    // theirs cannot take the places of clients; a new one ends the oldest.
    if (s.handshaking.size() >= config.max_handshakes) {
        SessionCore* oldest = s.handshaking.front();
        oldest->evict(oldest);
    }
    int64_t handshake_ns = s.handshaking.size() >= config.max_handshakes * 3 / 4
                               ? std::max<int64_t>(1, config.handshake_ns / 5)
                               : config.handshake_ns;
    socket.set_option(tcp::no_delay(true), ec);
    if (config.send_buffer_bytes > 0)
        socket.set_option(net::socket_base::send_buffer_size(config.send_buffer_bytes), ec);
    if (s.tls) {
        auto session = std::make_shared<Session<TlsWs>>(s, peer, key, std::move(socket));
        session->start(handshake_ns);
    } else {
        auto session = std::make_shared<Session<PlainWs>>(s, peer, key, std::move(socket));
        session->start(handshake_ns);
    }
}

void start_accept(Server& s) {
    s.acceptor.async_accept([&s](const beast::error_code& ec, tcp::socket socket) {
        if (s.stopping) return;
        if (ec) {
            if (ec == net::error::operation_aborted) return;
            // Out of descriptors and the like: wait a little instead of spinning.
            log_refusal(s, fmt::format("relay: accepting a connection failed: {}", ec.message()));
            s.accept_timer.expires_after(kAcceptRetry);
            s.accept_timer.async_wait([&s](const beast::error_code& e) {
                if (!e && !s.stopping) start_accept(s);
            });
            return;
        }
        on_accepted(s, std::move(socket));
        start_accept(s);
    });
}

} // namespace

std::string address_key(const std::string& address) {
    beast::error_code ec;
    net::ip::address parsed = net::ip::make_address(address, ec);
    return ec ? address : key_of(parsed);
}

void fit_checks(ServerConfig& config) {
    // Each client is looked at often enough for the shortest of its
    // intervals, and the ticks come often enough for the check groups.
    const HubLimits& limits = config.limits;
    int64_t shortest = std::min({limits.keepalive_ns, limits.idle_ns / 2, limits.stall_ns});
    config.limits.check_interval_ns =
        std::clamp<int64_t>(shortest / 4, 4 * kNsPerMs,
                            std::max<int64_t>(4 * kNsPerMs, config.limits.check_interval_ns));
    config.tick_ns = std::clamp<int64_t>(config.limits.check_interval_ns / kCheckGroups, kNsPerMs,
                                         std::max<int64_t>(kNsPerMs, config.tick_ns));
}

Server* server_create(const ServerConfig& config, std::string& error) {
    auto s = std::make_unique<Server>();
    s->config = config;
    fit_checks(s->config);
    s->hub.limits = s->config.limits;
    Server* raw = s.get();
    s->hub.log = [raw](const std::string& line) { raw->log(line); };

    beast::error_code ec;
    if (!config.cert_file.empty() || !config.key_file.empty()) {
        if (config.cert_file.empty() || config.key_file.empty()) {
            error = "TLS needs both --cert and --key";
            return nullptr;
        }
        s->tls.emplace(ssl::context::tls_server);
        s->tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                                ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                                ssl::context::no_tlsv1_1 | ssl::context::single_dh_use,
                            ec);
        // A renegotiation is a handshake that the connection rate does not
        // count; the module never asks for one. A client that closes its
        // socket without close_notify has gone like any other (each WebSocket
        // message carries its own length, so nothing can be cut unnoticed).
        SSL_CTX_set_options(s->tls->native_handle(),
                            SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
        s->tls->use_certificate_chain_file(config.cert_file, ec);
        if (ec) {
            error = fmt::format("could not read the certificate {}: {}", config.cert_file,
                                ec.message());
            return nullptr;
        }
        s->tls->use_private_key_file(config.key_file, ssl::context::pem, ec);
        if (ec) {
            error = fmt::format("could not read the key {}: {}", config.key_file, ec.message());
            return nullptr;
        }
    }

    auto address = net::ip::make_address(config.listen, ec);
    if (ec) {
        error = fmt::format("\"{}\" is not an IP address to listen on", config.listen);
        return nullptr;
    }
    tcp::endpoint endpoint(address, config.port);
    s->acceptor.open(endpoint.protocol(), ec);
    if (!ec) s->acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) s->acceptor.bind(endpoint, ec);
    if (!ec) s->acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        error = fmt::format("could not listen on {}: {}", endpoint_text(endpoint), ec.message());
        return nullptr;
    }
    tcp::endpoint bound = s->acceptor.local_endpoint(ec);
    s->port = bound.port();
    if (s->tls)
        s->log(fmt::format("relay: TLS with the certificate {}", config.cert_file));
    else
        s->log("relay: plain WebSocket without TLS (for local use)");
    // Before the line that tells the port: whoever waits for it finds the
    // relay's threads there.
    if (s->tls) s->handshakes = tls_handshakes_start(s->ioc.get_executor());
    s->log(fmt::format("relay: listening on {}", endpoint_text(bound)));
    return s.release();
}

uint16_t server_port(const Server& server) {
    return server.port;
}

void server_run(Server& s) {
    if (s.config.handle_signals) {
        s.signals.add(SIGINT);
        s.signals.add(SIGTERM);
        s.signals.async_wait([&s](const beast::error_code& ec, int number) {
            if (ec) return;
            begin_shutdown(s, number == SIGTERM ? "SIGTERM" : "SIGINT");
        });
    }
    start_accept(s);
    start_tick(s);
    s.ioc.run();
    s.log("relay: stopped");
}

void server_stop(Server& s) {
    net::post(s.ioc, [&s] { begin_shutdown(s, "asked to stop"); });
}

void server_destroy(Server* server) {
    if (!server) return;
    server->torn_down = true;
    server->hub.quiet = true;
    tls_handshakes_stop(server->handshakes);
    delete server;
}

HubStats server_stats(const Server& server) {
    return server.hub.stats;
}

} // namespace relay_server
