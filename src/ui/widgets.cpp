// The options panel's own widgets: section headers that remember being
// closed, checkboxes with a voice figure, and device pickers.
#include "ui/panel.h"

#include "base/module.h"
#include "settings/settings.h"
#include "ui/figures/figures.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {
// Wraps Dear ImGui widgets so that what is drawn is also reported, by label or text, to an
// optional hook in the module's panel state. Most wrappers run in one order: submit the widget,
// report it, then ask ImGui about it or attach a tooltip. ImGui's item queries mean the last item
// submitted, so that order matters. Section headers keep their open state in the settings, and the
// device picker is built on the combo.
void panel_item(const char* label, const char* shown = nullptr) {
    const PanelState* panel = current_module()->panel;
    if (panel != nullptr && panel->item_drawn) panel->item_drawn(label, shown);
}

void tooltip_if(const char* tooltip) {
    if (tooltip) item_tooltip(tooltip);
}
} // namespace

// Call it straight after the widget it explains, since the hover test asks about the last item.
// The text is reported while the tooltip window is still current, and only when it is really
// shown.
void item_tooltip(const char* text, ImGuiHoveredFlags flags) {
    if (!ImGui::IsItemHovered(flags)) return;
    ImGui::BeginTooltip();
    ImGui::TextUnformatted(text);
    panel_item(text);
    ImGui::EndTooltip();
}

bool checkbox(const char* label, bool& value, const char* tooltip) {
    bool clicked = ImGui::Checkbox(label, &value);
    panel_item(label);
    tooltip_if(tooltip);
    return clicked;
}

// ImGui only draws the state given in active. On true the caller must change its own selection.
bool radio_button(const char* label, bool active, const char* tooltip) {
    bool clicked = ImGui::RadioButton(label, active);
    panel_item(label);
    tooltip_if(tooltip);
    return clicked;
}

bool button(const char* label, ImVec2 size) {
    bool clicked = ImGui::Button(label, size);
    panel_item(label);
    return clicked;
}

// A volume of 1.0 is 100 %, so the range goes up to 2.0. The volume follows the slider live, but
// true comes back once, when the user lets go after a change, which is the moment to save.
bool volume_slider(const char* label, float& volume) {
    int percent = volume_percent(volume);
    // The stored value is kept until the slider actually moves.
    if (ImGui::SliderInt(label, &percent, 0, 200, "%d%%", ImGuiSliderFlags_None))
        volume = percent / 100.0f;
    panel_item(label);
    return ImGui::IsItemDeactivatedAfterEdit();
}

bool clamped_slider(const char* label, float& value, float low, float high, const char* format,
                    const char* tooltip) {
    ImGui::SliderFloat(label, &value, low, high, format, ImGuiSliderFlags_AlwaysClamp);
    panel_item(label);
    // Asked before the tooltip, which submits items of its own.
    bool ended = ImGui::IsItemDeactivatedAfterEdit();
    tooltip_if(tooltip);
    return ended;
}

// The colour is popped under the same condition as it was pushed, or ImGui's style stack would be
// left unbalanced. Without an item name the text itself is reported.
void text(const std::string& text, const char* item, std::optional<ImVec4> colour) {
    if (colour) ImGui::PushStyleColor(ImGuiCol_Text, *colour);
    ImGui::TextUnformatted(text.c_str());
    panel_item(item ? item : text.c_str());
    if (colour) ImGui::PopStyleColor();
}

void wrapped_text(const std::string& text, const char* item) {
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(text.c_str());
    ImGui::PopTextWrapPos();
    panel_item(item);
}

void heading(const char* text) {
    ImGui::Spacing();
    ImGui::TextDisabled("%s", text);
    panel_item(text);
}

void progress_bar(float fraction, float width, const char* overlay, const char* item) {
    ImGui::ProgressBar(fraction, ImVec2(width, 0), overlay);
    panel_item(item);
}

// Returns the index clicked in this frame, or -1 if nothing was. A selected of -1 highlights no
// entry.
int combo(const char* label, const std::string& preview, const std::vector<std::string>& entries,
          int selected, const char* tooltip, void (*on_open)()) {
    int picked = -1;
    if (ImGui::BeginCombo(label, preview.c_str())) {
        // The list window appears for one frame per opening, so on_open does not run again while
        // the list stays open.
        if (on_open && ImGui::IsWindowAppearing()) on_open();
        for (size_t i = 0; i < entries.size(); ++i) {
            // Ids come from the index, so two entries with the same text stay separate items.
            ImGui::PushID(static_cast<int>(i));
            if (ImGui::Selectable(entries[i].c_str(), static_cast<int>(i) == selected))
                picked = static_cast<int>(i);
            panel_item(entries[i].c_str());
            ImGui::PopID();
        }
        ImGui::EndCombo();
    }
    // After the list, so that the hook sees the combo's own box.
    panel_item(label, preview.c_str());
    tooltip_if(tooltip);
    return picked;
}

