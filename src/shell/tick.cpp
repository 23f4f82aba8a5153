/*
 * Turns the link blocks, the settings and the pending key presses into one frame's orders for the
 * relay, the mixer, the nameplates and the capture chain. run_tick applies the key presses first,
 * so everything after them sees the new mute and deafen state. It then decides freshness and the
 * room, on which the intent, the player's own icon and the transmit block depend. Other subsystems
 * are reached through TickPorts alone, and what must survive the frame stays in the shell record's
 * TickState.
 */
#include "shell/tick.h"

#include "base/clock.h"
#include "game/game.h"
#include "relay/account.h"
#include "shell/host.h"
#include "shell/link.h"
#include "shell/shell_state.h"
#include "ui/options.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {
// The first reason that applies wins. The room is also missing when the module is disabled or the
// link is stale, so those cases come out as no_room.
TransmitBlock send_block(const std::optional<std::string>& room, const HostLink& host,
                         const Settings& current) {
    if (!room) return TransmitBlock::no_room;
    // The room outlives the gameplay flag by up to 250 ms; this check blocks sending on the first
    // frame without the flag.
    if (host.in_gameplay == 0) return TransmitBlock::not_in_gameplay;
    if (current.muted || current.deafened) return TransmitBlock::muted;
    return TransmitBlock::send;
}

TalkState member_state(const RoomMember& member, bool talking) {
    // Deafened outranks muted, and both hide talking; the player's own icon in run_tick follows
    // the same order.
    if (member.deafened) return TalkState::deafened;
    if (member.muted) return TalkState::muted;
    return talking ? TalkState::talking : TalkState::silent;
}

// The character name, from one read of the shared identity text.
const std::string& identity_name(IdentityName& last_identity, const char16_t (&shared)[256]) {
    char16_t identity[256];
    // Comparing, parsing and caching all use this copy, so a rewrite of the shared block in the
    // meantime cannot pair one text with another text's name.
    std::memcpy(identity, shared, sizeof identity);
    if (!last_identity.read ||
        std::memcmp(identity, last_identity.identity, sizeof identity) != 0) {
        last_identity.name = character_name(identity);
        std::memcpy(last_identity.identity, identity, sizeof identity);
        last_identity.read = true;
    }
    return last_identity.name;
}

// The peer ids whose activity entry says talking, to look members up in.
std::vector<uint32_t> talking_ids(const std::vector<SpeakerReport>& activity) {
    std::vector<uint32_t> ids;
    for (const SpeakerReport& report : activity)
        if (report.talking) ids.push_back(report.id);
    // run_tick looks members up with binary_search, which needs ascending order.
    std::sort(ids.begin(), ids.end());
    return ids;
}
} // namespace

std::string announced_account_id() {
    return account_id(game_account_id());
}

const TickPorts& module_tick_ports() {
    // The entries are matched to TickPorts by position. Neighbours such as mumble_link and
    // host_link have the same type, so swapping them would still compile.
    static const TickPorts ports = {
        mumble_link,
        host_link,
        save_settings,
        own_agent_id,
        announced_account_id,
        set_intent,
        set_listener_pose,
        set_mix,
        members,
        set_speaker_gains,
        set_link_fresh,
        is_sending,
        speaker_activity,
        set_nameplate_states,
        set_devices,
        set_enabled,
        set_capture_params,
    };
    return ports;
}

void frame_tick() {
    run_tick(module_tick_ports(), settings(), shell_state(), steady_now_ns());
}

