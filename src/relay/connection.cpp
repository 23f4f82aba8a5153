// The relay client's life and its connection thread: start and stop, the
// intent from the frame tick, one connection attempt, the receive loop and
// the pauses between attempts.
#include "base/log.h"
#include "platform/files.h"
#include "platform/process.h"
#include "relay/relay_internal.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <random>

namespace {

// Pauses run 1000, 2000, 4000, 8000, 16000 and then 30000 ms, since 32000 is cut to the limit. The
// random extra of up to half comes on top, so the longest pause is 45 s.
constexpr int backoff_start_ms = 1000;
constexpr int backoff_limit_ms = 30000;

bool still_running(RelayClient& relay) {
    std::lock_guard hold(relay.relay_lock);
    return relay_working(relay);
}

// The number a failure of the transport shows as, one per kind: the Windows
// error code WinHTTP gives for it, so that the status line reads the same on
// every system (docs/relay.md has the table).
int error_number(WebSocketFailure kind) {
    switch (kind) {
    case WebSocketFailure::None:
        return 0;
    case WebSocketFailure::NameNotResolved:
        return 12007; // ERROR_WINHTTP_NAME_NOT_RESOLVED
    case WebSocketFailure::CannotConnect:
        return 12029; // ERROR_WINHTTP_CANNOT_CONNECT
    case WebSocketFailure::TimedOut:
        return 12002; // ERROR_WINHTTP_TIMEOUT
    case WebSocketFailure::Cancelled:
        return 12017; // ERROR_WINHTTP_OPERATION_CANCELLED
    case WebSocketFailure::ConnectionLost:
        return 12030; // ERROR_WINHTTP_CONNECTION_ERROR
    case WebSocketFailure::SecureFailure:
        return 12175; // ERROR_WINHTTP_SECURE_FAILURE
    // failure_text words MessageTooLong before it asks for a number, so through that path 12152
    // means an invalid response.
    case WebSocketFailure::InvalidResponse:
    case WebSocketFailure::MessageTooLong:
        return 12152; // ERROR_WINHTTP_INVALID_SERVER_RESPONSE
    case WebSocketFailure::OutOfResources:
        return 8; // ERROR_NOT_ENOUGH_MEMORY
    // Internal leaves the switch and shares 12004 with any value that has no case here.
    case WebSocketFailure::Internal:
        break;
    }
    return 12004; // ERROR_WINHTTP_INTERNAL_ERROR
}

// Why an attempt or a connection ended.
struct EndReason {
    std::string reason; // as the log and the status line show it
    WebSocketFailure kind = WebSocketFailure::None;
    std::string words; // the transport's own, for the log; may be empty
};

// A reason of the client's or the relay's own: no failure of the transport.
EndReason own_reason(std::string reason) {
    return {std::move(reason), WebSocketFailure::None, {}};
}

// A step's failure: "what, error N", or the words for a message too long.
EndReason failure_text(const char* what, const WebSocketError& error) {
    if (error.kind == WebSocketFailure::MessageTooLong)
        return {"the relay sent a message too long", error.kind, error.text};
    return {fmt::format("{}, error {}", what, error_number(error.kind)), error.kind, error.text};
}

// One attempt: the WebSocket to server, or why it failed.
std::shared_ptr<WebSocket> attempt(RelayClient& relay, const RelayServer& server,
                                   EndReason& failure) {
    std::shared_ptr<WebSocket> socket =
        websocket_create(relay.session, server.host, server.port, server.secure);
    // Stored before any blocking step, so that relay_stop can end each one.
    {
        std::lock_guard hold(relay.handle_lock);
        relay.socket = socket;
    }
    if (!still_running(relay)) {
        failure = own_reason("stopped");
        return nullptr;
    }
    if (WebSocketError error = websocket_connect(*socket)) {
        failure = failure_text("could not connect", error);
        return nullptr;
    }
    if (!still_running(relay)) {
        failure = own_reason("stopped");
        return nullptr;
    }
    if (WebSocketError error = websocket_open_request(*socket)) {
        failure = failure_text("could not open the request", error);
        return nullptr;
    }
    if (!still_running(relay)) {
        failure = own_reason("stopped");
        return nullptr;
    }
    int status = 0;
    if (WebSocketError error = websocket_handshake(*socket, "/voice", &status)) {
        if (status == 0)
            failure = failure_text("could not reach the relay", error);
        else if (status != 101)
            failure = own_reason(fmt::format("the relay answered HTTP {}", status));
        else
            failure = failure_text("could not upgrade to a WebSocket", error);
        return nullptr;
    }
    if (!still_running(relay)) {
        failure = own_reason("stopped");
        return nullptr;
    }
    return socket;
}

// Receives until the connection fails; returns why it ended.
EndReason receive_loop(RelayClient& relay, WebSocket& socket) {
    uint8_t buffer[4096];
    std::string message;
    for (;;) {
        size_t count = 0;
        WebSocketBufferType type = WebSocketBufferType::Close;
        if (WebSocketError error = websocket_receive(socket, buffer, sizeof buffer, &count, &type))
            return failure_text("receiving failed", error);
        {
            std::lock_guard hold(relay.relay_lock);
            relay.state.last_heard_ns = steady_now_ns();
        }
        if (type == WebSocketBufferType::Close) return own_reason("closed by the relay");
        message.append(reinterpret_cast<const char*>(buffer), count);
        if (message.size() > relay_message_limit_bytes)
            return own_reason("the relay sent a message too long");
        if (type == WebSocketBufferType::Utf8Message) {
            accept_text(relay, message);
            message.clear();
        } else if (type == WebSocketBufferType::BinaryMessage) {
            accept_binary(relay, reinterpret_cast<const uint8_t*>(message.data()), message.size());
            message.clear();
        }
    }
}

// Once both sides agree on has_value, an absent a means an absent b, so neither is dereferenced
// while empty.
bool same_intent(const std::optional<RelayIntent>& a, const std::optional<RelayIntent>& b) {
    return a.has_value() == b.has_value() && (!a || *a == *b);
}

// Whether the two ask the same of the relay; the position alone, which the
// voice frames carry as they are queued, asks nothing of its threads.
bool same_announced(const std::optional<RelayIntent>& a, const std::optional<RelayIntent>& b) {
    return a.has_value() == b.has_value() && (!a || announced_part(*a) == announced_part(*b));
}

// Stops both threads of relay and closes everything; nothing when they do
// not run.
void stop_client(RelayClient& relay) {
    {
        std::lock_guard hold(relay.relay_lock);
        if (!relay.state.running) return;
        relay.state.running = false;
    }
    relay.relay_wakeup.notify_all();
    close_socket(relay);
    relay.connection_thread.join();
    relay.sender_thread.join();
    // What is still running would return into the module after it is freed.
    if (std::string pending = websocket_finish_pending(500); !pending.empty()) {
        if (platform_pin_module())
            log_info(
                fmt::format("relay: {} is still running, so the module stays in memory", pending));
        else
            log_warning(fmt::format(
                "relay: {} is still running and the module could not be kept in memory", pending));
    }
    std::lock_guard hold(relay.relay_lock);
    relay.session = nullptr;
    relay.state.intent.reset();
    relay.state.phase = RelayPhase::Idle;
}

} // namespace

