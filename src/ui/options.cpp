// The options panel: version, audio error, and the "Voice chat", "Audio" and
// "Players" sections over the module's settings. Saved once at the end of a
// frame in which the user changed something; sliders count when let go.
#include "ui/options.h"

#include "game/game.h"
#include "settings/settings.h"
#include "ui/figures/figures.h"
#include "ui/panel.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

namespace {
constexpr float meter_floor_db = -60.0f;

// Maps -60 dB to 0 and 0 dB to 1, so -20 dB gives 0.667. Levels under the floor give 0; those
// above 0 dB give more than 1, which callers cap.
float meter_fraction(float db) {
    return (std::max(meter_floor_db, db) - meter_floor_db) / 60.0f;
}

// The microphone level with the voice-activation thresholds drawn across it.
void level_meter(const OptionsInputs& inputs, const Settings& current) {
    // The logarithm has no finite value at zero, so silence is taken as the floor. An amplitude of
    // 0.1 is -20 dB and fills two thirds of the bar.
    float level_db = inputs.mic_level > 0 ? 20.0f * std::log10(inputs.mic_level) : meter_floor_db;
    progress_bar(std::min(1.0f, meter_fraction(level_db)), ImGui::CalcItemWidth(),
                 inputs.sending ? "Talking" : "", "level meter");
    if (current.open_mic) {
        // This is the rectangle of the last item drawn, so it must be read before anything follows
        // the bar.
        ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
        ImDrawList* draw = ImGui::GetWindowDrawList();
        auto threshold = [&](float db, float alpha) {
            float x = std::round(min.x + (max.x - min.x) * std::min(1.0f, meter_fraction(db)));
            draw->AddLine(ImVec2(x, min.y), ImVec2(x, max.y),
                          ImGui::GetColorU32(ImGuiCol_Text, alpha), 2.0f);
        };
        // During a drag the close threshold may stand above the open one. The faint line is held
        // at or below the open threshold until the release puts the two in order; the
        // full-strength line is drawn last and covers it where they meet.
        threshold(std::min(current.open_mic_open_db, current.open_mic_close_db), 0.45f);
        threshold(current.open_mic_open_db, 1.0f);
    }
    ImGui::SameLine(0, ImGui::GetStyle().ItemInnerSpacing.x);
    ImGui::TextUnformatted("Level");
}

// Edits current in place and returns whether anything changed; saving is left to
// draw_options_with.
bool voice_chat_section(const OptionsInputs& inputs, Settings& current) {
    bool changed = checkbox("Enabled", current.enabled);

    ImGui::SameLine();
    // Deafened also shows as muted. The box gets this local copy, not the setting, because the
    // change itself has to go through toggle_mute, which works on both flags' owner.
    bool mute_shown = current.muted || current.deafened;
    if (icon_checkbox("Mute", mute_shown, VoiceFigureKind::microphone,
                      "Nothing you say is sent. You can set a keybind for this.")) {
        toggle_mute(current);
        changed = true;
    }

    ImGui::SameLine();
    // Read after the mute box, so a click there already shows here in the same frame.
    bool deafen_shown = current.deafened;
    if (icon_checkbox("Deafen", deafen_shown, VoiceFigureKind::headphones,
                      "Nobody is heard, and you are muted. You can set a keybind for this.")) {
        toggle_deafen(current);
        changed = true;
    }

    const std::vector<std::string>& names = inputs.server_names;
    // The stored index may lie outside the current list, in which case the preview is empty
    // instead of reading past the end.
    bool known = current.server >= 0 && static_cast<size_t>(current.server) < names.size();
    int picked = combo("Server", known ? names[current.server] : "", names, current.server,
                       "Only players on the same server hear each other.");
    if (picked >= 0) {
        current.server = picked;
        changed = true;
    }

    text(inputs.relay_status_text, "relay status");
    // The tooltip belongs to the item just drawn, so it must directly follow the status line.
    if (!inputs.relay_status_hint.empty()) item_tooltip(inputs.relay_status_hint.c_str());
    return changed;
}

bool audio_section(const OptionsInputs& inputs, Settings& current) {
    bool changed = false;
    heading("Microphone");
    // Dear ImGui hides the part after ## but counts it in the item's ID, which keeps this Device
    // box apart from the speakers' one. Use |= for these calls: with a short-circuiting || a
    // change in one widget would leave the following ones undrawn for that frame.
    changed |= device_picker("Device##microphone", inputs.capture_devices,
                             inputs.microphone_missing, current.input_device);
    changed |= volume_slider("Volume##microphone", current.microphone_volume);
    changed |= checkbox("Automatic Gain", current.automatic_gain,
                        "Evens out how loud your voice is for everyone.");
    changed |= checkbox("Noise Suppression", current.noise_suppression,
                        "Removes background noise, such as fans and typing.");
    level_meter(inputs, current);

    // The microphone test is for this session only: never saved.
    if (inputs.mic_test) {
        // The flag is a byte, so the box edits a bool that is written back on a click. It leaves
        // changed alone, and without a flag there is no box.
        bool testing = *inputs.mic_test != 0;
        if (checkbox("Mic Test", testing, "Hear your own voice. Works while muted."))
            *inputs.mic_test = testing ? 1 : 0;
    }

    heading("Voice activation");
    if (radio_button("Push to talk", !current.open_mic, "You can set a keybind for this.")) {
        current.open_mic = false;
        changed = true;
    }
    ImGui::SameLine();
    if (radio_button("Open mic", current.open_mic)) {
        current.open_mic = true;
        changed = true;
    }

    // Tests the value the radio buttons may just have set, so the rows below switch in the frame
    // of the click.
    if (current.open_mic) {
        // The thresholds are put in order only once a drag ends, so that
        // dragging one past the other does not fight the user on the way.
        if (clamped_slider("Open Threshold", current.open_mic_open_db, -60, 0, "%.0f dB",
                           "Your voice is sent once the microphone is louder than this.")) {
            // The threshold just moved wins and takes the other along: with open at -30 and close
            // at -40, letting open go at -50 brings close to -50 too.
            current.open_mic_close_db =
                std::min(current.open_mic_close_db, current.open_mic_open_db);
            changed = true;
        }
        if (clamped_slider("Close Threshold", current.open_mic_close_db, -60, 0, "%.0f dB",
                           "Once sending, it goes on while the microphone is louder than this.")) {
            // The same rule the other way: close let go at -20 with open at -30 raises open to
            // -20.
            current.open_mic_open_db =
                std::max(current.open_mic_open_db, current.open_mic_close_db);
            changed = true;
        }
        changed |=
            clamped_slider("Hold", current.open_mic_hold_ms, 0, 2000, "%.0f ms",
                           "How long it goes on sending after you fall under the close threshold.");
    } else {
        text("Set the push-to-talk keybind in the Nexus settings", "push-to-talk hint");
    }

    heading("Speakers");
    changed |= device_picker("Device##speakers", inputs.playback_devices, inputs.speakers_missing,
                             current.output_device);
    changed |= volume_slider("Volume##speakers", current.speaker_volume);

    heading("Range");
    if (clamped_slider("Near", current.near_range, 0, 4000, "%.0f",
                       "A voice is at full volume this close, in the game's units, as skill ranges "
                       "are given.")) {
        // Keeps near at or below far by moving the range that was not dragged: near let go at 3000
        // with far at 2000 makes far 3000.
        current.far_range = std::max(current.near_range, current.far_range);
        changed = true;
    }
    if (clamped_slider("Far", current.far_range, 0, 4000, "%.0f",
                       "A voice fades from the near range to silence here.")) {
        // Far let go below near pulls near down to it, so the two may become equal.
        current.near_range = std::min(current.near_range, current.far_range);
        changed = true;
    }
    return changed;
}

// Any status not listed, Off among them, gets the dimmed text colour.
ImVec4 status_dot(RelayStatus status) {
    switch (status) {
    case RelayStatus::Busy:
        return colour_connecting;
    case RelayStatus::InRoom:
        return colour_talking;
    case RelayStatus::Retrying:
        return colour_error;
    default:
        return ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled);
    }
}
} // namespace

