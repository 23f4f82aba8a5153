// The link's threads: the publisher, which alone calls the client library's
// publish and subscribe functions (they may block while the library writes
// to a slow server), and the round-trip meter, whose flush waits for the
// server's answer. The library's own threads call the message and event
// callbacks, which only append to the inbound queue.
#include "nats_link.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace relay_server {

namespace {

enum class CommandKind : uint8_t { Publish, Subscribe, Unsubscribe };

struct Command {
    CommandKind kind = CommandKind::Publish;
    bool droppable = false;
    std::string subject;
    std::string payload;
};

constexpr auto rtt_interval = std::chrono::seconds(5);
constexpr int64_t close_flush_ms = 1000;

} // namespace

// Which thread touches what: `config` and `connection` are written at the
// start and read by all; `counts` are atomics that anyone reads; the queues
// are under their mutexes; `subscriptions` is the publisher thread's.
struct NatsLink {
    NatsLinkConfig config;
    natsConnection* connection = nullptr;
    LinkCounts counts;

    // Guards the outgoing queue and stopping; `pending` wakes the publisher,
    // `stopped` the round-trip meter.
    std::mutex out_mutex;
    std::condition_variable pending;
    std::condition_variable stopped;
    std::deque<Command> out;
    size_t out_bytes = 0;
    bool stopping = false;

    // Guards the inbound queue, `closed`, which the library's last callback
    // of the connection sets, and `subscriptions_open`, the subscriptions
    // whose end the library's delivery thread has not yet seen: only when
    // the connection is closed and none is open may the link go (the
    // library frees a subscription's end only on that thread, and a process
    // that ends before loses it).
    std::mutex in_mutex;
    std::vector<LinkInbound> in;
    size_t in_bytes = 0;
    bool closed = false;
    int subscriptions_open = 0;
    std::condition_variable closed_changed;

    // The publisher thread's own.
    std::unordered_map<std::string, natsSubscription*> subscriptions;

    std::thread publisher;
    std::thread rtt;
};