void close_socket(RelayClient& relay) {
    std::shared_ptr<WebSocket> socket;
    {
        std::lock_guard hold(relay.handle_lock);
        socket = std::move(relay.socket);
        if (socket) websocket_close(*socket);
    }
}

void connection_thread_main(RelayClient& relay) {
    std::mt19937 random(platform_random_seed());
    int backoff_ms = backoff_start_ms;
    RelayState& state = relay.state;
    std::unique_lock hold(relay.relay_lock);
    while (relay_working(relay)) {
        if (!state.intent) {
            relay_wait(
                relay, hold, [] { return int64_t{0}; },
                [&relay] { return !relay_working(relay) || relay.state.intent.has_value(); });
            continue;
        }
        state.phase = RelayPhase::Connecting;
        int32_t server_index = state.intent->server;
        hold.unlock();

        const std::vector<RelayServer>& servers = relay.config.servers;
        size_t index = std::clamp<size_t>(static_cast<size_t>(std::max(server_index, 0)), 0,
                                          servers.size() - 1);
        EndReason reason;
        std::shared_ptr<WebSocket> socket = attempt(relay, servers[index], reason);
        if (socket) {
            {
                std::lock_guard connected(relay.relay_lock);
                state.connection.server = server_index;
                state.last_heard_ns = steady_now_ns();
                state.phase = RelayPhase::Connected;
            }
            relay.relay_wakeup.notify_all();
            reason = receive_loop(relay, *socket);
            backoff_ms = backoff_start_ms;
        }
        socket = nullptr;
        close_socket(relay);
        relay.config.remove_all_speakers();

        hold.lock();
        state.connection = {};
        if (!relay_working(relay)) break;
        if (!state.intent || state.intent->server != server_index) {
            state.phase = RelayPhase::Idle;
            backoff_ms = backoff_start_ms;
            continue;
        }
        if (reason.reason != state.last_error) {
            log_info(fmt::format("relay: {}; trying again", reason.reason));
            // The number tells the kind; the words, what happened.
            if (!reason.words.empty())
                log_info(fmt::format("relay: the transport said: {}", reason.words));
            state.last_error = reason.reason;
            state.last_error_kind = reason.kind;
        }
        state.phase = RelayPhase::RetryWait;
        int extra_ms = std::uniform_int_distribution<int>(0, backoff_ms / 2)(random);
        state.retry_deadline_ns = steady_now_ns() + int64_t{backoff_ms + extra_ms} * 1'000'000;
        relay_wait(
            relay, hold, [&state] { return state.retry_deadline_ns; },
            [&relay, &state, server_index] {
                return !relay_working(relay) || !state.intent ||
                       state.intent->server != server_index;
            });
        state.retry_deadline_ns = 0;
        backoff_ms = std::min(backoff_ms * 2, backoff_limit_ms);
    }
}

