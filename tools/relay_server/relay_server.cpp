// The relay's network side: the server record's life (create, run, stop,
// destroy), the loop's turn that flushes what the sessions were given, the
// hub's tick and the clean stop. The listener is in listener.cpp, a
// client's connection in session.h.
#include "relay_server.h"

#include "cluster.h"
#include "metrics.h"
#include "server_state.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fmt/format.h>
#include <memory>
#include <random>
#include <unistd.h>

namespace relay_server {

namespace websocket = beast::websocket;
namespace ssl = net::ssl;

// The steady clock does not jump when the wall clock is set, so the intervals and rates computed
// from it stay right.
int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

namespace {

// Writes a line to stderr; a reader that went away (EPIPE, with SIGPIPE
// ignored) loses the line, nothing else.
void write_stderr(const std::string& line) {
    std::string text = line + "\n";
    size_t done = 0;
    while (done < text.size()) {
        // write may take only part of the text, so the loop goes on from the first byte not yet
        // written.
        ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// Arms a one-shot timer shared by the waiting sessions. It is armed again only when flush_dirty
// finds sessions waiting, so an idle relay has no flush timer running.
void run_ticker(Server& s) {
    if (s.ticker_armed) return;
    s.ticker_armed = true;
    s.flush_ticker.expires_after(to_duration(s.config.flush_interval_ns));
    s.flush_ticker.async_wait([&s](const beast::error_code&) {
        s.ticker_armed = false;
        int64_t now = s.now();
        // Swapped for the same reason as in flush_dirty: the vector being walked must not grow.
        s.ticker_batch.swap(s.ticker_waiting);
        for (SessionCore* core : s.ticker_batch) {
            core->in_ticker = false;
            core->last_flush_ns = now;
            core->flush(core);
        }
        s.ticker_batch.clear();
    });
}

void start_tick(Server& s) {
    s.tick_timer.expires_after(to_duration(s.config.tick_ns));
    s.tick_timer.async_wait([&s](const beast::error_code& ec) {
        // A drain keeps the clients that wait for their turn alive.
        if (ec || s.torn_down || (s.stopping && (s.draining.empty() || s.sessions.empty()))) return;
        int64_t now = s.now();
        hub_tick(s.hub, now);
        sweep_addresses(s, now);
        start_tick(s);
    });
}

// The drain's next turn: the clients whose time has come, each asked to
// go with a close frame; the module reconnects after its pause, through the
// port to another process (this one listens no more).
void drain_next(Server& s) {
    int64_t spread = s.config.drain_ns;
    int64_t now = s.now();
    size_t count = s.draining.size();
    while (s.drained < count && now - s.drain_start_ns >= spread * static_cast<int64_t>(s.drained) /
                                                              static_cast<int64_t>(count)) {
        if (HubClient* client = hub_find(s.hub, s.draining[s.drained]))
            hub_close(s.hub, *client, close_going_away, "the relay is stopping");
        s.drained++;
    }
    if (s.drained >= count) return;
    s.drain_timer.expires_after(std::chrono::milliseconds(10));
    s.drain_timer.async_wait([&s](const beast::error_code& ec) {
        if (!ec && !s.torn_down) drain_next(s);
    });
}

void begin_shutdown(Server& s, const std::string& why, bool drain) {
    if (s.stopping) return;
    s.stopping = true;
    std::vector<SessionCore*> open, handshaking;
    for (SessionCore* core : s.sessions) (core->upgraded ? open : handshaking).push_back(core);
    drain = drain && s.config.drain_ns > 0 && open.size() > 1;
    if (drain)
        s.log(fmt::format("relay: stopping ({}); closing {} connections over {} s", why,
                          s.sessions.size(), static_cast<double>(s.config.drain_ns) / 1e9));
    else
        s.log(fmt::format("relay: stopping ({}); closing {} connections", why, s.sessions.size()));
    for (const auto& [id, client] : s.hub.clients) hub_log_voice_tally(s.hub, *client);
    s.hub.quiet = true;
    beast::error_code ignored;
    s.acceptor.close(ignored);
    s.accept_timer.cancel();
    s.signals.cancel(ignored);
    if (s.metrics) metrics_stop(*s.metrics);
    if (!drain) {
        s.tick_timer.cancel();
        for (SessionCore* core : open) core->stop(core);
    } else {
        // In an order of chance, so that a room's members do not all go together.
        for (const auto& [id, client] : s.hub.clients) s.draining.push_back(id);
        std::shuffle(s.draining.begin(), s.draining.end(), std::mt19937(std::random_device{}()));
        s.drain_start_ns = s.now();
        drain_next(s);
    }
    for (SessionCore* core : handshaking) core->stop(core);
}

void watch_signals(Server& s) {
    s.signals.async_wait([&s](const beast::error_code& ec, int number) {
        if (ec) return;
        if (number == SIGHUP) {
            std::string error;
            if (!s.tls)
                s.log("relay: SIGHUP: no TLS to reload");
            else if (server_reload_tls(s, error))
                s.log(fmt::format("relay: SIGHUP: TLS with the certificate {} from now on",
                                  s.config.cert_file));
            else
                s.log(fmt::format("relay: SIGHUP: {}; the certificate before it stays", error));
            return watch_signals(s);
        }
        begin_shutdown(s, number == SIGTERM ? "SIGTERM" : "SIGINT", number == SIGTERM);
    });
}

// A TLS context with the certificate and key files; nullopt with `error`.
std::optional<ssl::context> make_tls(const ServerConfig& config, std::string& error) {
    beast::error_code ec;
    std::optional<ssl::context> tls(std::in_place, ssl::context::tls_server);
    tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                         ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                         ssl::context::no_tlsv1_1 | ssl::context::single_dh_use,
                     ec);
    // A renegotiation is a handshake that the connection rate does not
    // count; the module never asks for one. A client that closes its
    // socket without close_notify has gone like any other (each WebSocket
    // message carries its own length, so nothing can be cut unnoticed).
    SSL_CTX_set_options(tls->native_handle(),
                        SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
    tls->use_certificate_chain_file(config.cert_file, ec);
    if (ec) {
        error =
            fmt::format("could not read the certificate {}: {}", config.cert_file, ec.message());
        return std::nullopt;
    }
    tls->use_private_key_file(config.key_file, ssl::context::pem, ec);
    if (ec) {
        error = fmt::format("could not read the key {}: {}", config.key_file, ec.message());
        return std::nullopt;
    }
    return tls;
}

void serve(Server& s) {
    beast::error_code ec;
    s.acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        s.failed = true;
        s.log(fmt::format("relay: could not listen: {}", ec.message()));
        return begin_shutdown(s, "could not listen", false);
    }
    tcp::endpoint bound = s.acceptor.local_endpoint(ec);
    s.log(fmt::format("relay: listening on {}", endpoint_text(bound)));
    start_accept(s);
    if (s.config.on_listening) s.config.on_listening();
}

} // namespace

void Server::log(const std::string& line) const {
    constexpr std::string_view head = "relay: ";
    if (!config.log_tag.empty() && line.compare(0, head.size(), head) == 0) {
        std::string tagged = "relay " + config.log_tag + ": " + line.substr(head.size());
        return config.log ? config.log(tagged) : write_stderr(tagged);
    }
    if (config.log)
        config.log(line);
    else
        write_stderr(line);
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
    auto address = endpoint.address();
    if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
    return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

// Turns the error that ended a connection into the reason handed to hub_disconnect. A reset, a
// broken pipe, an end of stream and a timeout all read as a lost connection.
std::string describe_end(const beast::error_code& ec) {
    if (ec == websocket::error::closed) return "closed by the client";
    if (ec == net::error::eof || ec == net::error::connection_reset ||
        ec == net::error::broken_pipe || ec == beast::error::timeout)
        return "the connection was lost";
    // Pending operations end with this error when hard_close closes the socket under them.
    if (ec == net::error::operation_aborted) return "closed by the relay";
    return fmt::format("the connection failed: {}", ec.message());
}

// Writes the sessions that were given something in this turn of the loop,
// each at once or, when it was written to less than a flush interval ago,
// at the ticker's next turn.
void flush_dirty(Server& s) {
    // Cleared before the walk, so that a session queued during it posts a new turn.
    s.flush_posted = false;
    int64_t now = s.now();
    int64_t interval = s.config.flush_interval_ns;
    // The walk goes over a swapped-out vector: a flush can lead back to queue_flush, and a
    // push_back on the vector being walked would invalidate the iteration.
    s.dirty_batch.swap(s.dirty);
    for (SessionCore* core : s.dirty_batch) {
        core->flush_queued = false;
        // Already waiting for the ticker; a second entry would flush it twice and outlive the
        // in_ticker flag.
        if (core->in_ticker) continue;
        // With an interval of 5 ms, a session written to 2 ms ago waits. If that arms the ticker
        // now, the write comes 7 ms after the last one; a ticker armed earlier brings it sooner.
        // An interval of 0 writes at once.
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

bool should_log(Server& s, LogKind kind) {
    return !s.stopping && hub_log_admit(s.hub, kind, s.now());
}

void fit_checks(ServerConfig& config) {
    // Each client is looked at often enough for the shortest of its
    // intervals, and the ticks come often enough for the check groups.
    const HubLimits& limits = config.limits;
    int64_t shortest = std::min({limits.keepalive_ns, limits.idle_ns / 2, limits.stall_ns});
    config.limits.check_interval_ns =
        std::clamp<int64_t>(shortest / 4, 4 * ns_per_ms,
                            std::max<int64_t>(4 * ns_per_ms, config.limits.check_interval_ns));
    config.tick_ns = std::clamp<int64_t>(config.limits.check_interval_ns / check_group_count,
                                         ns_per_ms, std::max<int64_t>(ns_per_ms, config.tick_ns));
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
        s->tls = make_tls(config, error);
        if (!s->tls) return nullptr;
    }

    auto address = net::ip::make_address(config.listen, ec);
    if (ec) {
        error = fmt::format("\"{}\" is not an IP address to listen on", config.listen);
        return nullptr;
    }
    tcp::endpoint endpoint(address, config.port);
    s->acceptor.open(endpoint.protocol(), ec);
    if (!ec) s->acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec && config.reuse_port) {
        int on = 1;
        if (::setsockopt(s->acceptor.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) !=
            0)
            ec.assign(errno, boost::system::system_category());
    }
    if (!ec) s->acceptor.bind(endpoint, ec);
    // A process of a cluster listens only once it has its node number: till
    // then the port's connections go to the other processes on it.
    if (!ec && config.cluster.nats.empty())
        s->acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        error = fmt::format("could not listen on {}: {}", endpoint_text(endpoint), ec.message());
        return nullptr;
    }
    tcp::endpoint bound = s->acceptor.local_endpoint(ec);
    s->port = bound.port();
    if (!config.metrics.empty()) {
        s->metrics = metrics_create(*s, config.metrics, error);
        if (!s->metrics) return nullptr;
    }
    if (!config.cluster.nats.empty()) {
        s->cluster = cluster_create(*s, error);
        if (!s->cluster) return nullptr;
    }
    if (s->tls)
        s->log(fmt::format("relay: TLS with the certificate {}", config.cert_file));
    else
        s->log("relay: plain WebSocket without TLS (for local use)");
    // Before the line that tells the port: whoever waits for it finds the
    // relay's threads there.
    if (s->tls) s->handshakes = tls_handshakes_start(s->ioc.get_executor());
    if (!s->cluster) {
        s->log(fmt::format("relay: listening on {}", endpoint_text(bound)));
    }
    return s.release();
}

uint16_t server_port(const Server& server) {
    return server.port;
}

void server_run(Server& s) {
    if (s.config.handle_signals) {
        s.signals.add(SIGINT);
        s.signals.add(SIGTERM);
        s.signals.add(SIGHUP);
        watch_signals(s);
    }
    if (s.metrics) metrics_start(*s.metrics);
    if (s.cluster) {
        cluster_start(s, serve);
    } else {
        start_accept(s);
        if (s.config.on_listening) s.config.on_listening();
    }
    start_tick(s);
    s.ioc.run();
    s.log("relay: stopped");
}

void server_stop(Server& s) {
    net::post(s.ioc, [&s] { begin_shutdown(s, "asked to stop", false); });
}

void server_drain(Server& s) {
    net::post(s.ioc, [&s] { begin_shutdown(s, "asked to stop", true); });
}

bool server_reload_tls(Server& s, std::string& error) {
    std::optional<ssl::context> fresh = make_tls(s.config, error);
    if (!fresh) return false;
    // Sessions keep the context of their handshake (OpenSSL counts its
    // holders); new handshakes take this one.
    s.tls.emplace(std::move(*fresh));
    return true;
}

bool server_failed(const Server& s) {
    return s.failed;
}

void server_destroy(Server* server) {
    if (!server) return;
    server->torn_down = true;
    server->hub.quiet = true;
    tls_handshakes_stop(server->handshakes);
    cluster_destroy(*server);
    metrics_destroy(server->metrics);
    server->metrics = nullptr;
    delete server;
}

HubStats server_stats(const Server& server) {
    return server.hub.stats;
}

} // namespace relay_server