namespace {

// A library thread: an event goes in whatever the queue holds (there are
// few), a message only while the queue has room.
void push_inbound(NatsLink& link, LinkInbound entry) {
    bool first = false;
    {
        std::lock_guard lock(link.in_mutex);
        if (entry.event == LinkEvent::Message) {
            size_t size = entry.size();
            if (link.in.size() >= link.config.queue_messages ||
                link.in_bytes + size > link.config.queue_bytes) {
                link.counts.received_dropped++;
                return;
            }
            link.in_bytes += size;
            link.counts.in_queue_bytes = link.in_bytes;
            link.counts.received++;
        }
        first = link.in.empty();
        link.in.push_back(std::move(entry));
    }
    if (first && link.config.wake) link.config.wake();
}

void on_message(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
    LinkInbound entry;
    entry.msg.reset(msg);
    push_inbound(*static_cast<NatsLink*>(closure), std::move(entry));
}

void push_event(NatsLink& link, LinkEvent event) {
    LinkInbound entry;
    entry.event = event;
    push_inbound(link, std::move(entry));
}

void on_connected(natsConnection*, void* closure) {
    auto& link = *static_cast<NatsLink*>(closure);
    link.counts.connected = true;
    push_event(link, LinkEvent::Connected);
}

void on_disconnected(natsConnection*, void* closure) {
    auto& link = *static_cast<NatsLink*>(closure);
    link.counts.connected = false;
    push_event(link, LinkEvent::Disconnected);
}

void on_reconnected(natsConnection*, void* closure) {
    auto& link = *static_cast<NatsLink*>(closure);
    link.counts.connected = true;
    link.counts.reconnects++;
    push_event(link, LinkEvent::Reconnected);
}

void on_closed(natsConnection*, void* closure) {
    auto& link = *static_cast<NatsLink*>(closure);
    link.counts.connected = false;
    push_event(link, LinkEvent::Closed);
    std::lock_guard lock(link.in_mutex);
    link.closed = true;
    link.closed_changed.notify_all();
}

void on_subscription_done(void* closure) {
    auto& link = *static_cast<NatsLink*>(closure);
    std::lock_guard lock(link.in_mutex);
    link.subscriptions_open--;
    link.closed_changed.notify_all();
}

void on_error(natsConnection*, natsSubscription*, natsStatus status, void* closure) {
    auto& link = *static_cast<NatsLink*>(closure);
    if (status != NATS_SLOW_CONSUMER) return;
    // Reported once per episode by the library; the lost messages show in
    // the counts of the subscription, summed at its end.
    link.counts.slow_consumer++;
}

void run_command(NatsLink& link, Command& command) {
    switch (command.kind) {
    case CommandKind::Publish: {
        if (command.droppable &&
            natsConnection_Status(link.connection) != NATS_CONN_STATUS_CONNECTED) {
            link.counts.dropped_disconnected++;
            return;
        }
        natsStatus status =
            natsConnection_Publish(link.connection, command.subject.c_str(), command.payload.data(),
                                   static_cast<int>(command.payload.size()));
        if (status == NATS_OK)
            link.counts.published++;
        else
            link.counts.publish_failed++;
        return;
    }
    case CommandKind::Subscribe: {
        if (link.subscriptions.count(command.subject)) return;
        natsSubscription* sub = nullptr;
        if (natsConnection_Subscribe(&sub, link.connection, command.subject.c_str(), on_message,
                                     &link) != NATS_OK) {
            link.counts.publish_failed++;
            return;
        }
        // The library's own queue per room: the frames of a few seconds of a
        // full room, beyond which it reports a slow consumer and drops.
        natsSubscription_SetPendingLimits(sub, 4096, 4 << 20);
        {
            std::lock_guard lock(link.in_mutex);
            link.subscriptions_open++;
        }
        if (natsSubscription_SetOnCompleteCB(sub, on_subscription_done, &link) != NATS_OK) {
            std::lock_guard lock(link.in_mutex);
            link.subscriptions_open--;
        }
        link.subscriptions.emplace(command.subject, sub);
        return;
    }
    case CommandKind::Unsubscribe: {
        auto it = link.subscriptions.find(command.subject);
        if (it == link.subscriptions.end()) return;
        natsSubscription_Unsubscribe(it->second);
        natsSubscription_Destroy(it->second);
        link.subscriptions.erase(it);
        return;
    }
    }
}

void run_publisher(NatsLink& link) {
    std::deque<Command> batch;
    while (true) {
        {
            std::unique_lock lock(link.out_mutex);
            link.pending.wait(lock, [&] { return link.stopping || !link.out.empty(); });
            if (link.out.empty()) break; // stopping, and everything went
            batch.swap(link.out);
            link.out_bytes = 0;
            link.counts.out_queue_bytes = 0;
        }
        for (Command& command : batch) run_command(link, command);
        batch.clear();
    }
    for (auto& [subject, sub] : link.subscriptions) {
        natsSubscription_Unsubscribe(sub);
        natsSubscription_Destroy(sub);
    }
    link.subscriptions.clear();
}

void run_rtt(NatsLink& link) {
    std::unique_lock lock(link.out_mutex);
    while (!link.stopping) {
        lock.unlock();
        int64_t rtt = 0;
        if (natsConnection_GetRTT(link.connection, &rtt) == NATS_OK) link.counts.rtt_ns = rtt;
        lock.lock();
        link.stopped.wait_for(lock, rtt_interval, [&] { return link.stopping; });
    }
}

void queue_command(NatsLink& link, Command command) {
    std::lock_guard lock(link.out_mutex);
    if (link.stopping) return;
    size_t size = command.subject.size() + command.payload.size();
    if (command.droppable && (link.out.size() >= link.config.queue_messages ||
                              link.out_bytes + size > link.config.queue_bytes)) {
        link.counts.dropped_queue_full++;
        return;
    }
    link.out_bytes += size;
    link.counts.out_queue_bytes = link.out_bytes;
    bool first = link.out.empty();
    link.out.push_back(std::move(command));
    if (first) link.pending.notify_one();
}

} // namespace

std::string_view LinkInbound::subject() const {
    return msg ? std::string_view(natsMsg_GetSubject(msg.get())) : std::string_view();
}

const uint8_t* LinkInbound::data() const {
    return msg ? reinterpret_cast<const uint8_t*>(natsMsg_GetData(msg.get())) : nullptr;
}

size_t LinkInbound::size() const {
    return msg ? static_cast<size_t>(natsMsg_GetDataLength(msg.get())) : 0;
}

