// The listener: accepts connections, refuses them at the limits of clients,
// of connections from one address and of their rate, keeps the handshakes
// in progress within their cap, and makes a session of each connection it
// lets in.
#include "server_state.h"
#include "session.h"

#include <fmt/format.h>

#include <memory>

namespace relay_server {
namespace {

constexpr auto accept_retry = std::chrono::milliseconds(100);
constexpr int64_t address_sweep_ns = ns_per_second;

// One log line a second at most for refused connections, so that a flood
// does not flood the log.
void log_refusal(Server& s, const std::string& line) {
    if (std::optional<std::string> written = refusal_line(s.refusals, line, s.now()))
        s.log(*written);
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
        s.refused_full++;
        log_refusal(s, fmt::format("relay: refused a connection from {}: {} clients already", peer,
                                   s.hub.clients.size()));
        return;
    }
    switch (admit_connection(s.per_address, key, config.max_per_address, config.connects_per_second,
                             now)) {
    case Admission::Admitted:
        break;
    case Admission::TooMany:
        s.refused_address++;
        log_refusal(s, fmt::format("relay: refused a connection from {}: {} connections from that "
                                   "address already",
                                   peer, s.per_address[key].connections));
        return;
    case Admission::TooFast:
        s.refused_rate++;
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
    int64_t handshake_ns =
        handshake_time(s.handshaking.size(), config.max_handshakes, config.handshake_ns);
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

} // namespace

void sweep_addresses(Server& s, int64_t now) {
    if (now - s.last_sweep_ns < address_sweep_ns) return;
    s.last_sweep_ns = now;
    forget_idle_addresses(s.per_address, s.config.max_per_address, s.config.connects_per_second,
                          now);
}

void start_accept(Server& s) {
    s.acceptor.async_accept([&s](const beast::error_code& ec, tcp::socket socket) {
        if (s.stopping) return;
        if (ec) {
            if (ec == net::error::operation_aborted) return;
            // Out of descriptors and the like: wait a little instead of spinning.
            log_refusal(s, fmt::format("relay: accepting a connection failed: {}", ec.message()));
            s.accept_timer.expires_after(accept_retry);
            s.accept_timer.async_wait([&s](const beast::error_code& e) {
                if (!e && !s.stopping) start_accept(s);
            });
            return;
        }
        on_accepted(s, std::move(socket));
        start_accept(s);
    });
}

} // namespace relay_server
