/*
 * Joins this relay process to others over NATS under a node number, and carries room traffic
 * between the hub and the link. A timer moves the process from listening through claiming to
 * membership, while heartbeats from the others can make it choose another number or stop. The
 * link's wake-up posts drain_inbound to the server's io context, which hands events and messages
 * on; the hub sends through two hooks that are set on becoming a member. cluster_create comes
 * first, its result must be in the server's cluster field before cluster_start, and
 * cluster_destroy ends it.
 */
#include "cluster.h"

#include "server_state.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <functional>
#include <random>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace relay_server {

namespace {

// How long a process listens to the heartbeats before it chooses a node
// number, and then claims it before it serves: one and a half heartbeats
// each, so that every living process was heard at least once.
constexpr int64_t listen_beats = 3; // in half heartbeats
constexpr int64_t waiting_log_ns = 2 * ns_per_second;

// The latest heartbeat heard under a node number. Kept only until this process is a member; from
// then on the hub tracks the other nodes.
struct SeenNode {
    uint64_t instance = 0;
    int64_t heard_ns = 0;
    int64_t claimed_ns = 0;
    bool claiming = false;
};

// Claims are compared between processes, so they carry wall-clock time; phases and beats are
// measured on the server's clock.
int64_t wall_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

// Lets the rooms be found by a subject's view, without a string made for it.
struct SubjectHash {
    using is_transparent = void;
    // A string and a view of the same text hash alike, which lookup by view depends on.
    size_t operator()(std::string_view subject) const {
        return std::hash<std::string_view>{}(subject);
    }
};

// The phases run in this order, except that a reconnect while Verifying goes back to Listening.
// Nothing leads out of Failed.
enum class ClusterPhase : uint8_t {
    Connecting, // NATS not reached yet
    Listening,  // hearing which node numbers are taken
    Verifying,  // claiming one, and hearing whether an earlier claim shows
    Member,     // serving
    Failed      // gave its number up to an earlier claim; the relay stops
};

// Every field is the server's thread's; the link's wake-up only posts to it.
struct Cluster {
    Server* server = nullptr;
    NatsLink* link = nullptr;
    ClusterPhase phase = ClusterPhase::Connecting;
    void (*serve)(Server&) = nullptr;
    std::string nodes_subject;
    std::string redacted; // the URLs for log lines
    // Random per process; tells this process's own heartbeats from those of another that uses the
    // same number.
    uint64_t instance = 0;
    uint16_t node = 0; // the number claimed or being claimed
    // Wall-clock time of the claim, sent in each heartbeat. It stays the same when a conflict
    // makes the process move to another number.
    int64_t claimed_ns = 0;
    int64_t phase_ns = 0;   // when the phase began (the server's clock)
    int64_t started_ns = 0; // when it began to connect
    // Long past, yet only half the minimum, so that subtracting it from the current time does not
    // overflow.
    int64_t last_beat_ns = INT64_MIN / 2;
    bool waiting_logged = false;
    bool lost_logged = false;
    std::unordered_map<uint16_t, SeenNode> seen;
    // Holds the same pairs as rooms, the other way round; subject_of adds to both and on_subscribe
    // erases from both.
    std::unordered_map<uint64_t, std::string> subjects;
    // By subject, looked up by the subject of each message that comes.
    std::unordered_map<std::string, uint64_t, SubjectHash, std::equal_to<>> rooms;
    std::vector<LinkInbound> inbound;
    ClusterCounts counts;
    std::mt19937_64 random{std::random_device{}()};
    net::steady_timer timer;
    explicit Cluster(Server& s) : server(&s), timer(s.ioc) {}
};

namespace {

int64_t beat_ns(const Server& s) {
    return s.config.cluster.heartbeat_ns;
}

// The final false marks the message as not voice.
void publish_heartbeat(Cluster& c, uint8_t flags) {
    Server& s = *c.server;
    Heartbeat beat;
    beat.claimed_ns = c.claimed_ns;
    beat.flags = flags;
    beat.clients = static_cast<uint32_t>(s.hub.clients.size());
    nats_link_publish(*c.link, c.nodes_subject, encode_heartbeat(c.node, c.instance, beat), false);
}

// Computes the subject on first use and remembers it in both maps. The reference points into the
// map and holds until the room's entry is erased.
const std::string& subject_of(Cluster& c, uint64_t room) {
    auto it = c.subjects.find(room);
    if (it != c.subjects.end()) return it->second;
    const ClusterConfig& config = c.server->config.cluster;
    std::string subject = room_subject(config.prefix, config.secret, room);
    // Must come before the next statement, which moves the subject away.
    c.rooms[subject] = room;
    return c.subjects.emplace(room, std::move(subject)).first->second;
}

// The hub's hooks.
void on_subscribe(void* user, uint64_t room, bool on) {
    auto& c = *static_cast<Cluster*>(user);
    // A copy, because the erase below destroys the string that subject_of refers to.
    std::string subject = subject_of(c, room);
    if (!on) {
        c.rooms.erase(subject);
        c.subjects.erase(room);
    }
    nats_link_subscribe(*c.link, std::move(subject), on);
}

void on_publish(void* user, uint64_t room, std::string payload, bool voice) {
    auto& c = *static_cast<Cluster*>(user);
    nats_link_publish(*c.link, subject_of(c, room), std::move(payload), voice);
}

// A free node number, at random, so that processes that start together
// rarely choose the same.
bool choose_node(Cluster& c, int64_t now) {
    // Numbers start at 1, since cluster_node uses 0 for a process that is not a member.
    std::vector<uint16_t> free;
    for (uint16_t n = 1; n <= most_nodes; n++) {
        auto it = c.seen.find(n);
        // With a heartbeat of 1 second, a number last heard 2.9 seconds ago is taken and one heard
        // 3 seconds ago is free again.
        bool taken = it != c.seen.end() && now - it->second.heard_ns < 3 * beat_ns(*c.server);
        if (!taken) free.push_back(n);
    }
    // Also guards the draw below, where size() - 1 would wrap around on an empty list.
    if (free.empty()) return false;
    c.node = free[std::uniform_int_distribution<size_t>(0, free.size() - 1)(c.random)];
    return true;
}

// Fills in the hub's cluster state before the first heartbeat as a member and before serve, so
// that the number, the hooks and the known nodes are in place when the process starts to serve.
void become_member(Cluster& c, int64_t now) {
    Server& s = *c.server;
    c.phase = ClusterPhase::Member;
    HubCluster& hub = s.hub.cluster;
    hub.node = c.node;
    hub.instance = c.instance;
    // Added to a time of the server's clock, this gives wall-clock time: with the wall at
    // 1,000,500 and the server at 500 it is 1,000,000.
    hub.wall_offset_ns = wall_ns() - now;
    hub.node_timeout_ns = 3 * beat_ns(s);
    hub.refresh_ns = 10 * beat_ns(s);
    hub.hooks.user = &c;
    hub.hooks.subscribe = on_subscribe;
    hub.hooks.publish = on_publish;
    // The others' heartbeats heard while claiming count from now on.
    for (auto& [node, seen] : c.seen)
        if (node != c.node && !seen.claiming && now - seen.heard_ns < hub.node_timeout_ns)
            hub.nodes[node] = ClusterNode{seen.instance, seen.heard_ns};
    // take_heartbeat no longer fills this for a member, so what is left would only go stale.
    c.seen.clear();
    // Without the claiming flag, this tells processes still claiming the number that it is in use.
    publish_heartbeat(c, 0);
    c.last_beat_ns = now;
    s.log(fmt::format("relay: node {} of the cluster at {}", c.node, c.redacted));
    if (c.serve) c.serve(s);
}

void begin_listening(Cluster& c, int64_t now) {
    c.phase = ClusterPhase::Listening;
    c.phase_ns = now;
}

// An earlier claim keeps the number: the older wall-clock time of the claim,
// and on a tie the smaller instance.
bool claim_before(int64_t claimed_a, uint64_t instance_a, int64_t claimed_b, uint64_t instance_b) {
    // Two processes that compare the same two claims reach opposite answers, so one of them keeps
    // the number. A claim at 100 beats one at 200; if both are at 100, instance 7 beats instance
    // 9.
    return claimed_a != claimed_b ? claimed_a < claimed_b : instance_a < instance_b;
}

// The phase changes before the server stops, so heartbeats that still arrive cannot start another
// claim or a second failure.
void fail(Cluster& c, const std::string& line) {
    Server& s = *c.server;
    c.phase = ClusterPhase::Failed;
    s.failed = true;
    s.log(line);
    server_stop(s);
}

// Records who holds which number while this process is not yet a member, passes heartbeats to the
// hub once it is, and settles conflicts over its own number.
void take_heartbeat(Cluster& c, const ClusterMessage& m, int64_t now) {
    bool claiming = (m.heartbeat.flags & heartbeat_claiming) != 0;
    bool leaving = (m.heartbeat.flags & heartbeat_leaving) != 0;
    if (c.phase != ClusterPhase::Member) {
        if (leaving)
            c.seen.erase(m.node);
        else
            c.seen[m.node] = SeenNode{m.instance, now, m.heartbeat.claimed_ns, claiming};
    }
    // No conflict: the heartbeat is for another number, or carries this process's own instance.
    if (m.node != c.node || m.instance == c.instance) {
        if (c.phase == ClusterPhase::Member) hub_cluster_heartbeat(c.server->hub, m, now);
        return;
    }
    // Another process with this process's number.
    if (leaving) return;
    bool theirs_first = claim_before(m.heartbeat.claimed_ns, m.instance, c.claimed_ns, c.instance);
    // While claiming, this process yields to one that already serves under the number, however
    // late its claim, and to an earlier claimer. Against a later claimer it stays put. The rival
    // was recorded in seen above, so choose_node skips the contested number.
    if (c.phase == ClusterPhase::Verifying && (!claiming || theirs_first)) {
        if (!choose_node(c, now))
            return fail(c, "relay: every node number of the cluster is taken; stopping");
        // The new number needs its full listening time of one and a half heartbeats, so the wait
        // starts again.
        c.phase_ns = now;
        // A member ignores rivals that are only claiming, as they give way themselves. Between two
        // members the later claim stops.
        publish_heartbeat(c, heartbeat_claiming);
    } else if (c.phase == ClusterPhase::Member && !claiming && theirs_first) {
        fail(c, fmt::format("relay: node {} is another process's too, which took it first; "
                            "stopping so that ids stay unique",
                            c.node));
    }
}

// Sorts a message by its subject: the nodes subject may carry only heartbeats, and a room's
// subject anything but heartbeats. Messages that fail to decode are counted by kind of fault and
// dropped; room messages are dropped until this process is a member.
void take_message(Cluster& c, const LinkInbound& entry, int64_t now) {
    ClusterMessage message;
    ClusterFault fault = decode_cluster_message(entry.data(), entry.size(), message);
    if (fault != ClusterFault::None) {
        c.counts.faults[static_cast<size_t>(fault)]++;
        return;
    }
    std::string_view subject = entry.subject();
    if (subject == c.nodes_subject) {
        if (message.kind == ClusterKind::Heartbeat) take_heartbeat(c, message, now);
        return;
    }
    if (c.phase != ClusterPhase::Member || message.kind == ClusterKind::Heartbeat) return;
    auto it = c.rooms.find(subject);
    // A message may have been queued before its room was unsubscribed.
    if (it == c.rooms.end()) {
        c.counts.unknown_subject++;
        return;
    }
    hub_cluster_receive(c.server->hub, it->second, message, now);
}

void take_event(Cluster& c, LinkEvent event, int64_t now) {
    Server& s = *c.server;
    switch (event) {
    case LinkEvent::Connected:
    case LinkEvent::Reconnected:
        // Heartbeats may have been missed during an outage, so an unfinished claim starts over
        // with listening. A member keeps its number.
        if (c.phase == ClusterPhase::Connecting || c.phase == ClusterPhase::Verifying)
            begin_listening(c, now);
        if (c.lost_logged) s.log(fmt::format("relay: NATS at {} reached again", c.redacted));
        c.lost_logged = false;
        if (c.phase == ClusterPhase::Member) {
            // What was published while NATS was down is lost: every room's
            // state again, and the others' asked for.
            publish_heartbeat(c, 0);
            c.last_beat_ns = now;
            hub_cluster_resync(s.hub, now);
        }
        break;
    case LinkEvent::Disconnected:
    case LinkEvent::Closed:
        // Logs once per outage, even if Disconnected is followed by Closed.
        if (!c.lost_logged && !s.stopping)
            s.log(fmt::format("relay: lost NATS at {}; the rooms of this process go on, "
                              "the other processes' members leave them in a few seconds",
                              c.redacted));
        c.lost_logged = true;
        break;
    case LinkEvent::Message:
        break;
    }
}

// Runs on the server's io context, posted by the link's wake-up. It handles all that is queued in
// one go, under a single time.
void drain_inbound(Cluster& c) {
    Server& s = *c.server;
    if (s.torn_down) return;
    nats_link_take(*c.link, c.inbound);
    int64_t now = s.now();
    for (LinkInbound& entry : c.inbound) {
        if (entry.event == LinkEvent::Message)
            take_message(c, entry, now);
        else
            take_event(c, entry.event, now);
    }
    c.inbound.clear();
}

// A turn of the claim, and the heartbeat: every quarter heartbeat.
void run_timer(Cluster& c) {
    Server& s = *c.server;
    // A quarter heartbeat, but at least a millisecond: 250 ms for a heartbeat of 1 second. The
    // timer fires once, so the handler must arm it again at its end; each early return ends the
    // chain.
    c.timer.expires_after(to_duration(std::max<int64_t>(ns_per_ms, beat_ns(s) / 4)));
    c.timer.async_wait([&c](const beast::error_code& ec) {
        Server& server = *c.server;
        if (ec || server.torn_down) return;
        // Beats go on while clients of a stopping process are still there.
        if (server.stopping && server.sessions.empty()) return;
        int64_t now = server.now();
        int64_t half = beat_ns(server) / 2;
        switch (c.phase) {
        case ClusterPhase::Connecting:
            if (!c.waiting_logged && now - c.started_ns >= waiting_log_ns) {
                c.waiting_logged = true;
                server.log(fmt::format("relay: waiting for NATS at {}", c.redacted));
            }
            break;
        case ClusterPhase::Listening:
            // Three half heartbeats: 1.5 seconds for a heartbeat of 1 second. Nothing is published
            // in this phase.
            if (now - c.phase_ns < listen_beats * half) break;
            if (!choose_node(c, now))
                return fail(c, "relay: every node number of the cluster is taken; stopping");
            c.phase = ClusterPhase::Verifying;
            c.phase_ns = now;
            // Set before publishing, because the heartbeat carries it.
            c.claimed_ns = wall_ns();
            publish_heartbeat(c, heartbeat_claiming);
            c.last_beat_ns = now;
            break;
        case ClusterPhase::Verifying:
            // No conflict moved this process for the whole wait, so the number is its own. The
            // wait counts from the latest choice of a number.
            if (now - c.phase_ns >= listen_beats * half) {
                become_member(c, now);
                break;
            }
            if (now - c.last_beat_ns >= beat_ns(server)) {
                publish_heartbeat(c, heartbeat_claiming);
                c.last_beat_ns = now;
            }
            break;
        case ClusterPhase::Member:
            if (now - c.last_beat_ns >= beat_ns(server)) {
                publish_heartbeat(c, 0);
                c.last_beat_ns = now;
            }
            break;
        case ClusterPhase::Failed:
            return;
        }
        run_timer(c);
    });
}

} // namespace

// Tracks whether the current token is still empty, so "a.b" passes while ".a", "a..b" and "a."
// fail. The allowed characters leave out the NATS wildcards '*' and '>', and spaces.
bool valid_subject_prefix(std::string_view prefix) {
    if (prefix.empty() || prefix.size() > 64) return false;
    bool token_empty = true;
    for (char ch : prefix) {
        if (ch == '.') {
            if (token_empty) return false;
            token_empty = true;
            continue;
        }
        bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                  (ch >= '0' && ch <= '9') || ch == '-' || ch == '_';
        if (!ok) return false;
        token_empty = false;
    }
    // Still true after a trailing dot.
    return !token_empty;
}

// The first 16 bytes of an HMAC-SHA256 over the room key, as 32 hex digits. Processes need the
// same prefix and secret to meet on a room's subject, and the subject does not show the room key.
// A prefix of 5 characters gives a subject of 43.
std::string room_subject(std::string_view prefix, std::string_view secret, uint64_t room) {
    std::string key = format_room_key(room);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest, &length);
    std::string subject;
    // 6 for ".room." and 32 for the digits.
    subject.reserve(prefix.size() + 6 + 32);
    subject.append(prefix);
    subject += ".room.";
    static constexpr char hex_digits[] = "0123456789abcdef";
    for (unsigned i = 0; i < 16 && i < length; i++) {
        subject += hex_digits[digest[i] >> 4];
        subject += hex_digits[digest[i] & 15];
    }
    return subject;
}

