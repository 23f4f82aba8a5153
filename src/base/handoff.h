// The records the frame tick hands to the other subsystems every frame.
// Each receiver copies what it is given under its own lock.
#pragma once

#include <cstdint>
#include <map>
#include <string>

// Deafened wins over muted, muted over talking. Indexes the icon images.
enum class TalkState : uint32_t { silent = 0, talking = 1, muted = 2, deafened = 3 };

// Why the capture chain may not send its packets now; none is send.
enum class TransmitBlock : uint32_t { send = 0, no_room = 1, not_in_gameplay = 2, muted = 3 };

// Tick to relay client: the wanted server, room and announced state, and
// where the player stands, which the client writes into each voice frame.
struct RelayIntent {
    int32_t server = 0;
    std::string room; // empty between maps
    bool echo = false;
    std::string name;
    std::string account;
    uint32_t agent = 0;
    bool muted = false;
    bool deafened = false;
    float position[3] = {0, 0, 0}; // own avatar position, metres; not announced
    bool operator==(const RelayIntent&) const = default;
};

// Tick to audio engine: where the listener stands and looks (metres).
struct ListenerPose {
    float position[3] = {0, 0, 0};
    float forward[3] = {0, 0, 0}; // the camera's front, not the avatar's
};

// Tick to audio engine: per-player linear volume by peer id; missing means 1.0.
using SpeakerGains = std::map<uint32_t, float>;

// Tick to nameplate icons: one agent and what its icon shows.
struct NameplateState {
    uint32_t agent = 0;
    TalkState state = TalkState::silent; // a value beyond deafened shows no icon
    bool operator==(const NameplateState&) const = default;
};

// Tick to capture chain. The defaults are what the chain uses before the first tick.
struct CaptureParams {
    TransmitBlock transmit_block = TransmitBlock::no_room;
    uint8_t push_to_talk = 0;
    uint8_t open_mic = 0;
    float mic_volume = 1.0f;
    float open_threshold = 0.01f;   // linear amplitude
    float close_threshold = 0.005f; // linear amplitude
    float hold_ms = 500.0f;
    uint8_t noise_suppression = 1;
    uint8_t automatic_gain = 1;
    uint8_t mic_test = 0;
};
