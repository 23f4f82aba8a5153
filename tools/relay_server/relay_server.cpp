#include "relay_server.h"

#include "coalescing_stream.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <chrono>
#include <csignal>
#include <fmt/format.h>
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

using PlainWs = websocket::stream<CoalescingStream<beast::tcp_stream>>;
using TlsWs = websocket::stream<CoalescingStream<beast::ssl_stream<beast::tcp_stream>>>;

constexpr size_t kRequestHeaderLimit = 8192;
constexpr size_t kCloseReasonLimit = 123; // a close frame's payload is at most 125 bytes
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
// Bytes written to a connection and not yet taken by the socket beyond which
// no further message is taken from the hub's queues for it.
constexpr size_t kBacklogLimit = 16384;

int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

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

// The part of a session that does not depend on the stream type.
struct SessionCore {
    Server* server = nullptr;
    std::string peer;    // "address:port"
    std::string address; // for the per-address count
    void (*stop)(SessionCore*) = nullptr;
};

} // namespace

struct Server {
    // Declared before the io_context, so that sessions the io_context still
    // holds when it is destroyed can reach them.
    ServerConfig config;
    Hub hub;
    std::optional<ssl::context> tls;
    std::unordered_set<SessionCore*> sessions;
    std::unordered_map<std::string, size_t> per_address;
    bool stopping = false;
    bool torn_down = false;
    uint16_t port = 0;
    int64_t last_refusal_log_ns = 0;
    uint64_t refusals_unlogged = 0;

    net::io_context ioc{1};
    tcp::acceptor acceptor{ioc};
    net::steady_timer accept_timer{ioc};
    net::steady_timer tick_timer{ioc};
    net::signal_set signals{ioc};
    std::optional<FlushTicker> ticker; // when writes are paced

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

template <class Ws>
struct Session : SessionCore, std::enable_shared_from_this<Session<Ws>> {
    static constexpr bool kTls = std::is_same_v<Ws, TlsWs>;

    Ws ws;
    beast::flat_buffer buffer;
    std::optional<http::request_parser<http::empty_body>> parser;
    http::response<http::string_body> refusal;
    net::steady_timer close_timer;
    HubClient* client = nullptr;
    bool open = false;
    bool blocked = false; // the connection's backlog is full; the hub's write is still open
    bool pinging = false;
    bool closing = false;
    bool closed = false;
    std::string end_reason;

    template <class... Args>
    Session(Server& owner, std::string peer_text, std::string address_text, Args&&... args)
        : ws(std::forward<Args>(args)...), close_timer(owner.ioc) {
        server = &owner;
        peer = std::move(peer_text);
        address = std::move(address_text);
        stop = &Session::stop_core;
        owner.sessions.insert(this);
        owner.per_address[address]++;
    }

    ~Session() {
        Server& s = *server;
        s.sessions.erase(static_cast<SessionCore*>(this));
        auto it = s.per_address.find(address);
        if (it != s.per_address.end() && --it->second == 0) s.per_address.erase(it);
        if (client) {
            std::string reason = client->close_requested
                                     ? "dropped: " + client->close_reason
                                     : (end_reason.empty() ? "the connection ended" : end_reason);
            hub_disconnect(s.hub, client->id, reason);
        }
    }

    Hub& hub() { return server->hub; }
    // The layer below the WebSocket and its write gathering: TLS or TCP.
    auto& transport() { return ws.next_layer().next_layer(); }

    void start() {
        ws.next_layer().set_owner(this->weak_from_this());
        ws.next_layer().set_immediate(!server->config.coalesce_writes);
        if (server->ticker) ws.next_layer().set_ticker(&*server->ticker);
        ws.next_layer().set_on_flushed([this](const beast::error_code& ec) { on_flushed(ec); });
        beast::get_lowest_layer(ws).expires_after(to_duration(server->config.handshake_ns));
        if constexpr (kTls) {
            transport().async_handshake(ssl::stream_base::server, [self = this->shared_from_this()](
                                                                      const beast::error_code& ec) {
                if (ec) return self->fail_handshake("the TLS handshake failed", ec);
                self->read_request();
            });
        } else {
            read_request();
        }
    }

