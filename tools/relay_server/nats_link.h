// The relay's connection to NATS, on the C client (libnats). The server's
// thread never waits on NATS: what it publishes, subscribes and
// unsubscribes goes into a bounded queue that a thread of the link's own
// hands to the client library; what arrives (messages and the connection's
// events) goes into a bounded queue that the server's thread empties when
// `wake` tells it to. Voice that does not fit, or comes while NATS is down,
// is dropped and counted; nothing of it waits for a reconnection.
#pragma once

#include <nats/nats.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace relay_server {

struct NatsLinkConfig {
    std::string urls;              // one or more, comma-separated; may hold credentials
    std::string name;              // the connection's name as the NATS server shows it
    size_t queue_bytes = 8u << 20; // each way
    size_t queue_messages = 65536; // each way
    // Called on a NATS thread when the inbound queue gets its first entry.
    std::function<void()> wake;
};

enum class LinkEvent : uint8_t { Message, Connected, Disconnected, Reconnected, Closed };

struct MsgDeleter {
    void operator()(natsMsg* msg) const { natsMsg_Destroy(msg); }
};

// One entry of the inbound queue: a message, or an event of the connection.
struct LinkInbound {
    LinkEvent event = LinkEvent::Message;
    std::unique_ptr<natsMsg, MsgDeleter> msg;
    std::string_view subject() const;
    const uint8_t* data() const;
    size_t size() const;
};

// Counts for the metrics; any thread reads them.
struct LinkCounts {
    std::atomic<uint64_t> published{0};
    std::atomic<uint64_t> publish_failed{0}; // the client library refused it
    std::atomic<uint64_t> dropped_queue_full{0};
    std::atomic<uint64_t> dropped_disconnected{0};
    std::atomic<uint64_t> received{0};
    std::atomic<uint64_t> received_dropped{0}; // the inbound queue was full
    std::atomic<uint64_t> slow_consumer{0};    // the client library's own queue was
    std::atomic<uint64_t> reconnects{0};
    std::atomic<uint64_t> out_queue_bytes{0};
    std::atomic<uint64_t> in_queue_bytes{0};
    std::atomic<bool> connected{false};
    std::atomic<int64_t> rtt_ns{-1}; // the last round trip measured, -1 before the first
};

struct NatsLink;

// Starts connecting (in the background when the server cannot be reached
// now; the link keeps trying). Null with `error` set when the URL is not
// one or the library cannot start; the error holds no credentials.
NatsLink* nats_link_start(const NatsLinkConfig& config, std::string& error);
// Publishes what was queued (for at most about a second), closes the
// connection and joins the link's threads.
void nats_link_stop(NatsLink* link);
// The server's thread. `droppable` messages (voice) go only while there is
// room in the queue and NATS is up.
void nats_link_publish(NatsLink& link, std::string subject, std::string payload, bool droppable);
void nats_link_subscribe(NatsLink& link, std::string subject, bool on);
// Moves what arrived into `out` (emptied first).
void nats_link_take(NatsLink& link, std::vector<LinkInbound>& out);
const LinkCounts& nats_link_counts(const NatsLink& link);
// Releases what the client library keeps for the process; once, at exit,
// after every link stopped.
void nats_library_close();

// The URLs with any user, password or token replaced by "***", for logs.
std::string redact_urls(std::string_view urls);

} // namespace relay_server