PanelState* panel_state_create() {
    return new PanelState();
}

void panel_state_destroy(PanelState* panel) {
    delete panel;
}

// Turns 0.5 into 50. NaN is caught first because the clamp would let it through, and the clamp
// comes before the cast because converting a double outside int's range is undefined.
int volume_percent(float volume) {
    double percent = std::round(static_cast<double>(volume) * 100.0); // halves away from zero
    if (std::isnan(percent)) return 0;
    return static_cast<int>(std::clamp<double>(percent, std::numeric_limits<int>::min(),
                                               std::numeric_limits<int>::max()));
}

// When this returns true the tree node has been pushed, so the caller must end the section with
// ImGui::TreePop.
bool section_header(const char* id, const char* title, std::optional<ImVec4> dot_colour) {
    Settings& current = settings();
    // The closed set alone decides, so a section opens as it was left.
    bool was_open = current.closed_sections.count(id) == 0;
    // Set on each frame, this overrides ImGui's own memory of the node. A result that differs from
    // was_open therefore means that the user toggled it just now.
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
        // Drawing into the draw list does not move the cursor, so an empty item reserves the dot's
        // space. With a 16 pixel font the dot is 8 wide.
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

bool icon_checkbox(const char* label, bool& value, VoiceFigureKind kind, const char* tooltip) {
    const ImGuiStyle& style = ImGui::GetStyle();
    float font = ImGui::GetFontSize();
    float icon_width = voice_figure_width(font);
    // Spaces in front of the label leave room for the figure; the id stays the label.
    float space = ImGui::CalcTextSize(" ").x;
    // A figure 18 wide with spaces of 4 gives 5 spaces, and the next line adds one as a gap. A
    // zero space width skips the division.
    int spaces = space > 0 ? static_cast<int>(std::min(std::ceil(icon_width / space), 64.0f)) : 0;
    std::string shown = std::string(spaces + 1, ' ') + label + "###" + label;
    bool clicked = ImGui::Checkbox(shown.c_str(), &value);
    panel_item(label);

    ImVec2 item = ImGui::GetItemRectMin();
    float frame = ImGui::GetFrameHeight();
    // The figure sits just right of the box: with a frame of 20, a spacing of 4 and a figure 18
    // wide, its centre is 33 from the item's left edge.
    ImVec2 centre(item.x + frame + style.ItemInnerSpacing.x + icon_width / 2, item.y + frame / 2);
    ImU32 colour = value ? IM_COL32(235, 100, 95, 255) : ImGui::GetColorU32(ImGuiCol_Text);
    draw_voice_figure_sized(ImGui::GetWindowDrawList(), centre, font, kind, value, colour);
    tooltip_if(tooltip);
    return clicked;
}

bool device_picker(const char* label, const std::vector<DeviceEntry>& devices, bool missing,
                   std::string& chosen_id) {
    std::string default_text = "Windows' default";
    for (const DeviceEntry& device : devices)
        if (device.is_default) default_text = "Windows' default: " + device.name;

    // The first entry is the system's default, then one per device.
    std::vector<std::string> entries = {default_text};
    int selected = chosen_id.empty() ? 0 : -1;
    for (const DeviceEntry& device : devices) {
        // The list size before the push is the index this device is about to get, so the first
        // device is 1. The test for a negative value keeps the first match and leaves an empty id
        // on entry 0.
        if (selected < 0 && device.id == chosen_id) selected = static_cast<int>(entries.size());
        entries.push_back(device.name);
    }
    // A chosen device that is gone leaves selected at -1. Its id is kept, so it is selected again
    // once it is back in the list.
    std::string preview = selected >= 0 ? entries[selected] : "Not connected";

    // Devices come and go; look again whenever the list is opened.
    int picked = combo(label, preview, entries, selected, nullptr, audio_refresh_devices);
    if (picked == 0) chosen_id.clear();
    // Entry 0 is the default, so list indices are one ahead of the device indices.
    if (picked > 0) chosen_id = devices[picked - 1].id;
    if (missing) text("Not connected, so Windows' default is in use.", "not connected");
    return picked >= 0;
}
