// The relay's sender thread: announces the room and the user's state, sends
// the queued voice frames, and ends a connection that went quiet or is no
// longer wanted. Also the voice-out queue that the capture chain fills.
#include "base/log.h"
#include "relay/relay_internal.h"
#include "relay/wire.h"

#include <fmt/format.h>

#include <algorithm>

namespace {

// The conditions below read the shared state: relay_lock held.
bool needs_announcing(const RelayState& state) {
    if (state.phase != RelayPhase::Connected || !state.intent) return false;
    // A connection to another server than the intent's gets no announcement; connection_unwanted
    // holds for it instead and has it closed.
    if (state.connection.server != state.intent->server) return false;
    return !state.connection.announced ||
           *state.connection.announced != announced_part(*state.intent);
}

bool control_due(const RelayState& state, int64_t now) {
    // Changes inside the 600 ms interval merge into one message. After a send at 1.0 s, changes at
    // 1.1 s and 1.3 s lead to a single message at 1.6 s with the latest state, and to none if the
    // intent is back at what was announced.
    return needs_announcing(state) && now - state.last_control_send_ns >= relay_control_interval_ns;
}

bool silent(const RelayState& state, int64_t now) {
    // Silence counts only in an announced room, so a connection that has joined none is not closed
    // for being quiet.
    return in_announced_room(state) && now - state.last_heard_ns > relay_silence_limit_ns;
}

bool connection_unwanted(const RelayState& state) {
    return state.phase == RelayPhase::Connected &&
           (!state.intent || state.intent->server != state.connection.server);
}

void send_message(RelayClient& relay, const std::string& bytes, bool text) {
    // The copied pointer keeps the socket alive during the send, which runs without handle_lock so
    // that close_socket need not wait for it.
    std::shared_ptr<WebSocket> socket;
    {
        std::lock_guard hold(relay.handle_lock);
        socket = relay.socket;
    }
    // A failed send shows up as a failed receive on the connection thread.
    if (socket)
        websocket_send(*socket, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), text);
}

} // namespace

void sender_thread_main(RelayClient& relay) {
    RelayState& state = relay.state;
    std::unique_lock hold(relay.relay_lock);
    for (;;) {
        // At least once a second; sooner when an announcement falls due, which
        // an intent change while waiting can bring forward.
        int64_t heartbeat_ns = steady_now_ns() + 1'000'000'000;
        // heartbeat_ns is captured by value, so wake-ups within one wait cannot push the heartbeat
        // back. With a heartbeat at 6.4 s and the last control message at 5.0 s, an intent change
        // moves the deadline to 5.6 s.
        auto deadline = [&state, heartbeat_ns] {
            int64_t until = heartbeat_ns;
            if (needs_announcing(state))
                until = std::min(until, state.last_control_send_ns + relay_control_interval_ns);
            state.sender_deadline_ns = until;
            return until;
        };
        relay_wait(relay, hold, deadline, [&relay, &state] {
            int64_t now = steady_now_ns();
            return !relay_working(relay) || !state.connection.voice_out.empty() ||
                   control_due(state, now) || connection_unwanted(state) || silent(state, now);
        });
        state.sender_deadline_ns = 0;
        // The wait also ends at its deadline, with no condition met, so each condition is tested
        // again from here on.
        if (!relay_working(relay)) return;

        int64_t now = steady_now_ns();
        std::string control;
        if (control_due(state, now)) {
            // Recorded before the send, while the lock is held: needs_announcing is then false,
            // and the same state is not announced twice.
            state.connection.announced = announced_part(*state.intent);
            const RelayIntent& announced = *state.connection.announced;
            // Restarts the silence count, so quiet time before a join does not count against the
            // room. It also keeps silent() false for the rest of this round.
            state.last_heard_ns = now;
            if (!announced.room.empty()) {
                control = write_join(announced);
            } else {
                control = write_leave();
                state.connection.members.clear();
            }
            state.last_control_send_ns = now;
        }
        // Closing needs handle_lock, which is never held together with relay_lock, so the decision
        // is only noted here and carried out after the unlock. Leaving Connected already stops
        // announcements and new voice frames.
        bool close = false, report_silence = false;
        if (silent(state, now)) {
            state.phase = RelayPhase::Idle;
            close = report_silence = true;
        } else if (connection_unwanted(state)) {
            state.phase = RelayPhase::Idle;
            close = true;
        }
        std::deque<std::string> frames = std::move(state.connection.voice_out);
        // A moved-from deque has no specified content, so it is emptied explicitly.
        state.connection.voice_out.clear();
        // Muting or deafening also discards frames that were queued before it.
        if (state.intent && (state.intent->muted || state.intent->deafened)) frames.clear();
        hold.unlock();

        // Control goes out ahead of voice. A frame queued once the lock is released waits for the
        // next round, and so follows the join that allowed it.
        if (!control.empty()) send_message(relay, control, true);
        for (const std::string& frame : frames) send_message(relay, frame, false);
        if (report_silence)
            log_info(fmt::format("relay: nothing heard for {} s, reconnecting",
                                 relay_silence_limit_ns / 1'000'000'000));
        if (close) close_socket(relay);

        // Frees the sent frames before relay_lock is taken again, which keeps that work out of the
        // locked part.
        frames.clear();
        hold.lock();
    }
}

void relay_queue_voice(const uint8_t* packet, size_t length) {
    RelayClient& relay = relay_client();
    {
        std::lock_guard hold(relay.relay_lock);
        const RelayState& state = relay.state;
        // Both rooms are checked because the intent may have left its room while the "leave" still
        // waits for its interval. Voice stops at once in that case.
        bool may_send = in_announced_room(state) && state.intent && !state.intent->room.empty() &&
                        !state.intent->muted && !state.intent->deafened;
        if (!may_send) return;
        std::string frame(relay_wire::position_bytes + length, '\0');
        relay_wire::write_voice_frame(reinterpret_cast<uint8_t*>(frame.data()),
                                      state.intent->position, packet, length);
        std::deque<std::string>& queue = relay.state.connection.voice_out;
        queue.push_back(std::move(frame));
        // A full queue loses its oldest frame: at one packet every 20 ms, ten frames hold the
        // latest 200 ms of speech.
        if (queue.size() > relay_voice_queue_limit_frames) queue.pop_front();
    }
    relay.relay_wakeup.notify_all();
}