void run_tick(const TickPorts& ports, Settings& current, ShellState& shell, int64_t now_ns) {
    const auto* link = static_cast<const MumbleLink*>(ports.mumble_link());
    const auto* host = static_cast<const HostLink*>(ports.host_link());
    if (!link || !host) return; // pending key presses stay counted

    TickState& tick = shell.tick;
    // exchange reads and clears in one step: a press that lands after it is counted for the next
    // frame instead of being lost.
    int32_t mutes = shell.mute_toggles.exchange(0);
    int32_t deafens = shell.deafen_toggles.exchange(0);
    for (int32_t i = 0; i < mutes; ++i) toggle_mute(current);
    for (int32_t i = 0; i < deafens; ++i) toggle_deafen(current);
    // One save covers all presses of the frame, however many there were.
    if (mutes + deafens > 0) ports.save_settings(current);

    const bool enabled = current.enabled;
    // Runs even while disabled, so the gameplay time stays current and is right when the player
    // enables the module again.
    const bool fresh = link_is_fresh(*host, now_ns, tick.last_gameplay_time);
    const uint32_t ui_state = link->context.ui_state;

    std::optional<std::string> room;
    if (enabled && fresh) room = room_key(link->context);

    if (uint32_t agent = ports.own_agent_id(); agent != 0) tick.own_agent = agent;

    if (enabled) {
        RelayIntent intent;
        intent.server = current.server;
        // Without a room the intent still goes out, with an empty room text; only disabling the
        // module withdraws the intent itself.
        intent.room = room.value_or(std::string());
        intent.echo = false;
        intent.name = identity_name(tick.last_identity, link->identity);
        intent.account = ports.account_id();
        intent.agent = tick.own_agent;
        intent.muted = current.muted;
        intent.deafened = current.deafened;
        for (int axis = 0; axis < 3; ++axis) intent.position[axis] = link->avatar_position[axis];
        ports.set_intent(intent);
    } else {
        ports.set_intent(std::nullopt);
    }

    // The listener stands where the character stands but faces where the camera looks.
    ListenerPose pose;
    for (int axis = 0; axis < 3; ++axis) {
        pose.position[axis] = link->avatar_position[axis];
        pose.forward[axis] = link->camera_front[axis];
    }
    ports.set_listener_pose(pose);
    // The settings' ranges are in game units, the mixer's in metres.
    const float near_metres = current.near_range * metres_per_game_unit;
    const float far_metres = current.far_range * metres_per_game_unit;
    // Deafening sends a gain of 0 and leaves the saved speaker_volume as it was.
    ports.set_mix(current.deafened ? 0.0f : current.speaker_volume, near_metres, far_metres);

    const std::vector<RoomMember> room_members = ports.members();
    SpeakerGains gains;
    std::string name; // of the last member without an account
    for (const RoomMember& member : room_members) {
        auto entry = current.players.find(players_key(member, name));
        // Only members with a saved entry get a gain here; a muted entry gives 0 and keeps its
        // stored volume.
        if (entry != current.players.end())
            gains[member.id] = entry->second.muted ? 0.0f : entry->second.volume;
    }
    ports.set_speaker_gains(gains);
    ports.set_link_fresh(fresh);

    std::vector<NameplateState> nameplates;
    if (enabled && current.nameplate_icons) {
        nameplates.reserve(room_members.size() + 1);
        // The own icon needs both a room and a known agent id. It is added before the competitive
        // check, which drops only the other members' icons.
        if (room && tick.own_agent != 0) {
            TalkState own = current.deafened     ? TalkState::deafened
                            : current.muted      ? TalkState::muted
                            : ports.is_sending() ? TalkState::talking
                                                 : TalkState::silent;
            nameplates.push_back({tick.own_agent, own});
        }
        const std::vector<uint32_t> talking = talking_ids(ports.speaker_activity());
        for (const RoomMember& member : room_members) {
            // Agent 0 means no agent id is known for this member, so there is nothing to attach an
            // icon to.
            if (member.agent == 0 || (ui_state & competitive_mode_bit) != 0) continue;
            bool member_talking = std::binary_search(talking.begin(), talking.end(), member.id);
            nameplates.push_back({member.agent, member_state(member, member_talking)});
        }
    }
    // Called with an empty list too, when the module or its icons are switched off.
    ports.set_nameplate_states(nameplates);

    ports.set_devices(current.input_device, current.output_device);
    ports.set_enabled(enabled);

    CaptureParams params;
    params.transmit_block = send_block(room, *host, current);
    params.push_to_talk = shell.push_to_talk_held.load();
    params.open_mic = current.open_mic;
    params.mic_volume = current.microphone_volume;
    // Decibels to linear amplitude: -40 dB gives 10^(-40/20) = 0.01, and -20 dB gives 0.1.
    params.open_threshold = std::pow(10.0f, current.open_mic_open_db / 20.0f);
    params.close_threshold = std::pow(10.0f, current.open_mic_close_db / 20.0f);
    params.hold_ms = current.open_mic_hold_ms;
    params.noise_suppression = current.noise_suppression;
    params.automatic_gain = current.automatic_gain;
    params.mic_test = shell.mic_test;
    ports.set_capture_params(params);
}
