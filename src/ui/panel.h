// Inside the options panel: its colours, its widgets and the players list.
#pragma once

#include "ui/figures/figures.h"
#include "ui/options.h"

#include <imgui.h>

#include <optional>
#include <string>
#include <vector>

const ImVec4 colour_talking(0.3f, 1.0f, 0.3f, 1.0f);
const ImVec4 colour_connecting(1.0f, 1.0f, 0.5f, 1.0f);
const ImVec4 colour_error(1.0f, 0.5f, 0.5f, 1.0f);

// The "Players" section's contents; sets changed when a setting changed.
void draw_players_list(const OptionsInputs& inputs, bool& changed);

// The panel's widgets. Every item the panel draws goes through one of them,
// and each tells the panel record's item_drawn what it drew. Buttons and boxes return whether
// they were clicked, sliders whether an edit ended (let go after a change:
// the value follows the drag, the change counts once). A tooltip, when
// given, shows while the item is hovered.
bool checkbox(const char* label, bool& value, const char* tooltip = nullptr);
bool radio_button(const char* label, bool active, const char* tooltip = nullptr);
bool button(const char* label, ImVec2 size);
// 0 to 200 % over a linear volume; values typed in outside that are taken.
bool volume_slider(const char* label, float& volume);
bool clamped_slider(const char* label, float& value, float low, float high, const char* format,
                    const char* tooltip);
// A line of text; item names it for the hook, the text itself when null.
void text(const std::string& text, const char* item = nullptr,
          std::optional<ImVec4> colour = std::nullopt);
void wrapped_text(const std::string& text, const char* item);
// Spacing, then a heading in the disabled-text colour.
void heading(const char* text);
void progress_bar(float fraction, float width, const char* overlay, const char* item);
// A combo over entries; the index picked this frame, or -1. on_open runs in
// the frame in which the list opens.
int combo(const char* label, const std::string& preview, const std::vector<std::string>& entries,
          int selected, const char* tooltip = nullptr, void (*on_open)() = nullptr);
bool section_header(const char* id, const char* title, std::optional<ImVec4> dot_colour);
bool icon_checkbox(const char* label, bool& value, VoiceFigureKind kind, const char* tooltip);
bool device_picker(const char* label, const std::vector<DeviceEntry>& devices, bool missing,
                   std::string& chosen_id);
// A whole percentage for a linear volume, rounded half away from zero; safe for any float.
int volume_percent(float volume);
// Shows text as the tooltip while the item just drawn is hovered.
void item_tooltip(const char* text, ImGuiHoveredFlags flags = 0);

// Called after every item the panel draws, with its label and, for a combo,
// its preview, so that a test can find the item's rectangle with
// ImGui::GetItemRectMin/Max and see what it shows.
using PanelItemHook = void (*)(const char* label, const char* shown);

// The panel's record in the module (render thread).
struct PanelState {
    PanelItemHook item_drawn = nullptr; // a test's, on its fresh record; null in the module
};
