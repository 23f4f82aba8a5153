// The relay's network side: the server record's life (create, run, stop,
// destroy), the loop's turn that flushes what the sessions were given, the
// hub's tick and the clean stop. The listener is in listener.cpp, a
// client's connection in session.h.
#include "relay_server.h"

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
#include <unistd.h>

namespace relay_server {

namespace websocket = beast::websocket;
namespace ssl = net::ssl;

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
        ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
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

} // namespace

void Server::log(const std::string& line) const {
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

std::string describe_end(const beast::error_code& ec) {
    if (ec == websocket::error::closed) return "closed by the client";
    if (ec == net::error::eof || ec == net::error::connection_reset ||
        ec == net::error::broken_pipe || ec == beast::error::timeout)
        return "the connection was lost";
    if (ec == net::error::operation_aborted) return "closed by the relay";
    return fmt::format("the connection failed: {}", ec.message());
}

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

bool should_log(Server& s, LogKind kind) {
    return !s.stopping && hub_log_admit(s.hub, kind, s.now());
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
