/*
 * Serves the relay's counters over a small HTTP endpoint in the Prometheus text format.
 * metrics_create parses the address and listens, metrics_start begins the chain of accepts, and
 * metrics_stop ends it. An accepted socket becomes a connection object that reads one request,
 * answers it and closes; the answer to a good request is built by metrics_text from the server's
 * state at that moment. Connections and listener share a Metrics object, whose set of open
 * connections limits their number and lets the stop reach them.
 */
#include "metrics.h"

#include "cluster.h"
#include "server_state.h"

#include <fmt/format.h>

#include <charconv>
#include <memory>
#include <string_view>
#include <unordered_set>

namespace relay_server {

namespace {

constexpr size_t request_limit_bytes = 4096;
constexpr size_t most_connections = 8;
// One deadline for the whole exchange, reading and writing together: start() arms it once, and
// further reads do not extend it.
constexpr auto request_time = std::chrono::seconds(5);

// Writes the exposition format: each family's HELP and TYPE once, then its
// samples.
struct Exposition {
    std::string text;
    void family(std::string_view name, std::string_view type, std::string_view help) {
        text += fmt::format("# HELP murmelo_relay_{} {}\n# TYPE murmelo_relay_{} {}\n", name, help,
                            name, type);
    }
    // Labels arrive ready-made, quotes included, and are written without escaping. In the format
    // string the doubled braces are literal ones, so room_members with process="this" becomes
    // murmelo_relay_room_members{process="this"} and then the value.
    void sample(std::string_view name, double value, std::string_view labels = {}) {
        if (labels.empty())
            text += fmt::format("murmelo_relay_{} {}\n", name, value);
        else
            text += fmt::format("murmelo_relay_{}{{{}}} {}\n", name, labels, value);
    }
    void one(std::string_view name, std::string_view type, std::string_view help, double value) {
        family(name, type, help);
        sample(name, value);
    }
};

// Samples are doubles, so integers above 2^53 are rounded to the nearest one that fits.
template <class T>
double num(const T& value) {
    return static_cast<double>(value);
}

} // namespace

struct Metrics {
    Server* server = nullptr;
    tcp::acceptor acceptor;
    uint16_t port = 0;
    bool stopped = false;
    // Plain pointers that own nothing: a connection enters itself in its constructor and leaves in
    // its destructor, so one that is closed still counts until its last handler is gone.
    std::unordered_set<struct MetricsConnection*> connections;
    explicit Metrics(Server& s) : server(&s), acceptor(s.ioc) {}
};

// Kept alive by its pending handlers alone, each holding a shared_ptr to it. Once the timer, read
// and write handlers have finished, the object is destroyed and takes itself out of the set. It
// uses Metrics until then, so Metrics must outlive it.
struct MetricsConnection : std::enable_shared_from_this<MetricsConnection> {
    Metrics* metrics;
    tcp::socket socket;
    net::steady_timer timer;
    std::string request;
    std::string answer;
    std::array<char, 1024> buffer{};

    MetricsConnection(Metrics& m, tcp::socket s)
        : metrics(&m), socket(std::move(s)), timer(m.server->ioc) {
        metrics->connections.insert(this);
    }
    ~MetricsConnection() { metrics->connections.erase(this); }

    // Separate from the constructor because shared_from_this works only once a shared_ptr owns the
    // object.
    void start() {
        timer.expires_after(request_time);
        timer.async_wait([self = shared_from_this()](const beast::error_code& ec) {
            // A cancelled timer also calls this handler, with an error set; only a real expiry
            // closes the connection.
            if (!ec) self->close();
        });
        read();
    }

    void read() {
        socket.async_read_some(net::buffer(buffer),
                               [self = shared_from_this()](const beast::error_code& ec, size_t n) {
                                   self->on_read(ec, n);
                               });
    }

