#include "settings/settings.h"

#include "base/log.h"
#include "platform/files.h"

#include <cfloat>
#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

using nlohmann::json;

namespace {
Settings module_settings;
// The addon folder load was given; saves go there (render thread only).
std::string settings_folder;

// Deeper nesting than this cannot be a settings file; refusing it early keeps
// a hostile file from costing gigabytes in the parser.
constexpr size_t kMaxDepth = 64;

bool nesting_within(const std::string& text, size_t limit) {
    size_t depth = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

void warn_type(const char* key) {
    log_warning(fmt::format("settings.json: '{}' is not of its type; using its default", key));
}

// A JSON number as a float, or nothing beyond the float's range: that
// conversion is undefined, and an infinity would be saved as null.
std::optional<float> to_float(double value) {
    if (!(std::fabs(value) <= FLT_MAX)) return std::nullopt;
    return static_cast<float>(value);
}

void read_bool(const json& object, const char* key, bool& field) {
    auto it = object.find(key);
    if (it == object.end()) return;
    if (it->is_boolean())
        field = it->get<bool>();
    else
        warn_type(key);
}

void read_float(const json& object, const char* key, float& field) {
    auto it = object.find(key);
    if (it == object.end()) return;
    if (it->is_boolean())
        field = it->get<bool>() ? 1.0f : 0.0f;
    else if (auto number = it->is_number() ? to_float(it->get<double>()) : std::nullopt)
        field = *number;
    else
        warn_type(key);
}

void read_text(const json& object, const char* key, std::string& field) {
    auto it = object.find(key);
    if (it == object.end()) return;
    if (it->is_string())
        field = it->get<std::string>();
    else
        warn_type(key);
}

// Truncates toward zero and saturates at the 32-bit range.
void read_server(const json& object, int32_t& field) {
    auto it = object.find("server");
    if (it == object.end()) return;
    constexpr int64_t lowest = std::numeric_limits<int32_t>::min();
    constexpr int64_t highest = std::numeric_limits<int32_t>::max();
    if (it->is_boolean()) {
        field = it->get<bool>() ? 1 : 0;
    } else if (it->is_number_unsigned()) {
        field = static_cast<int32_t>(std::min<uint64_t>(it->get<uint64_t>(), highest));
    } else if (it->is_number_integer()) {
        field = static_cast<int32_t>(std::clamp<int64_t>(it->get<int64_t>(), lowest, highest));
    } else if (it->is_number_float()) {
        double value = std::trunc(it->get<double>());
        field = static_cast<int32_t>(std::clamp<double>(value, lowest, highest));
    } else {
        warn_type("server");
    }
}

// Floats are stored as the exact double of their single-precision value.
json number(float value) {
    return static_cast<double>(value);
}
} // namespace

Settings& settings() {
    return module_settings;
}

std::string settings_path() {
    platform_create_directories(settings_folder);
    return platform_join_path(settings_folder, "settings.json");
}

Settings parse_settings(const std::string& text, bool* is_object) {
    Settings result;
    json root;
    if (nesting_within(text, kMaxDepth)) root = json::parse(text, nullptr, false, false);
    if (is_object) *is_object = root.is_object();
    if (!root.is_object()) {
        log_warning("settings.json is not a JSON object; starting from the defaults");
        return Settings();
    }
    read_bool(root, "enabled", result.enabled);
    read_bool(root, "muted", result.muted);
    read_bool(root, "deafened", result.deafened);
    read_server(root, result.server);
    read_text(root, "input_device", result.input_device);
    read_text(root, "output_device", result.output_device);
    read_bool(root, "open_mic", result.open_mic);
    read_float(root, "open_mic_open_db", result.open_mic_open_db);
    read_float(root, "open_mic_close_db", result.open_mic_close_db);
    read_float(root, "open_mic_hold_ms", result.open_mic_hold_ms);
    read_bool(root, "noise_suppression", result.noise_suppression);
    read_float(root, "microphone_volume", result.microphone_volume);
    read_bool(root, "automatic_gain", result.automatic_gain);
    read_float(root, "speaker_volume", result.speaker_volume);
    read_float(root, "near_range", result.near_range);
    read_float(root, "far_range", result.far_range);
    read_bool(root, "nameplate_icons", result.nameplate_icons);

    auto players = root.find("players");
    if (players != root.end() && players->is_object()) {
        for (const auto& [key, value] : players->items()) {
            if (!value.is_object()) continue;
            PlayerSettings& entry = result.players[key];
            read_float(value, "volume", entry.volume);
            read_bool(value, "muted", entry.muted);
        }
    }
    auto closed = root.find("closed_sections");
    if (closed != root.end() && closed->is_array()) {
        for (const json& id : *closed)
            if (id.is_string()) result.closed_sections.insert(id.get<std::string>());
    }
    return result;
}

Settings load_settings(const std::string& folder) {
    settings_folder = folder;
    std::string path = settings_path();
    std::optional<std::string> text = platform_read_file(path);
    if (!text) return Settings();
    bool is_object = false;
    Settings result = parse_settings(*text, &is_object);
    // A file that cannot be read as settings is kept beside the new one, since
    // the next save replaces it and it may hold choices worth recovering.
    if (!is_object && !text->empty() && platform_replace_file(path + ".broken", *text))
        log_info("settings: the unreadable file was kept as settings.json.broken");
    return result;
}

std::string settings_json_text(const Settings& current) {
    json root = json::object();
    root["enabled"] = current.enabled;
    root["muted"] = current.muted;
    root["deafened"] = current.deafened;
    root["server"] = current.server;
    root["input_device"] = current.input_device;
    root["output_device"] = current.output_device;
    root["open_mic"] = current.open_mic;
    root["open_mic_open_db"] = number(current.open_mic_open_db);
    root["open_mic_close_db"] = number(current.open_mic_close_db);
    root["open_mic_hold_ms"] = number(current.open_mic_hold_ms);
    root["noise_suppression"] = current.noise_suppression;
    root["microphone_volume"] = number(current.microphone_volume);
    root["automatic_gain"] = current.automatic_gain;
    root["speaker_volume"] = number(current.speaker_volume);
    root["near_range"] = number(current.near_range);
    root["far_range"] = number(current.far_range);
    root["nameplate_icons"] = current.nameplate_icons;
    json players = json::object();
    for (const auto& [key, entry] : current.players) {
        if (entry.volume == 1.0f && !entry.muted) continue;
        players[key] = {{"muted", entry.muted}, {"volume", number(entry.volume)}};
    }
    root["players"] = players;
    json closed = json::array();
    for (const std::string& id : current.closed_sections) closed.push_back(id);
    root["closed_sections"] = closed;
    return root.dump(4, ' ', false, json::error_handler_t::replace);
}

void save_settings(const Settings& current) {
    if (!platform_replace_file(settings_path(), settings_json_text(current)))
        log_warning("settings.json could not be written");
}

void toggle_mute(Settings& current) {
    if (current.deafened) {
        current.muted = false;
        current.deafened = false;
    } else {
        current.muted = !current.muted;
    }
}

void toggle_deafen(Settings& current) {
    current.deafened = !current.deafened;
}
