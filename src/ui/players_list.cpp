// The "Players" section: the nameplate-icon switch and one row per member of
// the room with its volume, a mute button, and its name and distance.
#include "base/units.h"
#include "settings/settings.h"
#include "ui/panel.h"

#include <imgui_internal.h>

#include <algorithm>
#include <fmt/format.h>

namespace {
void nameplate_switch(bool available, Settings& current, bool& changed) {
    const char* tooltip =
        available ? "A microphone on the nameplate of each player here, yours too, green while "
                    "they talk. Only yours in PvP and WvW."
                  : "The addon cannot find the game's nameplates: it needs an update for this "
                    "game patch.";
    if (!available) {
        ImGui::PushItemFlag(ImGuiItemFlags_Disabled, true);
        ImGui::PushStyleVar(ImGuiStyleVar_Alpha, ImGui::GetStyle().Alpha * 0.5f);
    }
    bool shown = available && current.nameplate_icons;
    if (ImGui::Checkbox("Show Microphone Icon", &shown)) {
        current.nameplate_icons = shown;
        changed = true;
    }
    panel_item("Show Microphone Icon");
    if (!available) {
        ImGui::PopStyleVar();
        ImGui::PopItemFlag();
    }
    // Also while dimmed, so that the user learns why.
    item_tooltip(tooltip, ImGuiHoveredFlags_AllowWhenDisabled);
}

void member_row(const OptionsInputs& inputs, const RoomMember& member, Settings& current,
                bool& changed) {
    std::string label = display_name(member);
    // Kept in memory at the defaults; the file keeps only changed entries.
    PlayerSettings& entry = current.players[member.account.empty() ? label : member.account];
    float font = ImGui::GetFontSize();

    ImGui::SetNextItemWidth(8 * font);
    int percent = volume_percent(entry.volume);
    if (ImGui::SliderInt("##volume", &percent, 0, 200, "%d%%", ImGuiSliderFlags_None))
        entry.volume = percent / 100.0f;
    panel_item("##volume");
    changed |= ImGui::IsItemDeactivatedAfterEdit();

    ImGui::SameLine();
    const char* button = entry.muted ? "Unmute" : "Mute";
    if (ImGui::Button(button, ImVec2(4.5f * font, 0))) {
        entry.muted = !entry.muted;
        changed = true;
    }
    panel_item(button);

    ImGui::SameLine();
    auto heard = std::find_if(inputs.speaker_activity.begin(), inputs.speaker_activity.end(),
                              [&](const SpeakerReport& report) { return report.id == member.id; });
    bool known = heard != inputs.speaker_activity.end();
    // Distances would tell where an opponent stands, so competitive modes show names only.
    std::string text =
        known && !inputs.competitive
            ? fmt::format("{}, {:.0f} away", label, heard->distance / kMetresPerGameUnit)
            : label;
    bool talking = known && heard->talking;
    if (talking) ImGui::PushStyleColor(ImGuiCol_Text, colour_talking);
    ImGui::TextUnformatted(text.c_str());
    panel_item(text.c_str());
    if (talking) ImGui::PopStyleColor();
}
} // namespace

void draw_players_list(const OptionsInputs& inputs, bool& changed) {
    Settings& current = settings();
    nameplate_switch(inputs.icons_available, current, changed);
    if (inputs.members.empty()) {
        ImGui::TextUnformatted("Nobody else in this map is on Murmelo.");
        panel_item("nobody");
    }
    for (const RoomMember& member : inputs.members) {
        ImGui::PushID(static_cast<int>(member.id));
        member_row(inputs, member, current, changed);
        ImGui::PopID();
    }
}
