// The options panel, drawn inside the host's options window: what it is
// handed each frame and the call that draws it. The shell's options callback
// gathers the inputs and adds what only the shell knows.
#pragma once

#include "audio/audio.h"
#include "relay/relay.h"

#include <cstdint>
#include <string>
#include <vector>

// Copies of everything the panel shows but does not own, taken once per frame.
struct OptionsInputs {
    std::string audio_error; // empty when none
    std::vector<DeviceEntry> capture_devices;
    std::vector<DeviceEntry> playback_devices;
    bool microphone_missing = false;
    bool speakers_missing = false;
    float mic_level = 0; // linear amplitude
    bool sending = false;
    RelayStatus relay_status = RelayStatus::Off;
    std::string relay_status_text;
    std::string relay_status_hint; // shown while the status line is hovered; may be empty
    std::vector<std::string> server_names;
    std::vector<RoomMember> members;
    std::vector<SpeakerReport> speaker_activity;
    bool competitive = false;     // the game is in PvP or WvW (from the shell)
    bool icons_available = false; // positions and nameplate icons both started
    uint8_t* mic_test = nullptr;  // the shell's Mic Test flag, which its box edits
};

// The key of a member's entry in the settings' players: its account id when
// it has one, else its display name, which is made into name only then; the
// key refers to the member or to name.
inline const std::string& players_key(const RoomMember& member, std::string& name) {
    if (!member.account.empty()) return member.account;
    name = display_name(member);
    return name;
}

struct PanelState;
// The panel's record of a load, made and destroyed with the module record.
PanelState* panel_state_create();
void panel_state_destroy(PanelState* panel);

// Render thread: the inputs from the audio engine, the relay client and the
// game; competitive and mic_test are left for the caller.
OptionsInputs read_options_inputs();
// Render thread, inside a window: the whole panel over settings() and *mic_test.
void draw_options_with(const OptionsInputs& inputs);

// Where the host's window stands before the panel is drawn: its windows and
// the stacks the panel pushes onto.
struct PanelStackMark {
    int windows = 0;
    int tree_depth = 0, ids = 0, item_widths = 0;
    int colours = 0, style_values = 0, item_flags = 0;
};
// Render thread, in the host's window, before the panel.
PanelStackMark panel_stack_mark();
// After the panel stopped in the middle (an exception): ends the windows it
// had begun (a combo's list, a tooltip) and pops what it had pushed, so that
// the host goes on in its own window as it left it.
void panel_unwind(const PanelStackMark& mark);
