// The settings record and its JSON text: one table of keys drives reading,
// writing and merging.
#include "settings/settings.h"

#include "base/log.h"

#include <cfloat>
#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <variant>

using nlohmann::json;

namespace {
// What the module writes is a few kilobytes, three levels deep. A file far
// beyond both is hostile and refused before the parser spends gigabytes on
// it; anything short of that is parsed, so deep unknown keys are ignored.
constexpr size_t max_bytes = 4 * 1024 * 1024;
constexpr size_t max_depth = 10'000;

// Counts brackets outside strings in one pass, without recursion.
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

// Each take sets the field from a JSON value of the field's kind and tells
// whether the value was one.
bool take(const json& value, bool& field) {
    if (!value.is_boolean()) return false;
    field = value.get<bool>();
    return true;
}

bool take(const json& value, float& field) {
    if (value.is_boolean()) {
        field = value.get<bool>() ? 1.0f : 0.0f;
        return true;
    }
    std::optional<float> number = value.is_number() ? to_float(value.get<double>()) : std::nullopt;
    if (number) field = *number;
    return number.has_value();
}

bool take(const json& value, std::string& field) {
    if (!value.is_string()) return false;
    field = value.get<std::string>();
    return true;
}

// The server index: truncated toward zero and saturated at the 32-bit range.
bool take(const json& value, int32_t& field) {
    constexpr int64_t lowest = std::numeric_limits<int32_t>::min();
    constexpr int64_t highest = std::numeric_limits<int32_t>::max();
    if (value.is_boolean()) {
        field = value.get<bool>() ? 1 : 0;
    } else if (value.is_number_unsigned()) {
        field = static_cast<int32_t>(std::min<uint64_t>(value.get<uint64_t>(), highest));
    } else if (value.is_number_integer()) {
        field = static_cast<int32_t>(std::clamp<int64_t>(value.get<int64_t>(), lowest, highest));
    } else if (value.is_number_float()) {
        double truncated = std::trunc(value.get<double>());
        field = static_cast<int32_t>(std::clamp<double>(truncated, lowest, highest));
    } else {
        return false;
    }
    return true;
}

// Floats are stored as the exact double of their single-precision value.
json stored(float value) {
    return static_cast<double>(value);
}
json stored(bool value) {
    return value;
}
json stored(int32_t value) {
    return value;
}
json stored(const std::string& value) {
    return value;
}

// One key of the file and the member it holds; its default is the record's.
template <class Record>
struct Field {
    const char* key;
    std::variant<bool Record::*, int32_t Record::*, float Record::*, std::string Record::*> member;
};

// Read in this order, so warnings come in this order too.
const Field<Settings> settings_fields[] = {
    {"enabled", &Settings::enabled},
    {"muted", &Settings::muted},
    {"deafened", &Settings::deafened},
    {"server", &Settings::server},
    {"input_device", &Settings::input_device},
    {"output_device", &Settings::output_device},
    {"open_mic", &Settings::open_mic},
    {"open_mic_open_db", &Settings::open_mic_open_db},
    {"open_mic_close_db", &Settings::open_mic_close_db},
    {"open_mic_hold_ms", &Settings::open_mic_hold_ms},
    {"noise_suppression", &Settings::noise_suppression},
    {"microphone_volume", &Settings::microphone_volume},
    {"automatic_gain", &Settings::automatic_gain},
    {"speaker_volume", &Settings::speaker_volume},
    {"near_range", &Settings::near_range},
    {"far_range", &Settings::far_range},
    {"nameplate_icons", &Settings::nameplate_icons},
};

const Field<PlayerSettings> player_fields[] = {
    {"volume", &PlayerSettings::volume},
    {"muted", &PlayerSettings::muted},
};

// A present key of the wrong kind keeps the default and is named in the log.
template <class Record>
void read_fields(const json& object, std::span<const Field<Record>> fields, Record& record) {
    for (const Field<Record>& field : fields) {
        auto value = object.find(field.key);
        if (value == object.end()) continue;
        std::visit(
            [&](auto member) {
                if (!take(*value, record.*member)) warn_type(field.key);
            },
            field.member);
    }
}

template <class Record>
void write_fields(json& object, std::span<const Field<Record>> fields, const Record& record) {
    for (const Field<Record>& field : fields)
        std::visit([&](auto member) { object[field.key] = stored(record.*member); }, field.member);
}
} // namespace

Settings parse_settings(const std::string& text, bool* is_object) {
    Settings result;
    json root;
    if (text.size() <= max_bytes && nesting_within(text, max_depth))
        root = json::parse(text, nullptr, false, false);
    if (is_object) *is_object = root.is_object();
    if (!root.is_object()) {
        log_warning("settings.json is not a JSON object; starting from the defaults");
        return Settings();
    }
    read_fields<Settings>(root, settings_fields, result);

    auto players = root.find("players");
    if (players != root.end() && players->is_object()) {
        for (const auto& [key, value] : players->items()) {
            if (!value.is_object()) continue;
            read_fields<PlayerSettings>(value, player_fields, result.players[key]);
        }
    }
    auto closed = root.find("closed_sections");
    if (closed != root.end() && closed->is_array()) {
        for (const json& id : *closed)
            if (id.is_string()) result.closed_sections.insert(id.get<std::string>());
    }
    return result;
}

std::string settings_json_text(const Settings& current) {
    json root = json::object();
    write_fields<Settings>(root, settings_fields, current);
    json players = json::object();
    for (const auto& [key, entry] : current.players) {
        if (entry.volume == 1.0f && !entry.muted) continue;
        write_fields<PlayerSettings>(players[key], player_fields, entry);
    }
    root["players"] = players;
    json closed = json::array();
    for (const std::string& id : current.closed_sections) closed.push_back(id);
    root["closed_sections"] = closed;
    return root.dump(4, ' ', false, json::error_handler_t::replace);
}

Settings settings_merged(const Settings& base, const Settings& changed, Settings into) {
    for (const Field<Settings>& field : settings_fields)
        std::visit(
            [&](auto member) {
                if (changed.*member != base.*member) into.*member = changed.*member;
            },
            field.member);
    // Entries missing from one side stand at their defaults there.
    auto entry = [](const Settings& from, const std::string& key) {
        auto found = from.players.find(key);
        return found == from.players.end() ? PlayerSettings() : found->second;
    };
    for (const auto& [key, mine] : changed.players)
        if (mine != entry(base, key)) into.players[key] = mine;
    for (const std::string& id : changed.closed_sections)
        if (!base.closed_sections.count(id)) into.closed_sections.insert(id);
    for (const std::string& id : base.closed_sections)
        if (!changed.closed_sections.count(id)) into.closed_sections.erase(id);
    return into;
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