NatsLink* nats_link_start(const NatsLinkConfig& config, std::string& error) {
    auto link = std::make_unique<NatsLink>();
    link->config = config;
    // One library thread hands every subscription's messages on, in order
    // per subscription; a thread per room would be thousands.
    nats_SetMessageDeliveryPoolSize(1);
    natsOptions* options = nullptr;
    natsStatus status = natsOptions_Create(&options);
    auto fail = [&](natsStatus s, const char* what) {
        error = std::string(what) + ": " + natsStatus_GetText(s);
        if (options) natsOptions_Destroy(options);
        return nullptr;
    };
    if (status != NATS_OK) return fail(status, "could not set up the NATS client");
    NatsLink* raw = link.get();
    std::vector<std::string> urls;
    for (size_t start = 0; start <= config.urls.size();) {
        size_t comma = config.urls.find(',', start);
        if (comma == std::string::npos) comma = config.urls.size();
        if (comma > start) urls.push_back(config.urls.substr(start, comma - start));
        start = comma + 1;
    }
    std::vector<const char*> servers;
    for (const std::string& url : urls) servers.push_back(url.c_str());
    if (servers.empty() ||
        (status = natsOptions_SetServers(options, servers.data(),
                                         static_cast<int>(servers.size()))) != NATS_OK)
        return fail(servers.empty() ? NATS_INVALID_ARG : status, "the NATS URL is not one");
    natsOptions_SetName(options, config.name.c_str());
    natsOptions_SetNoEcho(options, true);
    natsOptions_UseGlobalMessageDelivery(options, true);
    natsOptions_SetMaxReconnect(options, -1);
    natsOptions_SetReconnectWait(options, 250);
    natsOptions_SetReconnectJitter(options, 250, 1000);
    // Voice is never kept for a reconnection; control messages are sent
    // again after it anyway, so the library's buffer for it stays small.
    natsOptions_SetReconnectBufSize(options, 1 << 20);
    natsOptions_SetPingInterval(options, 2000);
    natsOptions_SetMaxPingsOut(options, 2);
    natsOptions_SetTimeout(options, 2000);
    natsOptions_SetWriteDeadline(options, 2000);
    natsOptions_SetRetryOnFailedConnect(options, true, on_connected, raw);
    natsOptions_SetDisconnectedCB(options, on_disconnected, raw);
    natsOptions_SetReconnectedCB(options, on_reconnected, raw);
    natsOptions_SetClosedCB(options, on_closed, raw);
    natsOptions_SetErrorHandler(options, on_error, raw);
    status = natsConnection_Connect(&link->connection, options);
    natsOptions_Destroy(options);
    options = nullptr;
    if (status == NATS_OK) {
        // Connected at once: the callback is only for a connection made later.
        on_connected(link->connection, raw);
    } else if (status != NATS_NOT_YET_CONNECTED) {
        if (link->connection) natsConnection_Destroy(link->connection);
        return fail(status, "could not connect to NATS");
    }
    link->publisher = std::thread([raw] { run_publisher(*raw); });
    link->rtt = std::thread([raw] { run_rtt(*raw); });
    return link.release();
}

void nats_link_stop(NatsLink* link) {
    if (!link) return;
    {
        std::lock_guard lock(link->out_mutex);
        link->stopping = true;
    }
    link->pending.notify_one();
    link->stopped.notify_one();
    link->publisher.join();
    link->rtt.join();
    if (natsConnection_Status(link->connection) == NATS_CONN_STATUS_CONNECTED)
        natsConnection_FlushTimeout(link->connection, close_flush_ms);
    natsConnection_Close(link->connection);
    {
        // The library calls the event callbacks on a thread of its own, also
        // after Close returned; the closed one comes last.
        std::unique_lock lock(link->in_mutex);
        link->closed_changed.wait_for(lock, std::chrono::seconds(2), [&] {
            return link->closed && link->subscriptions_open == 0;
        });
        link->in.clear();
    }
    natsConnection_Destroy(link->connection);
    delete link;
}

void nats_link_publish(NatsLink& link, std::string subject, std::string payload, bool droppable) {
    queue_command(link,
                  Command{CommandKind::Publish, droppable, std::move(subject), std::move(payload)});
}

void nats_link_subscribe(NatsLink& link, std::string subject, bool on) {
    queue_command(link, Command{on ? CommandKind::Subscribe : CommandKind::Unsubscribe,
                                false,
                                std::move(subject),
                                {}});
}

void nats_link_take(NatsLink& link, std::vector<LinkInbound>& out) {
    out.clear();
    std::lock_guard lock(link.in_mutex);
    out.swap(link.in);
    link.in_bytes = 0;
    link.counts.in_queue_bytes = 0;
}

const LinkCounts& nats_link_counts(const NatsLink& link) {
    return link.counts;
}

void nats_library_close() {
    nats_CloseAndWait(2000);
}

std::string redact_urls(std::string_view urls) {
    std::string out;
    size_t start = 0;
    while (start <= urls.size()) {
        size_t comma = urls.find(',', start);
        std::string_view url = urls.substr(
            start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        size_t scheme = url.find("://");
        size_t authority = scheme == std::string_view::npos ? 0 : scheme + 3;
        size_t end = url.find_first_of("/?#", authority);
        size_t at = url.rfind('@', end == std::string_view::npos ? url.size() : end);
        if (!out.empty() || start > 0) out += ',';
        if (at != std::string_view::npos && at >= authority) {
            out.append(url.substr(0, authority));
            out += "***";
            out.append(url.substr(at));
        } else {
            out.append(url);
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

} // namespace relay_server
