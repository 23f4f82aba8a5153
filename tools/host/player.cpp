#include "host/player.h"

#include "host/system.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

namespace standin {
namespace {

// Byte offsets in the Mumble link block and its context bytes.
constexpr size_t kVersion = 0, kTick = 4, kAvatarPosition = 8, kAvatarFront = 20, kAvatarTop = 32,
                 kLinkName = 44, kCameraPosition = 556, kCameraFront = 568, kCameraTop = 580,
                 kIdentity = 592, kContextLength = 1104, kContext = 1108;
constexpr size_t kContextMapId = 28, kContextMapType = 32, kContextUiState = 48,
                 kContextProcessId = 80;
constexpr uint32_t kGameContextLength = 88; // the part of the context the game fills
constexpr uint32_t kCompetitiveBit = 0x10;
constexpr size_t kIdentityUnits = 256;
// Offsets in the host's own link block.
constexpr size_t kNexusIsMoving = 12, kNexusIsCameraMoving = 13, kNexusIsGameplay = 14;

bool parse_number(const std::string& text, double& value) {
    const char* end = text.data() + text.size();
    auto [stop, failure] = std::from_chars(text.data(), end, value);
    return failure == std::errc() && stop == end && std::isfinite(value);
}

bool parse_u32(const std::string& text, uint32_t& value) {
    const char* end = text.data() + text.size();
    auto [stop, failure] = std::from_chars(text.data(), end, value);
    return failure == std::errc() && stop == end;
}

bool parse_switch(const std::string& text, bool& value) {
    if (text == "on")
        value = true;
    else if (text == "off")
        value = false;
    else
        return false;
    return true;
}

// "A.B.C.D:PORT" as a socket address, the way the game stores it.
bool parse_server(const std::string& text, uint8_t (&address)[28]) {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    uint32_t port = 0;
    if (!parse_u32(text.substr(colon + 1), port) || port > 65535) return false;
    uint8_t parts[4];
    std::istringstream dotted(text.substr(0, colon));
    std::string part;
    for (int i = 0; i < 4; ++i) {
        uint32_t value = 0;
        if (!std::getline(dotted, part, i < 3 ? '.' : '\n') || !parse_u32(part, value) ||
            value > 255)
            return false;
        parts[i] = static_cast<uint8_t>(value);
    }
    std::memset(address, 0, sizeof address);
    address[0] = 2;                               // AF_INET, little-endian
    address[2] = static_cast<uint8_t>(port >> 8); // the port in network order
    address[3] = static_cast<uint8_t>(port);
    std::memcpy(address + 4, parts, 4);
    return true;
}

std::string strip_comment(const std::string& line) {
    for (size_t i = 0; i < line.size(); ++i)
        if (line[i] == '#' && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t'))
            return line.substr(0, i);
    return line;
}

std::string trim(const std::string& text) {
    size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// 32 hexadecimal digits as 16 bytes.
bool parse_account(const std::string& text, std::array<uint8_t, 16>& bytes) {
    if (text.size() != 32) return false;
    for (size_t i = 0; i < bytes.size(); ++i) {
        const char* pair = text.data() + 2 * i;
        auto [stop, failure] = std::from_chars(pair, pair + 2, bytes[i], 16);
        if (failure != std::errc() || stop != pair + 2) return false;
    }
    return true;
}

// The text after the first n words of the rest of a line (a name, a label).
std::string after_words(const std::string& rest, size_t n) {
    size_t at = 0;
    for (size_t i = 0; i < n; ++i) {
        at = rest.find_first_not_of(" \t", at);
        at = at == std::string::npos ? rest.size() : rest.find_first_of(" \t", at);
        if (at == std::string::npos) return {};
    }
    return trim(rest.substr(at));
}

// The arguments of a "game" line; empty when they are fine.
std::string check_game_option(const std::vector<std::string>& a) {
    const std::string usage = "game takes off, no-tls, world-outside-code, no-agent-views, "
                              "hint none|other, break SIGNATURE, differ SIGNATURE or "
                              "bad-pointer LINK";
    if (a.empty()) return usage;
    const std::string& option = a[0];
    if (option == "off" || option == "no-tls" || option == "world-outside-code" ||
        option == "no-agent-views")
        return a.size() == 1 ? "" : usage;
    if (option == "hint")
        return a.size() == 2 && (a[1] == "main" || a[1] == "none" || a[1] == "other") ? "" : usage;
    // A layout check is named by its label, which may hold spaces.
    if (option == "break" || option == "differ") return a.size() >= 2 ? "" : usage;
    if (option == "bad-pointer")
        return a.size() == 2 &&
                       std::find(std::begin(game_pointer_links), std::end(game_pointer_links),
                                 a[1]) != std::end(game_pointer_links)
                   ? ""
                   : "bad-pointer takes thread-block, tls-array, tls-block, context, world or "
                     "world-table";
    return usage;
}

// Checks a parsed event's arguments; empty when they are fine.
std::string check_event(const ScriptEvent& event) {
    const std::string& c = event.command;
    const auto& a = event.arguments;
    double number = 0;
    uint32_t whole = 0;
    bool flag = false;
    uint8_t address[28];
    auto numbers = [&](size_t from, size_t count) {
        for (size_t i = from; i < from + count; ++i)
            if (!parse_number(a[i], number)) return false;
        return true;
    };
    if (c == "position" || c == "face")
        return a.size() == 3 && numbers(0, 3) ? "" : c + " takes X Y Z";
    if (c == "walk")
        return a.size() == 4 && numbers(0, 4) && number >= 0 ? "" : "walk takes X Y Z SECONDS";
    if (c == "map") return a.size() == 1 && parse_u32(a[0], whole) ? "" : "map takes a map id";
    if (c == "server")
        return a.size() == 1 && parse_server(a[0], address) ? "" : "server takes A.B.C.D:PORT";
    if (c == "loading") {
        bool good = (a.size() == 1 || a.size() == 2) && parse_number(a[0], number) && number >= 0 &&
                    (a.size() == 1 || parse_u32(a[1], whole));
        return good ? "" : "loading takes SECONDS [MAP]";
    }
    if (c == "gameplay" || c == "competitive")
        return a.size() == 1 && parse_switch(a[0], flag) ? "" : c + " takes on or off";
    if (c == "name" || c == "identity") return "";
    if (c == "press" || c == "release") return a.size() == 1 ? "" : c + " takes a key bind id";
    if (c == "tap") {
        bool good = (a.size() == 1 || a.size() == 2) &&
                    (a.size() == 1 || (parse_number(a[1], number) && number >= 0));
        return good ? "" : "tap takes a key bind id and optionally SECONDS";
    }
    if (c == "quit" || c == "log-out" || c == "end-dispatch")
        return a.empty() ? "" : c + " takes nothing";
    if (c == "agent")
        return a.size() == 1 && parse_u32(a[0], whole) ? "" : "agent takes an agent id";
    if (c == "account") {
        std::array<uint8_t, 16> bytes{};
        return a.size() == 1 && (a[0] == "none" || parse_account(a[0], bytes))
                   ? ""
                   : "account takes 32 hexadecimal digits or none";
    }
    if (c == "freeze")
        return a.size() == 1 && parse_number(a[0], number) && number >= 0 ? ""
                                                                          : "freeze takes SECONDS";
    if (c == "game") return check_game_option(a);
    auto agent_and = [&](size_t more) {
        return a.size() >= 1 + more && parse_u32(a[0], whole) && numbers(1, more);
    };
    if (c == "nameplate")
        return a.size() >= 4 && agent_and(2) ? "" : "nameplate takes AGENT X Y NAME";
    if (c == "nameplate-gone")
        return a.size() == 1 && parse_u32(a[0], whole) ? "" : "nameplate-gone takes AGENT";
    if (c == "nameplate-move")
        return a.size() == 3 && agent_and(2) ? "" : "nameplate-move takes AGENT X Y";
    if (c == "name-text-move")
        return a.size() == 3 && agent_and(2) ? "" : "name-text-move takes AGENT DX DY";
    if (c == "name-hidden")
        return a.size() == 2 && parse_u32(a[0], whole) && parse_switch(a[1], flag)
                   ? ""
                   : "name-hidden takes AGENT on|off";
    if (c == "rebuild-ui")
        return a.empty() || (a.size() == 1 && a[0] == "moved") ? "" : "rebuild-ui takes [moved]";
    if (c == "freeze-ui")
        return a.size() == 1 && parse_number(a[0], number) && number >= 0
                   ? ""
                   : "freeze-ui takes SECONDS";
    if (c == "screenshot") return a.size() == 1 ? "" : "screenshot takes FILE";
    if (c == "click") return a.empty() ? "click takes TEXT" : "";
    return "unknown command '" + c + "'";
}

// Saturates, so a huge number in a script stays a defined conversion.
float to_float(const std::string& text) {
    double value = 0;
    parse_number(text, value);
    constexpr double largest = std::numeric_limits<float>::max();
    return static_cast<float>(std::clamp(value, -largest, largest));
}

void normalise(float (&v)[3]) {
    float length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    if (length <= 0.0f) return;
    for (float& c : v) c /= length;
}

void put_floats(uint8_t* block, size_t offset, const float (&v)[3]) {
    std::memcpy(block + offset, v, sizeof v);
}

void put_u32(uint8_t* block, size_t offset, uint32_t value) {
    std::memcpy(block + offset, &value, sizeof value);
}

// UTF-8 to UTF-16 units; a malformed byte becomes U+FFFD.
std::u16string to_utf16(std::string_view text) {
    std::u16string out;
    size_t i = 0;
    while (i < text.size()) {
        auto byte = static_cast<uint8_t>(text[i]);
        uint32_t code = 0xFFFD;
        size_t length = byte < 0x80         ? 1
                        : (byte >> 5) == 6  ? 2
                        : (byte >> 4) == 14 ? 3
                        : (byte >> 3) == 30 ? 4
                                            : 0;
        bool good = length > 0 && i + length <= text.size();
        if (good) {
            code = length == 1 ? byte : byte & (0x7F >> length);
            for (size_t k = 1; k < length; ++k) {
                auto next = static_cast<uint8_t>(text[i + k]);
                if ((next & 0xC0) != 0x80) good = false;
                code = (code << 6) | (next & 0x3F);
            }
        }
        if (!good || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            code = 0xFFFD;
            length = 1;
        }
        i += length;
        if (code >= 0x10000) {
            code -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(code));
        }
    }
    return out;
}

void put_units(uint8_t* block, size_t offset, const std::u16string& units, size_t capacity) {
    size_t count = std::min(units.size(), capacity);
    std::memset(block + offset, 0, capacity * sizeof(char16_t));
    std::memcpy(block + offset, units.data(), count * sizeof(char16_t));
}

std::string identity_text(const Player& player) {
    if (player.use_raw_identity) return player.raw_identity;
    nlohmann::ordered_json identity = {
        {"name", player.name},
        {"profession", 4},
        {"spec", 55},
        {"race", 3},
        {"map_id", player.map_id},
        {"world_id", 268435505},
        {"team_color_id", 0},
        {"commander", false},
        {"map", player.map_id},
        {"fov", 0.873},
        {"uisz", 1},
    };
    return identity.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void say(const Player& player, const std::string& text) {
    if (player.log) player.log("player: " + text);
}

std::string coordinates(const float (&v)[3]) {
    char text[96];
    std::snprintf(text, sizeof text, "(%.2f, %.2f, %.2f)", v[0], v[1], v[2]);
    return text;
}

GameChange game_change(GameChange::Kind kind) {
    GameChange change;
    change.kind = kind;
    return change;
}

// The nameplate lines; false for any other line.
bool apply_nameplate(Player& player, const ScriptEvent& event) {
    const std::string& c = event.command;
    const auto& a = event.arguments;
    using Kind = GameChange::Kind;
    GameChange change;
    if (c == "nameplate") {
        change = game_change(Kind::nameplate);
        change.name = after_words(event.rest, 3);
    } else if (c == "nameplate-gone") {
        change = game_change(Kind::nameplate_gone);
    } else if (c == "nameplate-move") {
        change = game_change(Kind::nameplate_move);
    } else if (c == "name-text-move") {
        change = game_change(Kind::name_text_move);
    } else if (c == "name-hidden") {
        change = game_change(Kind::name_hidden);
        parse_switch(a[1], change.flag);
    } else if (c == "rebuild-ui") {
        change = game_change(Kind::rebuild_ui);
        change.flag = !a.empty();
    } else {
        return false;
    }
    if (c != "rebuild-ui") parse_u32(a[0], change.agent);
    if (a.size() >= 3 && c != "name-hidden") {
        change.x = to_float(a[1]);
        change.y = to_float(a[2]);
    }
    player.game_changes.push_back(change);
    return true;
}

void apply(Player& player, const ScriptEvent& event, std::vector<KeyAction>& keys) {
    const std::string& c = event.command;
    const auto& a = event.arguments;
    if (c == "position") {
        for (int i = 0; i < 3; ++i) player.position[i] = to_float(a[i]);
        player.walking = false;
        say(player, "at " + coordinates(player.position));
    } else if (c == "walk") {
        std::memcpy(player.walk_from, player.position, sizeof player.position);
        for (int i = 0; i < 3; ++i) player.walk_to[i] = to_float(a[i]);
        player.walk_start = event.time;
        player.walk_seconds = to_float(a[3]);
        player.walking = true;
        float ahead[3] = {player.walk_to[0] - player.walk_from[0], 0.0f,
                          player.walk_to[2] - player.walk_from[2]};
        if (ahead[0] != 0.0f || ahead[2] != 0.0f) {
            normalise(ahead);
            std::memcpy(player.avatar_front, ahead, sizeof ahead);
        }
        say(player, "walking from " + coordinates(player.walk_from) + " to " +
                        coordinates(player.walk_to) + " in " + a[3] + " s");
    } else if (c == "face") {
        for (int i = 0; i < 3; ++i) player.camera_front[i] = to_float(a[i]);
        normalise(player.camera_front);
        say(player, "looking along " + coordinates(player.camera_front));
    } else if (c == "map") {
        parse_u32(a[0], player.map_id);
        say(player, "map " + a[0]);
    } else if (c == "server") {
        parse_server(a[0], player.server_address);
        say(player, "server " + a[0]);
    } else if (c == "loading") {
        player.loading = true;
        say(player, "loading screen for " + a[0] + " s");
    } else if (c == "loading-end") {
        player.loading = false;
        if (!a.empty()) parse_u32(a[0], player.map_id);
        say(player, "loading screen over, map " + std::to_string(player.map_id));
    } else if (c == "gameplay") {
        parse_switch(a[0], player.gameplay);
        say(player, "gameplay " + a[0]);
    } else if (c == "competitive") {
        parse_switch(a[0], player.competitive);
        say(player, "competitive mode " + a[0]);
    } else if (c == "name") {
        player.name = event.rest;
        player.use_raw_identity = false;
        say(player, "name '" + event.rest + "'");
    } else if (c == "identity") {
        player.raw_identity = event.rest;
        player.use_raw_identity = true;
        say(player, "identity '" + event.rest + "'");
    } else if (c == "press" || c == "release") {
        keys.push_back({a[0], c == "release"});
        say(player, c + " " + a[0]);
    } else if (c == "quit") {
        player.quit = true;
        say(player, "quit");
    } else if (c == "agent") {
        GameChange change = game_change(GameChange::Kind::agent);
        parse_u32(a[0], change.agent);
        player.game_changes.push_back(change);
    } else if (c == "account") {
        GameChange change = game_change(GameChange::Kind::account);
        std::array<uint8_t, 16> bytes{};
        if (parse_account(a[0], bytes)) change.account = bytes;
        player.game_changes.push_back(change);
    } else if (c == "log-out") {
        player.game_changes.push_back(game_change(GameChange::Kind::log_out));
    } else if (c == "freeze") {
        GameChange change = game_change(GameChange::Kind::freeze);
        parse_number(a[0], change.seconds);
        player.game_changes.push_back(change);
    } else if (c == "end-dispatch") {
        player.game_changes.push_back(game_change(GameChange::Kind::end_dispatch));
    } else if (c == "freeze-ui") {
        GameChange change = game_change(GameChange::Kind::freeze_ui);
        parse_number(a[0], change.seconds);
        player.game_changes.push_back(change);
    } else if (c == "screenshot") {
        player.screenshots.push_back(a[0]);
    } else if (c == "click") {
        player.clicks.push_back(event.rest);
        say(player, "click '" + event.rest + "'");
    } else if (apply_nameplate(player, event)) {
        say(player, c + " " + event.rest);
    }
}

void move(Player& player, double seconds) {
    if (!player.walking) return;
    double done =
        player.walk_seconds > 0 ? (seconds - player.walk_start) / player.walk_seconds : 1.0;
    done = std::clamp(done, 0.0, 1.0);
    for (int i = 0; i < 3; ++i)
        player.position[i] = static_cast<float>(player.walk_from[i] +
                                                (player.walk_to[i] - player.walk_from[i]) * done);
    if (done >= 1.0) player.walking = false;
}

void write_blocks(Player& player, uint8_t* mumble, uint8_t* nexus) {
    const bool in_gameplay = player.gameplay && !player.loading;
    // The game stops updating its tick counter while it is not in a map.
    if (in_gameplay) player.tick += 1;
    put_u32(mumble, kVersion, 2);
    put_u32(mumble, kTick, player.tick);
    const float up[3] = {0, 1, 0};
    put_floats(mumble, kAvatarPosition, player.position);
    put_floats(mumble, kAvatarFront, player.avatar_front);
    put_floats(mumble, kAvatarTop, up);
    put_units(mumble, kLinkName, u"Game", 256);
    float camera[3];
    for (int i = 0; i < 3; ++i)
        camera[i] = player.position[i] - 4.0f * player.camera_front[i] + 1.5f * up[i];
    put_floats(mumble, kCameraPosition, camera);
    put_floats(mumble, kCameraFront, player.camera_front);
    put_floats(mumble, kCameraTop, up);
    put_units(mumble, kIdentity, to_utf16(identity_text(player)), kIdentityUnits);
    put_u32(mumble, kContextLength, kGameContextLength);
    uint8_t* context = mumble + kContext;
    std::memcpy(context, player.server_address, sizeof player.server_address);
    put_u32(context, kContextMapId, player.loading ? 0 : player.map_id);
    put_u32(context, kContextMapType, 5);
    put_u32(context, kContextUiState, player.competitive ? kCompetitiveBit : 0);
    put_u32(context, kContextProcessId, static_cast<uint32_t>(process_id()));
    nexus[kNexusIsMoving] = player.walking ? 1 : 0;
    nexus[kNexusIsCameraMoving] = 0;
    nexus[kNexusIsGameplay] = in_gameplay ? 1 : 0;
}

} // namespace

bool parse_script(std::string_view text, const std::string& source, Script& script,
                  std::string* error) {
    script = Script();
    script.source = source;
    std::istringstream lines{std::string(text)};
    std::string raw;
    int number = 0;
    double previous = 0.0;
    auto fail = [&](const std::string& reason) {
        if (error) *error = source + ":" + std::to_string(number) + ": " + reason;
        return false;
    };
    while (std::getline(lines, raw)) {
        ++number;
        std::string line = trim(strip_comment(raw));
        if (line.empty()) continue;
        std::istringstream words(line);
        std::string time_text;
        ScriptEvent event;
        event.line = number;
        words >> time_text >> event.command;
        bool relative = !time_text.empty() && time_text[0] == '+';
        double time = 0;
        if (!parse_number(relative ? time_text.substr(1) : time_text, time) || time < 0)
            return fail("'" + time_text + "' is not a time in seconds");
        event.time = relative ? previous + time : time;
        if (!std::isfinite(event.time)) return fail("the time runs past any end");
        previous = event.time;
        if (event.command.empty()) return fail("a time without a command");
        std::getline(words, event.rest);
        event.rest = trim(event.rest);
        std::istringstream rest(event.rest);
        for (std::string word; rest >> word;) event.arguments.push_back(word);
        if (std::string reason = check_event(event); !reason.empty()) return fail(reason);

        if (event.command == "tap") {
            double hold = 0.1;
            if (event.arguments.size() == 2) parse_number(event.arguments[1], hold);
            std::string id = event.arguments[0];
            script.events.push_back({event.time, number, "press", {id}, id});
            script.events.push_back({event.time + hold, number, "release", {id}, id});
        } else if (event.command == "loading") {
            double seconds = 0;
            parse_number(event.arguments[0], seconds);
            ScriptEvent end{event.time + seconds, number, "loading-end", {}, ""};
            if (event.arguments.size() == 2) end.arguments.push_back(event.arguments[1]);
            script.events.push_back(event);
            script.events.push_back(end);
        } else {
            script.events.push_back(event);
        }
    }
    std::stable_sort(script.events.begin(), script.events.end(),
                     [](const ScriptEvent& a, const ScriptEvent& b) { return a.time < b.time; });
    return true;
}

bool load_script(const std::string& path, Script& script, std::string* error) {
    std::ifstream file(path_of(path));
    if (!file) {
        if (error) *error = "cannot read the script " + path;
        return false;
    }
    std::stringstream text;
    text << file.rdbuf();
    return parse_script(text.str(), path, script, error);
}

void player_reset(Player& player, const Script& script) {
    auto log = player.log;
    player = Player();
    player.log = log;
    player.script = script;
    parse_server("127.0.0.1:6112", player.server_address);
}

std::vector<KeyAction> player_advance(Player& player, double seconds, uint8_t* mumble_link,
                                      uint8_t* nexus_link) {
    std::vector<KeyAction> keys;
    const auto& events = player.script.events;
    while (player.next_event < events.size() && events[player.next_event].time <= seconds) {
        const ScriptEvent& event = events[player.next_event++];
        // A walk that ends before a later event is finished first.
        move(player, event.time);
        apply(player, event, keys);
    }
    move(player, seconds);
    write_blocks(player, mumble_link, nexus_link);
    return keys;
}

GameSetup game_setup(const Script& script) {
    GameSetup setup;
    for (const ScriptEvent& event : script.events) {
        if (event.command != "game") continue;
        const auto& a = event.arguments;
        if (a[0] == "off") setup.off = true;
        if (a[0] == "no-tls") setup.no_tls = true;
        if (a[0] == "world-outside-code") setup.world_outside_code = true;
        if (a[0] == "no-agent-views") setup.no_agent_views = true;
        if (a[0] == "hint") setup.hint = a[1];
        if (a[0] == "bad-pointer") setup.bad_pointer = a[1];
        if (a[0] == "break") setup.broken_signatures.push_back(after_words(event.rest, 1));
        if (a[0] == "differ") setup.differing_signatures.push_back(after_words(event.rest, 1));
    }
    return setup;
}

double script_length(const Script& script) {
    return script.events.empty() ? 0.0 : script.events.back().time;
}

} // namespace standin