    void fail_handshake(const char* what, const beast::error_code& ec) {
        if (!server->stopping && ec != net::error::operation_aborted)
            server->log(fmt::format("relay: connection from {} ended before the upgrade: {} ({})",
                                    peer, what, ec.message()));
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
        if (ec) return fail_handshake("no upgrade request", ec);
        const auto& request = parser->get();
        beast::string_view target = request.target();
        beast::string_view path = target.substr(0, target.find('?'));
        if (path != "/voice")
            return refuse(http::status::not_found, "not found: the relay is at /voice\n");
        if (!websocket::is_upgrade(request))
            return refuse(http::status::upgrade_required,
                          "this is a WebSocket endpoint: GET /voice with an upgrade\n");
        ws.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
            response.set(http::field::server, "murmelo_relay");
        }));
        ws.async_accept(request, [self = this->shared_from_this()](const beast::error_code& e) {
            self->on_accept(e);
        });
    }

    void refuse(http::status status, const char* body) {
        server->log(fmt::format("relay: answered {} with HTTP {}", peer, static_cast<int>(status)));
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
        if (ec) return fail_handshake("the WebSocket upgrade failed", ec);
        if (server->stopping) return hard_close();
        beast::get_lowest_layer(ws).expires_never();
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
            if (!client || kind == websocket::frame_type::close) return;
            if (hub_receive_control_frame(hub(), *client, server->now())) return;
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
            if (ec == websocket::error::message_too_big && !client->close_requested)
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

    // Moves what the hub has for this client into the connection's buffer,
    // as far as the connection keeps up.
    void kick() {
        if (!open || closing || closed || server->torn_down) return;
        if (client->close_requested) return begin_close(client->close_code, client->close_reason);
        if (client->ws_ping_wanted && !pinging) {
            client->ws_ping_wanted = false;
            pinging = true;
            ws.async_ping({}, [self = this->shared_from_this()](const beast::error_code&) {
                self->pinging = false;
            });
        }
        // Once a close frame went either way, no more data frames.
        if (blocked || !ws.is_open()) return;
        auto& out = ws.next_layer();
        int64_t now = server->now();
        while (std::optional<OutMessage> message = hub_next_message(hub(), *client, now)) {
            out.append_message(message->binary(), *message->bytes);
            // Taken, not yet sent: while the connection is this far behind,
            // the hub's write stays open, so that a stall shows there.
            if (out.backlog() >= kBacklogLimit) {
                blocked = true;
                return;
            }
            hub_write_done(hub(), *client);
        }
    }

    void on_flushed(const beast::error_code& ec) {
        if (closed || !client) return;
        if (ec) {
            if (end_reason.empty() && !closing) end_reason = describe_end(ec);
            return hard_close();
        }
        if (blocked && ws.next_layer().backlog() < kBacklogLimit) {
            blocked = false;
            hub_write_done(hub(), *client);
            kick();
        }
    }

    void begin_close(uint16_t code, const std::string& reason) {
        if (closing || closed) return;
        closing = true;
        if (code == kCloseHard) return hard_close();
        close_timer.expires_after(to_duration(server->config.close_grace_ns));
        close_timer.async_wait([self = this->shared_from_this()](const beast::error_code& ec) {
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
        close_timer.cancel();
        beast::get_lowest_layer(ws).close();
    }

    static void stop_core(SessionCore* core) {
        auto* self = static_cast<Session*>(core);
        if (self->open && self->client)
            self->begin_close(kCloseGoingAway, "the relay is stopping");
        else
            self->hard_close();
    }
};

void start_tick(Server& s) {
    s.tick_timer.expires_after(to_duration(s.config.tick_ns));
    s.tick_timer.async_wait([&s](const beast::error_code& ec) {
        if (ec || s.stopping) return;
        hub_tick(s.hub, s.now());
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
    std::string peer = endpoint_text(remote);
    std::string address = remote.address().to_string();
    if (s.sessions.size() >= s.config.max_clients) {
        log_refusal(s, fmt::format("relay: refused a connection from {}: {} connections already",
                                   peer, s.sessions.size()));
        return;
    }
    auto it = s.per_address.find(address);
    if (it != s.per_address.end() && it->second >= s.config.max_per_address) {
        log_refusal(s, fmt::format("relay: refused a connection from {}: {} connections from that "
                                   "address already",
                                   peer, it->second));
        return;
    }
    socket.set_option(tcp::no_delay(true), ec);
    if (s.config.send_buffer_bytes > 0)
        socket.set_option(net::socket_base::send_buffer_size(s.config.send_buffer_bytes), ec);
    if (s.tls) {
        auto session =
            std::make_shared<Session<TlsWs>>(s, peer, address, std::move(socket), *s.tls);
        session->start();
    } else {
        auto session = std::make_shared<Session<PlainWs>>(s, peer, address, std::move(socket));
        session->start();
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

Server* server_create(const ServerConfig& config, std::string& error) {
    auto s = std::make_unique<Server>();
    s->config = config;
    s->hub.limits = config.limits;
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
    if (config.coalesce_writes && config.flush_interval_ns > 0)
        s->ticker.emplace(s->ioc.get_executor(), config.flush_interval_ns);
    tcp::endpoint bound = s->acceptor.local_endpoint(ec);
    s->port = bound.port();
    if (s->tls)
        s->log(fmt::format("relay: TLS with the certificate {}", config.cert_file));
    else
        s->log("relay: plain WebSocket without TLS (for local use)");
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
    delete server;
}

HubStats server_stats(const Server& server) {
    return server.hub.stats;
}

} // namespace relay_server