namespace {

// A thread of the client under the client's guard: what its work throws
// stays here and is logged once; the connection ends and both threads idle
// until relay_stop joins them.
void run_relay_thread(RelayClient& relay, void (*work)(RelayClient&)) {
    if (run_guarded(relay.guard, [&] { work(relay); })) return;
    {
        // Taken first, so that the other thread is not between its look and its wait.
        std::lock_guard hold(relay.relay_lock);
        relay.state.phase = RelayPhase::Idle;
        relay.state.connection = {};
    }
    relay.relay_wakeup.notify_all();
    close_socket(relay);
    // As at the end of any connection; again, harmlessly, when the sender
    // failed and the connection thread ends its own.
    relay.config.remove_all_speakers();
}

} // namespace

RelayClient* relay_client_create() {
    return new RelayClient();
}

void relay_client_destroy(RelayClient* relay) {
    if (relay == nullptr) return;
    stop_client(*relay);
    delete relay;
}

void relay_start(const RelayConfig& config) {
    RelayClient& relay = relay_client();
    {
        std::lock_guard hold(relay.relay_lock);
        if (relay.state.running) return;
    }
    WebSocketTimeouts timeouts; // 10 s to resolve, connect and send; 30 s to receive
    WebSocketError error;
    std::shared_ptr<WebSocketSession> session =
        websocket_session_open(fmt::format("Murmelo/{}", MURMELO_VERSION_TEXT), timeouts,
                               relay_message_limit_bytes, &error);
    relay.config = config;
    {
        // A fresh start forgets everything a previous run left.
        std::lock_guard hold(relay.relay_lock);
        relay.session = session;
        relay.state = {};
        relay.state.running = session != nullptr;
        relay.guard.failed = false;
    }
    if (!session) {
        log_warning(
            fmt::format("WinHTTP could not start, so the relay will not be reached: error {}",
                        error_number(error.kind)));
        return;
    }
    relay.connection_thread =
        std::thread(run_relay_thread, std::ref(relay), connection_thread_main);
    relay.sender_thread = std::thread(run_relay_thread, std::ref(relay), sender_thread_main);
}

void relay_stop() {
    stop_client(relay_client());
}

void set_intent(const std::optional<RelayIntent>& intent) {
    RelayClient& relay = relay_client();
    bool wake = false;
    {
        std::lock_guard hold(relay.relay_lock);
        if (same_intent(relay.state.intent, intent)) return;
        wake = !same_announced(relay.state.intent, intent);
        relay.state.intent = intent;
    }
    // A player who walks changes the position every frame: that wakes nobody.
    if (wake) relay.relay_wakeup.notify_all();
}

std::vector<RoomMember> members() {
    RelayClient& relay = relay_client();
    std::lock_guard hold(relay.relay_lock);
    return relay.state.connection.members;
}

std::string display_name(const RoomMember& member) {
    return member.name.empty() ? fmt::format("#{}", member.id) : member.name;
}