    void on_read(const beast::error_code& ec, size_t n) {
        if (ec) return close();
        request.append(buffer.data(), n);
        // A request may arrive in pieces, so the text gathers until the blank line that ends the
        // headers. The size limit is tested only while that line is still absent.
        if (request.find("\r\n\r\n") == std::string::npos) {
            if (request.size() >= request_limit_bytes)
                return respond("400 Bad Request", "too long\n");
            return read();
        }
        std::string_view line(request.data(), request.find("\r\n"));
        size_t first = line.find(' ');
        // For "GET /metrics HTTP/1.1" the spaces are at 3 and 12, which gives the method "GET" and
        // a target of 12 - 3 - 1 = 8 characters, "/metrics". With no first space the second counts
        // as not found too, so one test below covers both.
        size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
        if (second == std::string_view::npos || line.substr(second + 1, 5) != "HTTP/")
            return respond("400 Bad Request", "not an HTTP request\n");
        std::string_view method = line.substr(0, first);
        std::string_view target = line.substr(first + 1, second - first - 1);
        // The target is compared whole and before the method: POST to another path gets 404, POST
        // to /metrics gets 405, and "/metrics?x=1" gets 404.
        if (target != "/metrics") return respond("404 Not Found", "the metrics are at /metrics\n");
        if (method != "GET")
            return respond("405 Method Not Allowed", "GET only\n", "Allow: GET\r\n");
        respond("200 OK", metrics_text(*metrics->server), "",
                "text/plain; version=0.0.4; charset=utf-8");
    }

    void respond(const char* status, const std::string& body, const char* extra = "",
                 const char* type = "text/plain; charset=utf-8") {
        // Kept in a member because async_write does not copy its buffer: the text must live until
        // the handler runs, and the handler's shared_ptr sees to that. Content-Length counts the
        // body's bytes alone.
        answer = fmt::format("HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n{}"
                             "Connection: close\r\n\r\n{}",
                             status, type, body.size(), extra, body);
        net::async_write(
            socket, net::buffer(answer),
            [self = shared_from_this()](const beast::error_code&, size_t) { self->close(); });
    }

    // May run more than once for a connection: after the answer, on a read error, at the deadline
    // or from metrics_stop. Closing makes a pending read or write finish with an error, whose
    // handler calls this again, so errors from a socket already closed are ignored.
    void close() {
        beast::error_code ignored;
        timer.cancel();
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }
};

namespace {

void accept_next(Metrics& m) {
    m.acceptor.async_accept([&m](const beast::error_code& ec, tcp::socket socket) {
        // The flag is needed besides the error code: an accept that had succeeded just before the
        // listener closed still arrives here without an error, and its socket is then dropped.
        if (m.stopped || ec == net::error::operation_aborted) return;
        if (!ec) {
            // Over the limit the new socket is closed without an HTTP answer, and accepting goes
            // on.
            if (m.connections.size() >= most_connections) {
                beast::error_code ignored;
                socket.close(ignored);
            } else {
                std::make_shared<MetricsConnection>(m, std::move(socket))->start();
            }
        }
        accept_next(m);
    });
}

} // namespace

// Splits at the last colon: "[::1]:9100" gives the host "::1" and port 9100, while "::1:9100"
// leaves "::1" without brackets and is refused. The host may already be written when the answer is
// false; the port is written only after its digits have passed.
bool split_host_port(const std::string& text, std::string& host, uint16_t& port) {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    else if (host.find(':') != std::string::npos)
        return false; // an IPv6 address goes in brackets
    std::string_view digits(text.data() + colon + 1, text.size() - colon - 1);
    unsigned value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The number must use up all the digits: "90x" stops early, "70000" is above the range, and a
    // value too large for unsigned reports an error.
    if (error != std::errc() || end != digits.data() + digits.size() || digits.empty() ||
        value > 65535)
        return false;
    port = static_cast<uint16_t>(value);
    return !host.empty();
}

Metrics* metrics_create(Server& s, const std::string& address, std::string& error) {
    std::string host;
    uint16_t port = 0;
    beast::error_code ec;
    net::ip::address ip;
    // A port that does not parse leaves the host set: the parse's answer decides.
    const bool parsed = split_host_port(address, host, port);
    // Takes numeric addresses only; a name such as "localhost" is not looked up and ends in the
    // error below.
    if (parsed) ip = net::ip::make_address(host, ec);
    if (!parsed || ec) {
        error = fmt::format("\"{}\" is not ADDR:PORT for the metrics", address);
        return nullptr;
    }
    // Until the release at the end, a failing return frees the object and with it the listener.
    auto m = std::make_unique<Metrics>(s);
    tcp::endpoint endpoint(ip, port);
    m->acceptor.open(endpoint.protocol(), ec);
    // Must come before bind to have an effect on it. Each step runs only if those before it
    // succeeded, so ec keeps the first failure.
    if (!ec) m->acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) m->acceptor.bind(endpoint, ec);
    if (!ec) m->acceptor.listen(16, ec);
    if (ec) {
        error = fmt::format("could not listen for the metrics on {}: {}", endpoint_text(endpoint),
                            ec.message());
        return nullptr;
    }
    // With port 0 the system picks a free port, so the real one is read back for the log and
    // metrics_port.
    m->port = m->acceptor.local_endpoint(ec).port();
    s.log(fmt::format("relay: metrics on http://{}/metrics",
                      endpoint_text(tcp::endpoint(ip, m->port))));
    return m.release();
}

