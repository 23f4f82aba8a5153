// Inside the options panel: its colours, its widgets and the players list.
#pragma once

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

// The panel's widgets. Each returns whether the user picked or clicked it.
bool section_header(const char* id, const char* title, std::optional<ImVec4> dot_colour);
bool icon_checkbox(const char* label, bool& value, int kind);
bool device_picker(const char* label, const std::vector<DeviceEntry>& devices, bool missing,
                   std::string& chosen_id);
// A whole percentage for a linear volume, rounded half away from zero; safe for any float.
int volume_percent(float volume);
// Shows text as the tooltip while the item just drawn is hovered.
void item_tooltip(const char* text, ImGuiHoveredFlags flags = 0);

// Tests: called after every item the panel draws, with its label and, for a
// combo, its preview, so that a test can find the item's rectangle with
// ImGui::GetItemRectMin/Max and see what it shows.
using PanelItemHook = void (*)(const char* label, const char* shown);
extern PanelItemHook panel_item_hook;
void panel_item(const char* label, const char* shown = nullptr);
