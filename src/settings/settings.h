// The user's choices and their file, settings.json in the addon folder.
// One instance in the module's settings store, touched only on the render
// thread.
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

struct SettingsStore;
// The store of a load, made and destroyed with the module record; destroy
// stops the writer first, should it still run.
SettingsStore* settings_store_create();
void settings_store_destroy(SettingsStore* store);

// The module's settings (render thread only).
Settings& settings();

// Reads settings.json in the addon folder (a UTF-8 path; created when
// missing), where later saves write: the file's settings over the defaults.
// Never fails; warnings in the log. Without a folder the settings stay in
// memory; a file that is there but cannot be read is left alone by saves
// until it reads, and one marked read-only while it is marked.
Settings load_settings(const std::string& folder);
// Writes the settings whole or not at all; a failure is logged and the next
// save tries again. While the writer runs it only hands them over. Where load
// could not read the file, first tries again and, once it reads, takes the
// file's values into settings under the ones changed since load.
void save_settings(Settings& settings);
// The writer thread, from load to unload: saves are written off the render
// thread, the latest of those waiting at a time. Stop writes what waits, then
// joins; saves after it are written at once, on the caller's thread.
void settings_writer_start();
void settings_writer_stop();
// Returns once every save handed to the writer so far is written or failed.
void settings_wait_written();

// The file's text for these settings.
std::string settings_json_text(const Settings& settings);
// Parses a file's text over the defaults, logging what it cannot take;
// is_object tells whether the text was a JSON object at all.
Settings parse_settings(const std::string& text, bool* is_object = nullptr);
// into, with every field, player entry and closed section that changed
// holds differently from base put over it.
Settings settings_merged(const Settings& base, const Settings& changed, Settings into);

// Deafened: clears mute and deafen. Otherwise flips mute.
void toggle_mute(Settings& settings);
// Flips deafen; mute is unchanged.
void toggle_deafen(Settings& settings);