// Call it once: each call would begin another chain of accepts, as accept_next renews itself.
void metrics_start(Metrics& m) {
    accept_next(m);
}

void metrics_stop(Metrics& m) {
    if (m.stopped) return;
    m.stopped = true;
    beast::error_code ignored;
    m.acceptor.close(ignored);
    // The loop walks a copy because the destructor of a connection erases from the set.
    std::vector<MetricsConnection*> open(m.connections.begin(), m.connections.end());
    for (MetricsConnection* c : open) c->close();
}

// Must wait until the handlers cancelled by metrics_stop have run or been discarded: the accept
// handler reads this object, and a connection's destructor erases itself from its set.
void metrics_destroy(Metrics* m) {
    delete m;
}

uint16_t metrics_port(const Metrics& m) {
    return m.port;
}

// Reads the hub's plain fields without a lock, so it belongs on the server's thread; the link's
// counts are atomics because other threads write them.
std::string metrics_text(const Server& s) {
    const Hub& hub = s.hub;
    const HubStats& st = hub.stats;
    Exposition e;
    size_t voice_bytes = 0, control_messages = 0, members = 0, remote = 0;
    for (const auto& [id, client] : hub.clients) {
        voice_bytes += client->outbox.voice_bytes;
        control_messages += client->outbox.control.size();
    }
    for (const auto& [key, room] : hub.rooms) {
        members += room.members.size();
        remote += room.remote.size();
    }
    e.one("clients", "gauge", "Clients with an open WebSocket.", num(hub.clients.size()));
    e.one("handshakes", "gauge", "Connections before their WebSocket upgrade (TCP, TLS, HTTP).",
          num(s.handshaking.size()));
    e.one("upgrades_total", "counter", "WebSockets opened.", num(s.upgrades));
    e.family("connections_refused_total", "counter", "Connections refused at a limit.");
    e.sample("connections_refused_total", num(s.refused_full), "reason=\"clients\"");
    e.sample("connections_refused_total", num(s.refused_address), "reason=\"per_address\"");
    e.sample("connections_refused_total", num(s.refused_rate), "reason=\"connect_rate\"");
    e.one("clients_dropped_total", "counter",
          "Clients the relay ended (rates, sizes, stalls, idle).", num(st.clients_dropped));
    e.one("rooms", "gauge", "Rooms with a member on this process.", num(hub.rooms.size()));
    e.family("room_members", "gauge", "Members of this process's rooms.");
    e.sample("room_members", num(members), "process=\"this\"");
    e.sample("room_members", num(remote), "process=\"other\"");
    e.one("lists_sent_total", "counter", "Room lists built (each to every member here).",
          num(st.lists_sent));
    e.family("frames_received_total", "counter", "Voice frames taken.");
    e.sample("frames_received_total", num(st.frames_in), "from=\"clients\"");
    e.sample("frames_received_total", num(st.frames_from_cluster), "from=\"cluster\"");
    e.one("frames_relayed_total", "counter", "Voice frames queued to a receiving client.",
          num(st.frames_relayed));
    e.one("frames_written_total", "counter", "Voice frames handed to a client's connection.",
          num(st.frames_written));
    e.one("frames_to_cluster_total", "counter",
          "Voice frames of this process's talkers sent to the other processes.",
          num(st.frames_to_cluster));
    e.family("frames_dropped_total", "counter", "Voice frames dropped, by reason.");
    e.sample("frames_dropped_total", num(st.frames_over_rate), "reason=\"over_rate\"");
    e.sample("frames_dropped_total", num(st.frames_ignored), "reason=\"invalid\"");
    e.sample("frames_dropped_total", num(st.frames_lost), "reason=\"slow_reader\"");
    e.sample("frames_dropped_total", num(st.frames_unknown), "reason=\"unknown_talker\"");
    // These samples follow the family's others directly, as the format wants a family's lines in
    // one group. Without a cluster they are absent, not zero.
    if (s.cluster) {
        const LinkCounts& link = cluster_link_counts(*s.cluster);
        e.sample("frames_dropped_total", num(link.dropped_queue_full.load()),
                 "reason=\"nats_queue_full\"");
        e.sample("frames_dropped_total", num(link.dropped_disconnected.load()),
                 "reason=\"nats_down\"");
    }
    e.family("queue_bytes", "gauge", "Bytes waiting in queues.");
    e.sample("queue_bytes", num(voice_bytes), "queue=\"voice\"");
    if (s.cluster) {
        const LinkCounts& link = cluster_link_counts(*s.cluster);
        e.sample("queue_bytes", num(link.out_queue_bytes.load()), "queue=\"nats_out\"");
        e.sample("queue_bytes", num(link.in_queue_bytes.load()), "queue=\"nats_in\"");
    }
    e.one("control_queue_messages", "gauge", "Control messages waiting for clients.",
          num(control_messages));
    e.one("log_lines_left_out_total", "counter", "Per-event log lines above the log rate.",
          num(st.log_lines_left_out));
    if (!s.cluster) return e.text;

    const Cluster& cluster = *s.cluster;
    const LinkCounts& link = cluster_link_counts(cluster);
    const ClusterCounts& counts = cluster_counts(cluster);
    e.one("nats_connected", "gauge", "1 while the link to NATS is up.", link.connected ? 1 : 0);
    // Read once, so that the test and the division use the same value even if the round-trip
    // thread stores a new one in between. It is -1 before the first measurement; 2500000 ns gives
    // 0.0025 s.
    int64_t rtt = link.rtt_ns;
    e.one("nats_rtt_seconds", "gauge", "The last round trip to the NATS server measured.",
          rtt < 0 ? -1.0 : num(rtt) / 1e9);
    e.one("nats_reconnects_total", "counter", "Reconnections to NATS.",
          num(link.reconnects.load()));
    e.family("nats_messages_total", "counter", "Messages to and from NATS.");
    e.sample("nats_messages_total", num(link.published.load()), "direction=\"out\"");
    e.sample("nats_messages_total", num(link.received.load()), "direction=\"in\"");
    e.family("nats_messages_dropped_total", "counter",
             "Messages to or from NATS dropped, by reason.");
    // This count also rises when the client library refuses a subscription, not just a publish.
    e.sample("nats_messages_dropped_total", num(link.publish_failed.load()),
             "reason=\"refused_by_client\"");
    e.sample("nats_messages_dropped_total", num(link.received_dropped.load()),
             "reason=\"inbound_queue_full\"");
    e.sample("nats_messages_dropped_total", num(counts.unknown_subject),
             "reason=\"unknown_subject\"");
    // Starts at 1, so the entry at index 0 is not reported; the index doubles as the ClusterFault
    // value that names the label.
    for (size_t f = 1; f < counts.faults.size(); f++)
        e.sample("nats_messages_dropped_total", num(counts.faults[f]),
                 fmt::format("reason=\"malformed\",fault=\"{}\"",
                             cluster_fault_name(static_cast<ClusterFault>(f))));
    // Counts the library's reports of an overflow, not the messages lost in it.
    e.one("nats_slow_consumer_total", "counter",
          "Times the NATS client's own queue of a room overflowed.",
          num(link.slow_consumer.load()));
    e.one("cluster_node", "gauge", "This process's node number; 0 while it has none.",
          num(cluster_node(cluster)));
    e.one("cluster_nodes", "gauge", "Other processes heard within the time-out.",
          num(hub.cluster.nodes.size()));
    e.one("cluster_nodes_lost_total", "counter", "Processes that went silent or started again.",
          num(st.nodes_lost));
    e.family("room_states_total", "counter", "Room states between processes.");
    e.sample("room_states_total", num(st.states_sent), "direction=\"out\"");
    e.sample("room_states_total", num(st.states_received), "direction=\"in\"");
    e.one("members_evicted_total", "counter",
          "Local members sent away from a room that other processes filled at the same time.",
          num(st.members_evicted));
    return e.text;
}

} // namespace relay_server
