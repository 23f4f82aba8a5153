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
    if (checkbox("Show Microphone Icon", shown)) {
        current.nameplate_icons = shown;
        changed = true;
    }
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
    std::string key_name;
    PlayerSettings& entry = current.players[players_key(member, key_name)];
    float font = ImGui::GetFontSize();

    ImGui::SetNextItemWidth(8 * font);
    changed |= volume_slider("##volume", entry.volume);

    ImGui::SameLine();
    if (button(entry.muted ? "Unmute" : "Mute", ImVec2(4.5f * font, 0))) {
        entry.muted = !entry.muted;
        changed = true;
    }

    ImGui::SameLine();
    auto heard = std::find_if(inputs.speaker_activity.begin(), inputs.speaker_activity.end(),
                              [&](const SpeakerReport& report) { return report.id == member.id; });
    bool known = heard != inputs.speaker_activity.end();
    // Distances would tell where an opponent stands, so competitive modes show names only.
    std::string row =
        known && !inputs.competitive
            ? fmt::format("{}, {:.0f} away", label, heard->distance / metres_per_game_unit)
            : label;
    bool talking = known && heard->talking;
    text(row, nullptr, talking ? std::optional<ImVec4>(colour_talking) : std::nullopt);
}
} // namespace

void draw_players_list(const OptionsInputs& inputs, bool& changed) {
    Settings& current = settings();
    nameplate_switch(inputs.icons_available, current, changed);
    if (inputs.members.empty()) {
        text("Nobody else in this map is on Murmelo.", "nobody");
    }
    for (const RoomMember& member : inputs.members) {
        ImGui::PushID(static_cast<int>(member.id));
        member_row(inputs, member, current, changed);
        ImGui::PopID();
    }
}