// Returns null with a reason in error when the prefix is invalid or the link cannot start.
// Otherwise the caller owns the result, which cluster_destroy deletes. No number is claimed yet.
Cluster* cluster_create(Server& s, std::string& error) {
    const ClusterConfig& config = s.config.cluster;
    if (!valid_subject_prefix(config.prefix)) {
        error = fmt::format("\"{}\" is not a NATS subject prefix (letters, digits, '-' and '_', "
                            "tokens separated by dots)",
                            config.prefix);
        return nullptr;
    }
    auto c = std::make_unique<Cluster>(s);
    c->instance = c->random();
    c->nodes_subject = config.prefix + ".nodes";
    c->redacted = redact_urls(config.nats);
    NatsLinkConfig link;
    link.urls = config.nats;
    link.name = "murmelo_relay";
    link.queue_bytes = config.queue_bytes;
    Cluster* raw = c.get();
    // Only posts, so that the cluster's fields are touched by the server's thread alone. The raw
    // pointer stays valid across release(), which does not move the object.
    link.wake = [raw] { net::post(raw->server->ioc, [raw] { drain_inbound(*raw); }); };
    std::string link_error;
    c->link = nats_link_start(link, link_error);
    if (!c->link) {
        error = fmt::format("{} ({})", link_error, c->redacted);
        return nullptr;
    }
    // Done before any listening begins, since the choice of a number rests on the heartbeats
    // heard.
    nats_link_subscribe(*c->link, c->nodes_subject, true);
    return c.release();
}

