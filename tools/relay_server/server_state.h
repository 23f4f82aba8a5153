// The server's own record and what its parts share: the listener
// (listener.cpp, which also makes the sessions of session.h), and the loop
// with its flushes, ticks and stop (relay_server.cpp). Everything here runs
// on the thread of server_run.
#pragma once

#include "admission.h"
#include "relay_server.h"
#include "tls_handshakes.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>

#include <chrono>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace relay_server {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

int64_t steady_ns();

inline std::chrono::nanoseconds to_duration(int64_t ns) {
    return std::chrono::nanoseconds(ns);
}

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
    bool upgraded = false; // its WebSocket was opened (past its handshake)
};

struct Cluster;
struct Metrics;

struct Server {
    // Declared before the io_context, so that sessions the io_context still
    // holds when it is destroyed can reach them.
    ServerConfig config;
    Hub hub;
    std::optional<net::ssl::context> tls;
    TlsHandshakes* handshakes = nullptr; // the thread of TLS handshakes, with TLS
    uint64_t last_tls_id = 0;
    std::unordered_set<SessionCore*> sessions;
    AddressTable per_address;
    std::list<SessionCore*> handshaking; // oldest first
    bool stopping = false;
    bool torn_down = false;
    bool failed = false; // it stops for a fault: exit status 1
    Cluster* cluster = nullptr;
    Metrics* metrics = nullptr;
    // The drain of a SIGTERM: clients by id, closed one after the other.
    std::vector<uint32_t> draining;
    size_t drained = 0;
    int64_t drain_start_ns = 0;
    // For the metrics: WebSockets opened, connections refused at the cap of
    // clients, of one address's connections and of its rate.
    uint64_t upgrades = 0;
    uint64_t refused_full = 0, refused_address = 0, refused_rate = 0;
    uint16_t port = 0;
    RefusalLog refusals;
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
    net::steady_timer drain_timer{ioc};
    net::signal_set signals{ioc};

    int64_t now() const { return config.clock ? config.clock() : steady_ns(); }
    // Writes a line to the configured sink, or to stderr.
    void log(const std::string& line) const;
};

// "ADDRESS:PORT", an IPv6 address in brackets.
std::string endpoint_text(const tcp::endpoint& endpoint);
// Why a connection ended, for its "disconnected" line.
std::string describe_end(const beast::error_code& ec);
// A per-event line of the server's own: not while it stops, and within the
// hub's log budget.
bool should_log(Server& s, LogKind kind);

// Writes the sessions that were given something in this turn of the loop
// (relay_server.cpp).
void flush_dirty(Server& s);
// The session has something to write: at the end of this turn of the loop,
// or (coalesce_writes off) at once. Every relayed frame comes this way.
inline void queue_flush(Server& s, SessionCore* core) {
    if (!s.config.coalesce_writes) return core->flush(core);
    if (core->flush_queued) return;
    core->flush_queued = true;
    s.dirty.push_back(core);
    if (s.flush_posted) return;
    s.flush_posted = true;
    net::post(s.ioc, [&s] { flush_dirty(s); });
}

// The listener (listener.cpp): accepts, refuses at the limits and makes a
// session of each connection it lets in.
void start_accept(Server& s);
// Forgets addresses with no connection whose rate has recovered, once a
// second at most.
void sweep_addresses(Server& s, int64_t now);

} // namespace relay_server
