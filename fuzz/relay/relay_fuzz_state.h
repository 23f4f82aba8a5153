// The client as a fuzz target finds it: a fresh one for each input, connected
// and in a room, its own id known or not, and an audio side that only reads
// what it is handed.
#pragma once

#include "relay/relay_internal.h"

#include <cstring>

inline void fuzz_audio_push(uint32_t, VoicePosition position, const uint8_t* packet,
                            size_t length) {
    // Read everything, so that a wrong length shows as an overflow.
    volatile uint8_t sum = 0;
    for (size_t i = 0; i < length; ++i) sum = static_cast<uint8_t>(sum + packet[i]);
    if (!position.valid) sum = static_cast<uint8_t>(sum + 1);
}
inline void fuzz_audio_keep(const std::vector<uint32_t>&) {}
inline void fuzz_audio_remove() {}

struct FuzzClient {
    explicit FuzzClient(bool own_id_known) {
        relay.config.push_voice = fuzz_audio_push;
        relay.config.keep_speakers = fuzz_audio_keep;
        relay.config.remove_all_speakers = fuzz_audio_remove;
        std::lock_guard hold(relay.relay_lock);
        RelayIntent intent;
        intent.room = "0123456789abcdef";
        intent.echo = true;
        relay.state.phase = RelayPhase::Connected;
        relay.state.intent = intent;
        relay.state.connection.announced = announced_part(intent);
        relay.state.connection.members = {{3, "Three"}};
        if (own_id_known) relay.state.connection.own_id = 7;
    }
    ~FuzzClient() { relay_client_destroy(&relay); }
    FuzzClient(const FuzzClient&) = delete;
    FuzzClient& operator=(const FuzzClient&) = delete;

    RelayClient& relay = *relay_client_create();
};
