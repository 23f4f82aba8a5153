// The user's choices and their file, settings.json in the addon folder.
// One instance for the module, touched only on the render thread.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

struct PlayerSettings {
    float volume = 1.0f; // linear gain of that player
    bool muted = false;
    bool operator==(const PlayerSettings&) const = default;
};

struct Settings {
    bool enabled = true;
    bool muted = false;
    bool deafened = false;     // nobody is heard, and the user counts as muted
    int32_t server = 0;        // index into the relay server table
    std::string input_device;  // empty: the system default
    std::string output_device; // empty: the system default
    bool open_mic = false;
    float open_mic_open_db = -40.0f;
    float open_mic_close_db = -46.0f;
    float open_mic_hold_ms = 500.0f;
    bool noise_suppression = true;
    float microphone_volume = 1.0f;
    bool automatic_gain = true;
    float speaker_volume = 1.0f;
    float near_range = 360.0f; // game units
    float far_range = 1200.0f; // game units
    bool nameplate_icons = true;
    std::map<std::string, PlayerSettings> players; // by account id, else display name
    std::set<std::string> closed_sections;         // ids of collapsed panel sections
    bool operator==(const Settings&) const = default;
};

// The module's settings (render thread only).
Settings& settings();
// settings.json in the folder load was given; creates the folder first.
std::string settings_path();
// Reads settings.json in the addon folder (UTF-8), which later saves write;
// the file's settings over the defaults. Never fails (warnings in the log).
Settings load_settings(const std::string& folder);
// Writes the file whole or not at all; a failure is logged, memory is unchanged.
void save_settings(const Settings& settings);
// The file's text for these settings.
std::string settings_json_text(const Settings& settings);
// Parses a file's text over the defaults, logging what it cannot take;
// is_object tells whether the text was a JSON object at all.
Settings parse_settings(const std::string& text, bool* is_object = nullptr);

// Deafened: clears mute and deafen. Otherwise flips mute.
void toggle_mute(Settings& settings);
// Flips deafen; mute is unchanged.
void toggle_deafen(Settings& settings);