OptionsInputs read_options_inputs() {
    OptionsInputs inputs;
    inputs.audio_error = audio_error_text();
    inputs.capture_devices = audio_capture_devices();
    inputs.playback_devices = audio_playback_devices();
    inputs.microphone_missing = audio_microphone_missing();
    inputs.speakers_missing = audio_speakers_missing();
    inputs.mic_level = audio_mic_level();
    inputs.sending = is_sending();
    inputs.relay_status = relay_status();
    inputs.relay_status_text = relay_status_text();
    inputs.relay_status_hint = relay_status_hint();
    // The order must stay that of relay_servers(), since the server setting is an index into these
    // names.
    for (const RelayServer& server : relay_servers()) inputs.server_names.push_back(server.label);
    inputs.members = members();
    inputs.speaker_activity = speaker_activity();
    inputs.icons_available = positions_started() && icons_started();
    return inputs;
}

void draw_options_with(const OptionsInputs& inputs) {
    // A reference, so the sections edit the live settings directly and an edit applies before it
    // is saved.
    Settings& current = settings();
    bool changed = false;
    ImGui::PushItemWidth(14 * ImGui::GetFontSize());

    text(std::string("Murmelo, version ") + MURMELO_VERSION_TEXT, "version");
    if (!inputs.audio_error.empty()) {
        text("Error:", nullptr, colour_error);
        wrapped_text("Audio: " + inputs.audio_error, "audio error");
        ImGui::Separator();
    }

    // The tree is popped only when the header reports it open; an unmatched TreePop would upset
    // the host window's stacks.
    if (section_header("voice_chat", "Voice chat", status_dot(inputs.relay_status))) {
        changed |= voice_chat_section(inputs, current);
        ImGui::TreePop();
    }
    if (section_header("audio", "Audio", std::nullopt)) {
        changed |= audio_section(inputs, current);
        ImGui::TreePop();
    }
    if (section_header("players", "Players", std::nullopt)) {
        draw_players_list(inputs, changed);
        ImGui::TreePop();
    }

    if (changed) save_settings(current);
    ImGui::PopItemWidth();
}

