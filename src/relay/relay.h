// The relay client: one WebSocket to the chosen relay, its two threads, the
// room's member list and the voice-out queue. One record per load of the
// module, which the functions below find through the current module.
#pragma once

#include "base/handoff.h"
#include "base/voice.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// One member of the current room, as the relay lists it.
struct RoomMember {
    uint32_t id = 0;
    std::string name;
    std::string account;
    uint32_t agent = 0;
    bool muted = false;
    bool deafened = false;
    bool operator==(const RoomMember&) const = default;
};

// One entry of the server table.
struct RelayServer {
    std::string label;
    std::string host;
    uint16_t port = 443;
    bool secure = true;
};

enum class RelayStatus : int32_t { Off = 0, Busy = 1, InRoom = 2, Retrying = 3 };

// What the client works with and whom it hands on to, given at load.
struct RelayConfig {
    std::vector<RelayServer> servers; // the server table, not empty; the intent's index points in
    // The audio side, called from the connection thread without a relay lock held:
    VoiceInlet push_voice = nullptr;                                   // each relayed frame
    void (*keep_speakers)(const std::vector<uint32_t>& ids) = nullptr; // the room's member ids
    void (*remove_all_speakers)() = nullptr;                           // a connection ended
};

struct RelayClient;
// The client of a load, made and destroyed with the module record; destroy
// stops both threads first, should they still run.
RelayClient* relay_client_create();
void relay_client_destroy(RelayClient* relay);

// Load and unload: start and stop both threads. Every field of config is set.
void relay_start(const RelayConfig& config);
void relay_stop();

// Tick, every frame: what the client should do; absent while voice chat is off.
void set_intent(const std::optional<RelayIntent>& intent);
// A copy of the room's members, without the client itself once known.
std::vector<RoomMember> members();
// The member's name, or "#" and its id when the name is empty.
std::string display_name(const RoomMember& member);
// The built-in server table: the built-in entry, then the one MURMELO_RELAY names.
std::vector<RelayServer> relay_builtin_servers();
// The server table the client was last started with; before the first start,
// the built-in one. Never empty.
const std::vector<RelayServer>& relay_servers();

// Capture chain, every 20 ms: one packet, when it may be sent. Its frame
// carries the position of the intent at hand.
void relay_queue_voice(const uint8_t* packet, size_t length);

// Options panel: the coarse status and the status line, and what the error
// number in the status line means, in words (empty while it shows none).
RelayStatus relay_status();
std::string relay_status_text();
std::string relay_status_hint();
