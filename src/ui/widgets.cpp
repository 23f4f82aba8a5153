// The options panel's own widgets: section headers that remember being
// closed, checkboxes with a voice figure, and device pickers.
#include "ui/panel.h"

#include "game/figures/figures.h"
#include "settings/settings.h"

#include <algorithm>
#include <cmath>
#include <limits>

PanelItemHook panel_item_hook = nullptr;

void panel_item(const char* label, const char* shown) {
    if (panel_item_hook) panel_item_hook(label, shown);
}

void item_tooltip(const char* text, ImGuiHoveredFlags flags) {
    if (!ImGui::IsItemHovered(flags)) return;
    ImGui::BeginTooltip();
    ImGui::TextUnformatted(text);
    panel_item(text);
    ImGui::EndTooltip();
}

int volume_percent(float volume) {
    double percent = std::round(static_cast<double>(volume) * 100.0); // halves away from zero
    if (std::isnan(percent)) return 0;
    return static_cast<int>(std::clamp<double>(percent, std::numeric_limits<int>::min(),
                                               std::numeric_limits<int>::max()));
}

bool section_header(const char* id, const char* title, std::optional<ImVec4> dot_colour) {
    Settings& current = settings();
    // The closed set alone decides, so a section opens as it was left.
    bool was_open = current.closed_sections.count(id) == 0;
    ImGui::SetNextItemOpen(was_open, ImGuiCond_Always);
    bool open = ImGui::TreeNodeEx(
        id, ImGuiTreeNodeFlags_SpanAvailWidth | ImGuiTreeNodeFlags_AllowItemOverlap, "%s", "");
    panel_item(id);

    const ImGuiStyle& style = ImGui::GetStyle();
    ImGui::SameLine(0, 2 * style.FramePadding.x);
    if (dot_colour) {
        float font = ImGui::GetFontSize();
        float radius = 0.25f * font;
        ImVec2 cursor = ImGui::GetCursorScreenPos();
        ImGui::GetWindowDrawList()->AddCircleFilled(
            ImVec2(cursor.x + radius, cursor.y + 0.5f * font), radius,
            ImGui::GetColorU32(*dot_colour));
        ImGui::Dummy(ImVec2(2 * radius, font));
        ImGui::SameLine(0, ImGui::CalcTextSize(" ").x);
    }
    ImGui::TextUnformatted(title);

    if (open != was_open) {
        if (open)
            current.closed_sections.erase(id);
        else
            current.closed_sections.insert(id);
        save_settings(current);
    }
    return open;
}

bool icon_checkbox(const char* label, bool& value, int kind) {
    const ImGuiStyle& style = ImGui::GetStyle();
    float font = ImGui::GetFontSize();
    float icon_width = voice_figure_width(font);
    // Spaces in front of the label leave room for the figure; the id stays the label.
    float space = ImGui::CalcTextSize(" ").x;
    int spaces = space > 0 ? static_cast<int>(std::min(std::ceil(icon_width / space), 64.0f)) : 0;
    std::string text = std::string(spaces + 1, ' ') + label + "###" + label;
    bool clicked = ImGui::Checkbox(text.c_str(), &value);
    panel_item(label);

    ImVec2 item = ImGui::GetItemRectMin();
    float frame = ImGui::GetFrameHeight();
    ImVec2 centre(item.x + frame + style.ItemInnerSpacing.x + icon_width / 2, item.y + frame / 2);
    ImU32 colour = value ? IM_COL32(235, 100, 95, 255) : ImGui::GetColorU32(ImGuiCol_Text);
    draw_voice_figure_sized(ImGui::GetWindowDrawList(), centre, font, kind, value, colour);
    return clicked;
}

bool device_picker(const char* label, const std::vector<DeviceEntry>& devices, bool missing,
                   std::string& chosen_id) {
    std::string default_text = "Windows' default";
    for (const DeviceEntry& device : devices)
        if (device.is_default) default_text = "Windows' default: " + device.name;

    std::string preview = chosen_id.empty() ? default_text : "Not connected";
    if (!chosen_id.empty()) {
        auto found = std::find_if(devices.begin(), devices.end(), [&](const DeviceEntry& device) {
            return device.id == chosen_id;
        });
        if (found != devices.end()) preview = found->name;
    }

    bool picked = false;
    if (ImGui::BeginCombo(label, preview.c_str())) {
        // Devices come and go; look again whenever the list is opened.
        if (ImGui::IsWindowAppearing()) audio_refresh_devices();
        if (ImGui::Selectable(default_text.c_str(), chosen_id.empty())) {
            chosen_id.clear();
            picked = true;
        }
        panel_item(default_text.c_str());
        for (size_t i = 0; i < devices.size(); ++i) {
            ImGui::PushID(static_cast<int>(i));
            if (ImGui::Selectable(devices[i].name.c_str(), devices[i].id == chosen_id)) {
                chosen_id = devices[i].id;
                picked = true;
            }
            panel_item(devices[i].name.c_str());
            ImGui::PopID();
        }
        ImGui::EndCombo();
    }
    panel_item(label, preview.c_str());
    if (missing) {
        ImGui::TextUnformatted("Not connected, so Windows' default is in use.");
        panel_item("not connected");
    }
    return picked;
}
