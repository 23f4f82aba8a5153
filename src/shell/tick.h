// The frame tick: once per frame on the render thread it applies key-bind
// toggles, reads the link blocks and hands every subsystem its fresh copy.
#pragma once

#include "audio/audio.h"
#include "relay/relay.h"
#include "settings/settings.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The identity text last read and the name in it: the game publishes the
// same text every frame, so it is parsed again only when it changes.
struct IdentityName {
    char16_t identity[256] = {};
    std::string name;
    bool read = false;
};

// What the tick keeps between frames (render thread only).
struct TickState {
    uint32_t own_agent = 0;         // last nonzero agent id, kept across maps
    int64_t last_gameplay_time = 0; // steady-clock ns of the last in-gameplay frame
    IdentityName last_identity;
};

struct ShellState;

// Everything the tick reads from or hands to other subsystems, in one record so
// that tests can stand in for them. frame_tick uses the real operations.
struct TickPorts {
    const void* (*mumble_link)();
    const void* (*host_link)();
    void (*save_settings)(Settings&);
    uint32_t (*own_agent_id)();
    std::string (*account_id)();
    void (*set_intent)(const std::optional<RelayIntent>&);
    void (*set_listener_pose)(const ListenerPose&);
    void (*set_mix)(float speaker_gain, float near_metres, float far_metres);
    std::vector<RoomMember> (*members)();
    void (*set_speaker_gains)(const SpeakerGains&);
    void (*set_link_fresh)(bool);
    bool (*is_sending)();
    std::vector<SpeakerReport> (*speaker_activity)();
    void (*set_nameplate_states)(const std::vector<NameplateState>&);
    void (*set_devices)(const std::string& microphone_id, const std::string& speakers_id);
    void (*set_enabled)(bool);
    void (*set_capture_params)(const CaptureParams&);
};

// The ports of the running module.
const TickPorts& module_tick_ports();
// One frame of the tick against the given ports, with the key binds' flags
// and the tick's state of the shell's record.
void run_tick(const TickPorts& ports, Settings& settings, ShellState& shell, int64_t now_ns);
// The host's per-frame callback.
void frame_tick();
// The pseudonymous account id of the account the game has now, or empty (render thread).
std::string announced_account_id();