// Returns at once; serve is called later, from become_member, when the number is settled.
void cluster_start(Server& s, void (*serve)(Server&)) {
    Cluster& c = *s.cluster;
    c.serve = serve;
    c.started_ns = s.now();
    // The link may have connected already. A Connected event that is drained later leaves the
    // Listening phase as it is.
    if (nats_link_counts(*c.link).connected) begin_listening(c, c.started_ns);
    run_timer(c);
}

// The order matters: the leaving heartbeat needs the link, and the hub's hooks point at this
// object, so they are cleared before it goes. Without a cluster this does nothing.
void cluster_destroy(Server& s) {
    Cluster* c = s.cluster;
    if (!c) return;
    if (c->phase == ClusterPhase::Member) publish_heartbeat(*c, heartbeat_leaving);
    s.hub.cluster.hooks = ClusterHooks{};
    nats_link_stop(c->link);
    delete c;
    s.cluster = nullptr;
}

uint16_t cluster_node(const Cluster& cluster) {
    // A number that is still being claimed can change, so it is reported as 0.
    return cluster.phase == ClusterPhase::Member ? cluster.node : 0;
}

const ClusterCounts& cluster_counts(const Cluster& cluster) {
    return cluster.counts;
}

const LinkCounts& cluster_link_counts(const Cluster& cluster) {
    return nats_link_counts(*cluster.link);
}

} // namespace relay_server
