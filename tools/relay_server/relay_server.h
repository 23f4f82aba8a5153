// The relay's network side: a WebSocket server on Boost.Beast, plain or over
// TLS, that feeds a Hub (relay_hub.h). Everything runs on the thread that
// calls server_run; only server_stop may be called from another thread.
#pragma once

#include "relay_hub.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace relay_server {

// Joining other relay processes through NATS (cluster.h).
struct ClusterConfig {
    std::string nats; // URLs, comma-separated; empty: a relay on its own
    std::string prefix = "murmelo";
    std::string secret; // the keyed hash of room subjects (--nats-secret's file)
    int64_t heartbeat_ns = 1 * ns_per_second;
    size_t queue_bytes = 8u << 20; // to NATS and from it, each
};

struct ServerConfig {
    std::string listen = "0.0.0.0";
    uint16_t port = 8080;  // 0 picks a free port (server_port tells which)
    std::string cert_file; // PEM certificate chain; with key_file, the server speaks TLS
    std::string key_file;  // PEM private key
    HubLimits limits;
    // TCP accept to WebSocket open, TLS included; a fifth of it for the
    // handshakes that begin while three quarters of max_handshakes are taken.
    int64_t handshake_ns = 10 * ns_per_second;
    int64_t close_grace_ns = 1 * ns_per_second; // for the closing handshake of a dropped client
    int64_t tick_ns = 1 * ns_per_second / check_group_count; // how often hub_tick runs
    size_t max_clients = 10000;                              // open WebSockets at once
    size_t max_handshakes = 1000;   // connections before their upgrade; a new one ends the oldest
    size_t max_per_address = 64;    // connections at once from one IPv4 address or IPv6 /64
    double connects_per_second = 8; // new connections from one address; bursts of
                                    // max(max_per_address, twice the rate)
    int send_buffer_bytes = 0;      // SO_SNDBUF per connection; 0 keeps the system's
    // Gather what is written to one connection in one turn of the event loop
    // into one write (false: write each message at once, for comparison).
    bool coalesce_writes = true;
    // A connection written to less than this long ago is written again only
    // at the next turn of a shared timer of this interval: a busy connection
    // gets one write per interval, a quiet one is written at once. 0: no pacing.
    int64_t flush_interval_ns = 2 * ns_per_ms;
    bool handle_signals = false; // SIGINT and SIGTERM stop the server, SIGHUP reloads TLS
    // SIGTERM closes the open WebSockets spread over this long, so that
    // their clients do not all reconnect at once; SIGINT and server_stop
    // close them together.
    int64_t drain_ns = 5 * ns_per_second;
    // Several processes listen on one port (SO_REUSEPORT).
    bool reuse_port = false;
    ClusterConfig cluster;
    // "ADDR:PORT" of the metrics endpoint; empty: none.
    std::string metrics;
    // Put after "relay" in every log line ("relay 3: ..."), for the
    // processes of --processes; empty: "relay: ...".
    std::string log_tag;
    // Called once the server listens (in a cluster, once it has its node).
    std::function<void()> on_listening;
    // Where log lines go (one line each, without newline); null writes to stderr.
    std::function<void(const std::string&)> log;
    // Nanoseconds of a steady clock; null uses std::chrono::steady_clock.
    int64_t (*clock)() = nullptr;
};

struct Server;

// Opens the listening socket (and reads the TLS files); null with `error` set
// when that fails.
Server* server_create(const ServerConfig& config, std::string& error);
uint16_t server_port(const Server& server);
// Serves until stopped; returns when every connection is closed.
void server_run(Server& server);
// Starts a clean stop: no new connections, every client gets a close frame
// (1001) and at most close_grace_ns to answer it. Any thread.
void server_stop(Server& server);
// The same with the clients' close frames spread over drain_ns (SIGTERM).
void server_drain(Server& server);
// Reads the certificate and key files again for the TLS handshakes from now
// on; the connections that are open stay (SIGHUP). False, with the old
// files' certificate kept, when they cannot be read. The server's thread.
bool server_reload_tls(Server& server, std::string& error);
// After server_run: whether it stopped for a fault (exit status 1).
bool server_failed(const Server& server);
// After server_run has returned (or when it never ran).
void server_destroy(Server* server);
// The hub's counters; only after server_run has returned, or from the server's thread.
HubStats server_stats(const Server& server);

// Makes the check interval and the tick short enough for the configured
// intervals (server_create does it too).
void fit_checks(ServerConfig& config);

// What the program takes beyond the server's configuration.
struct ProgramOptions {
    std::string config_file; // --config
    size_t processes = 1;    // --processes
};

// Command line of murmelo_relay. False with `error` set on a bad flag;
// `help` is set for --help.
bool parse_flags(const std::vector<std::string>& args, ServerConfig& config, bool& help,
                 std::string& error, ProgramOptions* program = nullptr);
// A configuration file: one "key = value" a line, the keys the flags' names
// without "--", "#" to the end of a line a comment. Its lines become flags
// placed before the command line's, so that flags win. False with `error`
// naming the file and line.
bool read_config_file(const std::string& path, std::vector<std::string>& args, std::string& error);
std::string usage_text();

} // namespace relay_server