// Tree depth, IDs and item widths are counted in the current window, the rest across the whole
// context. The mark therefore fits only the window it was taken in.
PanelStackMark panel_stack_mark() {
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    const ImGuiWindow& window = *g.CurrentWindow;
    PanelStackMark mark;
    mark.windows = g.CurrentWindowStack.Size;
    mark.tree_depth = window.DC.TreeDepth;
    mark.ids = window.IDStack.Size;
    mark.item_widths = window.DC.ItemWidthStack.Size;
    mark.colours = g.ColorStack.Size;
    mark.style_values = g.StyleVarStack.Size;
    mark.item_flags = g.ItemFlagsStack.Size;
    return mark;
}

// The order matters. Extra windows end first, so that the current window is the host's again and
// its counts compare with the mark. Trees go before IDs because TreePop also pops the tree's ID;
// the other way round it would take one of the host's. Stacks already at their mark are left
// alone, so calling this after a complete panel does nothing.
void panel_unwind(const PanelStackMark& mark) {
    ImGuiContext& g = *ImGui::GetCurrentContext();
    // A window the panel began is recovered whole by Dear ImGui itself.
    while (g.CurrentWindowStack.Size > mark.windows) {
        ImGui::ErrorCheckEndWindowRecover(nullptr);
        // Dear ImGui requires a child window to be closed with EndChild and others with End.
        if ((g.CurrentWindow->Flags & ImGuiWindowFlags_ChildWindow) != 0)
            ImGui::EndChild();
        else
            ImGui::End();
    }
    // In the host's window, only what the panel pushed.
    ImGuiWindow& window = *g.CurrentWindow;
    while (window.DC.TreeDepth > mark.tree_depth) ImGui::TreePop();
    while (window.IDStack.Size > mark.ids) ImGui::PopID();
    while (window.DC.ItemWidthStack.Size > mark.item_widths) ImGui::PopItemWidth();
    while (g.ColorStack.Size > mark.colours) ImGui::PopStyleColor();
    while (g.StyleVarStack.Size > mark.style_values) ImGui::PopStyleVar();
    while (g.ItemFlagsStack.Size > mark.item_flags) ImGui::PopItemFlag();
}
