// The relay's sender thread: announces the room and the user's state, sends
// the queued voice frames, and ends a connection that went quiet or is no
// longer wanted. Also the voice-out queue that the capture chain fills.
#include "base/log.h"
#include "relay/relay_internal.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>

namespace {

AnnouncedState announced_of(const RelayIntent& intent) {
    return {intent.room,  intent.echo,  intent.name,    intent.account,
            intent.agent, intent.muted, intent.deafened};
}

// The conditions below read the shared state: relay_lock held.
bool needs_announcing() {
    if (relay.phase != RelayPhase::Connected || !relay.intent) return false;
    if (relay.connected_server != relay.intent->server) return false;
    return !relay.announced || *relay.announced != announced_of(*relay.intent);
}

bool control_due(int64_t now) {
    return needs_announcing() && now - relay.last_control_send >= relay_control_interval_ns;
}

bool silent(int64_t now) {
    return in_announced_room() && now - relay.last_heard > relay_silence_limit_ns;
}

bool connection_unwanted() {
    return relay.phase == RelayPhase::Connected &&
           (!relay.intent || relay.intent->server != relay.connected_server);
}

void send_message(const std::string& bytes, bool text) {
    std::shared_ptr<WebSocket> socket;
    {
        std::lock_guard hold(relay.handle_lock);
        socket = relay.socket;
    }
    // A failed send shows up as a failed receive on the connection thread.
    if (socket)
        websocket_send(*socket, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), text);
}

void append_float(std::string& frame, float value) {
    uint32_t bits = std::bit_cast<uint32_t>(value);
    for (int shift = 0; shift < 32; shift += 8) frame.push_back(static_cast<char>(bits >> shift));
}

} // namespace

void sender_thread_main() {
    std::unique_lock hold(relay.relay_lock);
    for (;;) {
        // At least once a second; sooner when an announcement falls due, which
        // an intent change while waiting can bring forward.
        int64_t heartbeat = steady_now_ns() + 1'000'000'000;
        auto deadline = [heartbeat] {
            int64_t until = heartbeat;
            if (needs_announcing())
                until = std::min(until, relay.last_control_send + relay_control_interval_ns);
            relay.sender_deadline = until;
            return until;
        };
        relay_wait(hold, deadline, [] {
            int64_t now = steady_now_ns();
            return !relay.running || !relay.voice_out.empty() || control_due(now) ||
                   connection_unwanted() || silent(now);
        });
        relay.sender_deadline = 0;
        if (!relay.running) return;

        int64_t now = steady_now_ns();
        std::string control;
        if (control_due(now)) {
            relay.announced = announced_of(*relay.intent);
            relay.last_heard = now;
            if (!relay.announced->room.empty()) {
                control = write_join(*relay.announced);
            } else {
                control = write_leave();
                relay.members.clear();
            }
            relay.last_control_send = now;
        }
        bool close = false, report_silence = false;
        if (silent(now)) {
            relay.phase = RelayPhase::Idle;
            close = report_silence = true;
        } else if (connection_unwanted()) {
            relay.phase = RelayPhase::Idle;
            close = true;
        }
        std::deque<std::string> frames = std::move(relay.voice_out);
        relay.voice_out.clear();
        if (relay.intent && (relay.intent->muted || relay.intent->deafened)) frames.clear();
        hold.unlock();

        if (!control.empty()) send_message(control, true);
        for (const std::string& frame : frames) send_message(frame, false);
        if (report_silence)
            log_info(fmt::format("relay: nothing heard for {} s, reconnecting",
                                 relay_silence_limit_ns / 1'000'000'000));
        if (close) close_socket();

        frames.clear();
        hold.lock();
    }
}

void relay_queue_voice(const float position[3], const uint8_t* packet, size_t length) {
    {
        std::lock_guard hold(relay.relay_lock);
        bool may_send = in_announced_room() && relay.intent && !relay.intent->room.empty() &&
                        !relay.intent->muted && !relay.intent->deafened;
        if (!may_send) return;
        std::string frame;
        frame.reserve(12 + length);
        for (int axis = 0; axis < 3; ++axis) append_float(frame, position[axis]);
        frame.append(reinterpret_cast<const char*>(packet), length);
        relay.voice_out.push_back(std::move(frame));
        if (relay.voice_out.size() > relay_voice_queue_limit) relay.voice_out.pop_front();
    }
    relay.relay_wakeup.notify_all();
}
