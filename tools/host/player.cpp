/*
 * Plays a timed text script as a simulated game player and writes the player's state into a Mumble
 * link block and the host's own link block. parse_script checks the lines against the commands
 * table, expands some commands into several events and sorts the events by time. game_setup
 * collects the game lines on their own; after player_reset, player_advance is called with growing
 * times, applies the events that have come due, moves a walking player and fills both blocks. Key
 * actions go back as its return value, while game changes, clicks and screenshots queue up in
 * Player for the caller to take.
 */
#include "host/player.h"

#include "host/system.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <limits>
#include <span>
#include <sstream>

namespace standin {
namespace {

// Byte offsets in the Mumble link block and its context bytes.
constexpr size_t version_offset = 0, tick_offset = 4, avatar_position_offset = 8,
                 avatar_front_offset = 20, avatar_top_offset = 32, link_name_offset = 44,
                 camera_position_offset = 556, camera_front_offset = 568, camera_top_offset = 580,
                 identity_offset = 592, context_length_offset = 1104, context_offset = 1108;
// These count from the start of the context, not of the block: the map id lies at 1108 + 28 = 1136
// in the block.
constexpr size_t context_map_id_offset = 28, context_map_type_offset = 32,
                 context_ui_state_offset = 48, context_process_id_offset = 80;
constexpr uint32_t game_context_length = 88; // the part of the context the game fills
// Set in the context's UI state while the competitive switch is on; the other bits of that field
// are written as zero.
constexpr uint32_t competitive_bit = 0x10;
// Counted in UTF-16 units of two bytes: 592 + 256 * 2 = 1104, exactly where the context length
// begins, so a larger value would overwrite it.
constexpr size_t identity_units = 256;
// Offsets in the host's own link block.
constexpr size_t nexus_is_moving_offset = 12, nexus_is_camera_moving_offset = 13,
                 nexus_is_gameplay_offset = 14;

// The whole text has to be the number, so "12abc" and an empty text are refused, and so are "inf"
// and "nan", which from_chars itself accepts. A refusal can still have changed value: "12abc"
// leaves 12 in it.
bool parse_number(const std::string& text, double& value) {
    const char* end = text.data() + text.size();
    auto [stop, failure] = std::from_chars(text.data(), end, value);
    return failure == std::errc() && stop == end && std::isfinite(value);
}

// Decimal digits only: a sign, a space or a value past 4294967295 is refused.
bool parse_u32(const std::string& text, uint32_t& value) {
    const char* end = text.data() + text.size();
    auto [stop, failure] = std::from_chars(text.data(), end, value);
    return failure == std::errc() && stop == end;
}

// Only the exact lower-case words count; on anything else value keeps what it held.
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
    // The port is what follows the last colon; an earlier colon ends up in the dotted part and is
    // refused there.
    size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    uint32_t port = 0;
    if (!parse_u32(text.substr(colon + 1), port) || port > 65535) return false;
    uint8_t parts[4];
    std::istringstream dotted(text.substr(0, colon));
    std::string part;
    for (int i = 0; i < 4; ++i) {
        uint32_t value = 0;
        // The last part is read to the end of the text rather than to a dot, so a fifth part stays
        // attached to the fourth and fails as a number.
        if (!std::getline(dotted, part, i < 3 ? '.' : '\n') || !parse_u32(part, value) ||
            value > 255)
            return false;
        parts[i] = static_cast<uint8_t>(value);
    }
    // Nothing is written before the whole text has been accepted, so a refused one leaves address
    // as it was. Port 6112 is 0x17E0 and becomes the bytes 0x17, 0xE0; the bytes after the first
    // eight stay zero.
    std::memset(address, 0, sizeof address);
    address[0] = 2;                               // AF_INET, little-endian
    address[2] = static_cast<uint8_t>(port >> 8); // the port in network order
    address[3] = static_cast<uint8_t>(port);
    std::memcpy(address + 4, parts, 4);
    return true;
}

// A # starts a comment only at the start of the line or after a space or tab, so "name a#b" keeps
// its # while "name a #b" is cut to "name a ".
std::string strip_comment(const std::string& line) {
    for (size_t i = 0; i < line.size(); ++i)
        if (line[i] == '#' && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t'))
            return line.substr(0, i);
    return line;
}

// The carriage return is stripped too, so a script with Windows line ends reads the same as one
// without.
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
        // The check of stop matters: for "1g" from_chars succeeds after one digit. Bytes before a
        // bad pair have been written by then, so the result may be used only when this returns
        // true.
        auto [stop, failure] = std::from_chars(pair, pair + 2, bytes[i], 16);
        if (failure != std::errc() || stop != pair + 2) return false;
    }
    return true;
}

// The text after the first n words of the rest of a line (a name, a label).
std::string after_words(const std::string& rest, size_t n) {
    size_t at = 0;
    // Each round skips the blanks and then one word. With n = 3, "12 0.5 0.7 Some Name" gives
    // "Some Name", its inner spaces kept; when the text ends with the n-th word or sooner, the
    // result is empty.
    for (size_t i = 0; i < n; ++i) {
        at = rest.find_first_not_of(" \t", at);
        at = at == std::string::npos ? rest.size() : rest.find_first_of(" \t", at);
        if (at == std::string::npos) return {};
    }
    return trim(rest.substr(at));
}

// Saturates, so a huge number in a script stays a defined conversion.
float to_float(const std::string& text) {
    // The result of the parse is not looked at because the words of a script line have been
    // checked before its command runs; a text that is no number would leave 0 here. 1e300 becomes
    // the largest float.
    double value = 0;
    parse_number(text, value);
    constexpr double largest = std::numeric_limits<float>::max();
    return static_cast<float>(std::clamp(value, -largest, largest));
}

// Scales v to length one, so (3, 0, 4) becomes (0.6, 0, 0.8). A zero vector has no direction and
// stays as it is, which avoids a division by zero.
void normalise(float (&v)[3]) {
    float length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    if (length <= 0.0f) return;
    for (float& c : v) c /= length;
}

void put_floats(uint8_t* block, size_t offset, const float (&v)[3]) {
    std::memcpy(block + offset, v, sizeof v);
}

// Copied as bytes, so the offset need not be aligned; the value is stored in the byte order of the
// machine.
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
        // The leading bits of the first byte give the length of the sequence. A length of 0 marks
        // a byte that cannot start one, such as a continuation byte.
        size_t length = byte < 0x80         ? 1
                        : (byte >> 5) == 6  ? 2
                        : (byte >> 4) == 14 ? 3
                        : (byte >> 3) == 30 ? 4
                                            : 0;
        bool good = length > 0 && i + length <= text.size();
        if (good) {
            // The mask keeps the payload bits of the first byte: 0x1F for length 2, 0x0F for 3,
            // 0x07 for 4. For C3 A9 that leaves 3, and (3 << 6) | 0x29 is 0xE9.
            code = length == 1 ? byte : byte & (0x7F >> length);
            for (size_t k = 1; k < length; ++k) {
                auto next = static_cast<uint8_t>(text[i + k]);
                if ((next & 0xC0) != 0x80) good = false;
                code = (code << 6) | (next & 0x3F);
            }
        }
        // Only the first byte of a bad sequence is consumed, so the bytes after it are read afresh
        // and a good character among them survives. Values past 0x10FFFF and lone surrogates are
        // treated the same way, which also keeps the pair arithmetic below in range.
        if (!good || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            code = 0xFFFD;
            length = 1;
        }
        i += length;
        // Past 0xFFFF a character takes two units. U+1F600 leaves 0xF600 after the subtraction,
        // whose upper bits 0x3D and lower bits 0x200 give D83D DE00.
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
    // A text longer than the field is cut. The field is zeroed in full first, so a short text
    // leaves nothing of a longer one from an earlier frame behind it.
    size_t count = std::min(units.size(), capacity);
    std::memset(block + offset, 0, capacity * sizeof(char16_t));
    std::memcpy(block + offset, units.data(), count * sizeof(char16_t));
}

std::string identity_text(const Player& player) {
    // A raw identity is passed on as it stands, valid JSON or not. Otherwise the JSON is built
    // from the player, and its map ids stay set during a loading screen, when the context's map id
    // reads 0.
    if (player.use_raw_identity) return player.raw_identity;
    // The ordered variant keeps the keys in the order written here; the plain json type would sort
    // them by name.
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
    // The name comes from the script and may hold malformed UTF-8, on which dump throws by
    // default; with replace it writes U+FFFD instead. The -1 keeps the text on one line.
    return identity.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The log is optional; without one the message is dropped.
void say(const Player& player, const std::string& text) {
    if (player.log) player.log("player: " + text);
}

std::string coordinates(const float (&v)[3]) {
    char text[96];
    // Very large coordinates can need more than the buffer holds; snprintf then cuts the text,
    // which only shortens a log message.
    std::snprintf(text, sizeof text, "(%.2f, %.2f, %.2f)", v[0], v[1], v[2]);
    return text;
}

GameChange game_change(GameChange::Kind kind) {
    GameChange change;
    change.kind = kind;
    return change;
}

// ---- The commands ----------------------------------------------------------

// What one word of a line's arguments must be.
enum class Word : uint8_t {
    number,  // a finite number
    seconds, // a number, not negative
    whole,   // an unsigned 32-bit number: a map id, an agent id
    on_off,  // on or off
    word,    // any word: a key bind id, a file
    server,  // A.B.C.D:PORT
    account, // 32 hexadecimal digits, or none
    moved,   // the word moved
    hint,    // main, none or other
    link,    // one of game_pointer_links
};

// Uses the same parsers as the commands themselves and throws the values away, so a word accepted
// here parses again when its event is applied.
bool word_fits(Word kind, const std::string& text) {
    double number = 0;
    uint32_t whole = 0;
    bool flag = false;
    uint8_t address[28];
    std::array<uint8_t, 16> bytes{};
    switch (kind) {
    case Word::number:
        return parse_number(text, number);
    case Word::seconds:
        return parse_number(text, number) && number >= 0;
    case Word::whole:
        return parse_u32(text, whole);
    case Word::on_off:
        return parse_switch(text, flag);
    case Word::word:
        return true;
    case Word::server:
        return parse_server(text, address);
    case Word::account:
        return text == "none" || parse_account(text, bytes);
    case Word::moved:
        return text == "moved";
    case Word::hint:
        return text == "main" || text == "none" || text == "other";
    case Word::link:
        return std::find(std::begin(game_pointer_links), std::end(game_pointer_links), text) !=
               std::end(game_pointer_links);
    }
    return false;
}

// Whether a text follows the words: the rest of the line, a name or a label.
enum class Text : uint8_t {
    none,     // nothing follows
    any,      // anything or nothing follows
    required, // at least one more word follows
};

// The arguments a command takes: its words, the first of them required, and
// the text after them.
struct Shape {
    // Required words come first, then optional ones, and required is never above count. Entries
    // from count on are zero, which is Word::number, and carry no meaning.
    std::array<Word, 4> words{};
    size_t required = 0;
    size_t count = 0;
    Text text = Text::none;
};

// The two lists together may hold at most four words, the room in Shape. For loading, one required
// and one optional word give required = 1 and count = 2.
constexpr Shape shape(std::initializer_list<Word> required,
                      std::initializer_list<Word> optional = {}, Text text = Text::none) {
    Shape result;
    for (Word word : required) result.words[result.count++] = word;
    result.required = result.count;
    for (Word word : optional) result.words[result.count++] = word;
    result.text = text;
    return result;
}

// With Text::required there must be more arguments than words in the shape: nameplate has three
// words, so a fourth argument, the start of the name, has to be there.
bool fits(const Shape& shape, std::span<const std::string> arguments) {
    if (arguments.size() < shape.required) return false;
    if (shape.text == Text::none && arguments.size() > shape.count) return false;
    if (shape.text == Text::required && arguments.size() <= shape.count) return false;
    // An optional word that was not given is not checked, and neither are the arguments past
    // count, which belong to the text.
    for (size_t i = 0; i < std::min(arguments.size(), shape.count); ++i)
        if (!word_fits(shape.words[i], arguments[i])) return false;
    return true;
}

// "a, b or c".
template <class Texts>
std::string choices(const Texts& texts) {
    std::string spelled;
    size_t left = std::size(texts);
    for (const auto& text : texts) {
        spelled += text;
        --left;
        // left is the number of texts still to come: with three, the first is followed by a comma,
        // the second by "or" and the last by nothing.
        spelled += left > 1 ? ", " : left == 1 ? " or " : "";
    }
    return spelled;
}

// One option of a "game" line, which shapes the game before it starts: its
// name, the words that follow it (as the refusal spells them, and their
// shape), and what it sets.
struct GameOption {
    std::string_view name;
    std::string_view takes;
    Shape shape;
    // The event still has the option's name as arguments[0], so a set function finds its value in
    // arguments[1], or in the rest after the first word.
    void (*set)(GameSetup& setup, const ScriptEvent& event);
};

// The switches can only be turned on. Of several hint, bad-pointer or slow-remove lines the last
// one applied wins, while break and differ lines add up.
const GameOption game_options[] = {
    {"off", "", shape({}), [](GameSetup& setup, const ScriptEvent&) { setup.off = true; }},
    {"no-tls", "", shape({}), [](GameSetup& setup, const ScriptEvent&) { setup.no_tls = true; }},
    {"world-outside-code", "", shape({}),
     [](GameSetup& setup, const ScriptEvent&) { setup.world_outside_code = true; }},
    {"no-agent-views", "", shape({}),
     [](GameSetup& setup, const ScriptEvent&) { setup.no_agent_views = true; }},
    {"hint", "none|other", shape({Word::hint}),
     [](GameSetup& setup, const ScriptEvent& event) { setup.hint = event.arguments[1]; }},
    // A layout check is named by its label, which may hold spaces.
    {"break", "SIGNATURE", shape({}, {}, Text::required),
     [](GameSetup& setup, const ScriptEvent& event) {
         setup.broken_signatures.push_back(after_words(event.rest, 1));
     }},
    {"differ", "SIGNATURE", shape({}, {}, Text::required),
     [](GameSetup& setup, const ScriptEvent& event) {
         setup.differing_signatures.push_back(after_words(event.rest, 1));
     }},
    {"bad-pointer", "LINK", shape({Word::link}),
     [](GameSetup& setup, const ScriptEvent& event) { setup.bad_pointer = event.arguments[1]; }},
    {"slow-remove", "SECONDS", shape({Word::seconds}),
     [](GameSetup& setup, const ScriptEvent& event) {
         parse_number(event.arguments[1], setup.slow_remove_seconds);
     }},
};

// Returns null for an empty argument list as well as for an unknown name, so a found option
// implies that arguments[0] exists.
const GameOption* find_game_option(const std::vector<std::string>& arguments) {
    for (const GameOption& option : game_options)
        if (!arguments.empty() && arguments[0] == option.name) return &option;
    return nullptr;
}

// The arguments of a "game" line; empty when they are fine. A link that is
// none is refused with the links there are, anything else with the options.
std::string check_game_option(const std::vector<std::string>& arguments) {
    const GameOption* option = find_game_option(arguments);
    // Taking subspan(1) needs at least one argument, which a found option guarantees.
    if (option && fits(option->shape, std::span(arguments).subspan(1))) return "";
    // words[0] can be read even for an option that takes no words, as it then holds Word::number
    // and does not match.
    if (option && option->shape.words[0] == Word::link)
        return std::string(option->name) + " takes " + choices(game_pointer_links);
    std::vector<std::string> spelled;
    for (const GameOption& each : game_options)
        spelled.push_back(std::string(each.name) + (each.takes.empty() ? "" : " ") +
                          std::string(each.takes));
    return "game takes " + choices(spelled);
}

using Keys = std::vector<KeyAction>;

// A command of the script: its name; its arguments, as the refusal of a bad
// line spells them ("{name} takes {takes}") and as their words must be;
// what it does when its time comes; and, for a command that stands for
// several events, the events it is parsed into.
struct Command {
    std::string_view name;
    std::string_view takes;
    Shape shape;
    // Null for tap, which is replaced by the events it expands into, and for game, which
    // game_setup reads; the event then does nothing when its time comes.
    void (*apply)(Player& player, const ScriptEvent& event, Keys& keys);
    // Null when the event goes into the script as it is. Otherwise the expansion must add the
    // original event itself if it is still wanted, as loading does.
    void (*expand)(const ScriptEvent& event, std::vector<ScriptEvent>& events) = nullptr;
    // Made by another command's expansion; a script line cannot name it.
    bool internal = false;
    // Checks the arguments in place of the shape; empty when they are fine.
    std::string (*check)(const std::vector<std::string>& arguments) = nullptr;
};

// The game's changes from the nameplate lines: the agent, and a place.
GameChange nameplate_change(GameChange::Kind kind, const ScriptEvent& event) {
    GameChange change = game_change(kind);
    parse_u32(event.arguments[0], change.agent);
    // The place is read only when the line has all three words. name-hidden has two, the second
    // being on or off, so its change keeps the default place.
    if (event.arguments.size() >= 3) {
        change.x = to_float(event.arguments[1]);
        change.y = to_float(event.arguments[2]);
    }
    return change;
}

void show_nameplate_change(Player& player, const ScriptEvent& event, const GameChange& change) {
    player.game_changes.push_back(change);
    say(player, event.command + " " + event.rest);
}

// The functions here run on events that parse_script has checked, so they index arguments up to
// the required count of their shape and ignore what the parsers return. A new entry has to keep
// its shape and the arguments it reads in step.
const Command commands[] = {
    {"position", "X Y Z", shape({Word::number, Word::number, Word::number}),
     [](Player& player, const ScriptEvent& event, Keys&) {
         for (int i = 0; i < 3; ++i) player.position[i] = to_float(event.arguments[i]);
         // Without this, a walk under way would overwrite the new position at the next move.
         player.walking = false;
         say(player, "at " + coordinates(player.position));
     }},
    {"walk", "X Y Z SECONDS", shape({Word::number, Word::number, Word::number, Word::seconds}),
     [](Player& player, const ScriptEvent& event, Keys&) {
         // player_advance has already moved the player to this event's time, so a walk that
         // interrupts another starts from the point the first had reached.
         std::memcpy(player.walk_from, player.position, sizeof player.position);
         for (int i = 0; i < 3; ++i) player.walk_to[i] = to_float(event.arguments[i]);
         // The event's own time rather than the frame's, so the walk ends at the same moment
         // whatever the frame rate.
         player.walk_start = event.time;
         player.walk_seconds = to_float(event.arguments[3]);
         player.walking = true;
         // The height is left out, so the avatar faces level. A walk straight up or down, or to
         // the same spot, has no level direction and keeps the former front.
         float ahead[3] = {player.walk_to[0] - player.walk_from[0], 0.0f,
                           player.walk_to[2] - player.walk_from[2]};
         if (ahead[0] != 0.0f || ahead[2] != 0.0f) {
             normalise(ahead);
             std::memcpy(player.avatar_front, ahead, sizeof ahead);
         }
         say(player, "walking from " + coordinates(player.walk_from) + " to " +
                         coordinates(player.walk_to) + " in " + event.arguments[3] + " s");
     }},
    {"face", "X Y Z", shape({Word::number, Word::number, Word::number}),
     [](Player& player, const ScriptEvent& event, Keys&) {
         for (int i = 0; i < 3; ++i) player.camera_front[i] = to_float(event.arguments[i]);
         // Turns only the camera; the avatar's front changes with walk.
         normalise(player.camera_front);
         say(player, "looking along " + coordinates(player.camera_front));
     }},
    {"map", "a map id", shape({Word::whole}),
     [](Player& player, const ScriptEvent& event, Keys&) {
         parse_u32(event.arguments[0], player.map_id);
         say(player, "map " + event.arguments[0]);
     }},
    {"server", "A.B.C.D:PORT", shape({Word::server}),
     [](Player& player, const ScriptEvent& event, Keys&) {
         parse_server(event.arguments[0], player.server_address);
         say(player, "server " + event.arguments[0]);
     }},
    {"loading", "SECONDS [MAP]", shape({Word::seconds}, {Word::whole}),
     [](Player& player, const ScriptEvent& event, Keys&) {
         // Until loading-end, write_blocks reports no gameplay, holds the tick still and writes 0
         // as the context's map id.
         player.loading = true;
         say(player, "loading screen for " + event.arguments[0] + " s");
     },
     // Its end is an event of its own, with the map the loading screen leads to.
     [](const ScriptEvent& event, std::vector<ScriptEvent>& events) {
         double seconds = 0;
         parse_number(event.arguments[0], seconds);
         // "10 loading 3 15" gives loading at 10 and loading-end at 13 with the argument 15. Both
         // carry the line number of the script line.
         ScriptEvent end{event.time + seconds, event.line, "loading-end", {}, ""};
         if (event.arguments.size() == 2) end.arguments.push_back(event.arguments[1]);
         events.push_back(event);
         events.push_back(end);
     }},
    {"loading-end", "[MAP]", shape({}, {Word::whole}),
     [](Player& player, const ScriptEvent& event, Keys&) {
         player.loading = false;
         // Without a map on the loading line the player comes back to the map it was on.
         if (!event.arguments.empty()) parse_u32(event.arguments[0], player.map_id);
         say(player, "loading screen over, map " + std::to_string(player.map_id));
     },
     nullptr, true},
    {"gameplay", "on or off", shape({Word::on_off}),
     [](Player& player, const ScriptEvent& event, Keys&) {
         parse_switch(event.arguments[0], player.gameplay);
         say(player, "gameplay " + event.arguments[0]);
     }},
    {"competitive", "on or off", shape({Word::on_off}),
     [](Player& player, const ScriptEvent& event, Keys&) {
         parse_switch(event.arguments[0], player.competitive);
         say(player, "competitive mode " + event.arguments[0]);
     }},
    {"name", "TEXT", shape({}, {}, Text::any),
     [](Player& player, const ScriptEvent& event, Keys&) {
         // Taken from the rest of the line rather than the arguments, so inner spaces survive; a
         // line without a text sets an empty name. It also ends the use of a raw identity.
         player.name = event.rest;
         player.use_raw_identity = false;
         say(player, "name '" + event.rest + "'");
     }},
    {"identity", "TEXT", shape({}, {}, Text::any),
     [](Player& player, const ScriptEvent& event, Keys&) {
         player.raw_identity = event.rest;
         player.use_raw_identity = true;
         say(player, "identity '" + event.rest + "'");
     }},
    {"press", "a key bind id", shape({Word::word}),
     [](Player& player, const ScriptEvent& event, Keys& keys) {
         keys.push_back({event.arguments[0], false});
         say(player, "press " + event.arguments[0]);
     }},
    {"release", "a key bind id", shape({Word::word}),
     [](Player& player, const ScriptEvent& event, Keys& keys) {
         keys.push_back({event.arguments[0], true});
         say(player, "release " + event.arguments[0]);
     }},
    // A press now and a release after SECONDS (0.1 unless given).
    {"tap", "a key bind id and optionally SECONDS", shape({Word::word}, {Word::seconds}), nullptr,
     [](const ScriptEvent& event, std::vector<ScriptEvent>& events) {
         double hold = 0.1;
         // "5 tap ID 0.5" gives a press at 5 and a release at 5.5. Both events are filled in as if
         // parsed from lines of their own, with the id in arguments and in rest.
         if (event.arguments.size() == 2) parse_number(event.arguments[1], hold);
         const std::string& id = event.arguments[0];
         events.push_back({event.time, event.line, "press", {id}, id});
         events.push_back({event.time + hold, event.line, "release", {id}, id});
     }},
    {"quit", "nothing", shape({}),
     [](Player& player, const ScriptEvent&, Keys&) {
         // Only raises the flag: player_advance still applies the other events due in the same
         // call, and the caller has to act on it.
         player.quit = true;
         say(player, "quit");
     }},
    {"agent", "an agent id", shape({Word::whole}),
     [](Player& player, const ScriptEvent& event, Keys&) {
         GameChange change = game_change(GameChange::Kind::agent);
         parse_u32(event.arguments[0], change.agent);
         player.game_changes.push_back(change);
     }},
    {"account", "32 hexadecimal digits or none", shape({Word::account}),
     [](Player& player, const ScriptEvent& event, Keys&) {
         GameChange change = game_change(GameChange::Kind::account);
         std::array<uint8_t, 16> bytes{};
         // For "none" the parse fails and the change keeps the account value it was created with.
         if (parse_account(event.arguments[0], bytes)) change.account = bytes;
         player.game_changes.push_back(change);
     }},
    {"log-out", "nothing", shape({}),
     [](Player& player, const ScriptEvent&, Keys&) {
         player.game_changes.push_back(game_change(GameChange::Kind::log_out));
     }},
    {"freeze", "SECONDS", shape({Word::seconds}),
     [](Player& player, const ScriptEvent& event, Keys&) {
         GameChange change = game_change(GameChange::Kind::freeze);
         parse_number(event.arguments[0], change.seconds);
         player.game_changes.push_back(change);
     }},
    {"end-dispatch", "nothing", shape({}),
     [](Player& player, const ScriptEvent&, Keys&) {
         player.game_changes.push_back(game_change(GameChange::Kind::end_dispatch));
     }},
    // Read before the game starts, by game_setup, whatever the line's time.
    {"game", "OPTION", shape({}, {}, Text::required), nullptr, nullptr, false, check_game_option},
    {"freeze-ui", "SECONDS", shape({Word::seconds}),
     [](Player& player, const ScriptEvent& event, Keys&) {
         GameChange change = game_change(GameChange::Kind::freeze_ui);
         parse_number(event.arguments[0], change.seconds);
         player.game_changes.push_back(change);
     }},
    {"nameplate", "AGENT X Y NAME",
     shape({Word::whole, Word::number, Word::number}, {}, Text::required),
     [](Player& player, const ScriptEvent& event, Keys&) {
         GameChange change = nameplate_change(GameChange::Kind::nameplate, event);
         // The name is whatever follows AGENT, X and Y, so it may hold spaces.
         change.name = after_words(event.rest, 3);
         show_nameplate_change(player, event, change);
     }},
    {"nameplate-gone", "AGENT", shape({Word::whole}),
     [](Player& player, const ScriptEvent& event, Keys&) {
         show_nameplate_change(player, event,
                               nameplate_change(GameChange::Kind::nameplate_gone, event));
     }},
    {"nameplate-move", "AGENT X Y", shape({Word::whole, Word::number, Word::number}),
     [](Player& player, const ScriptEvent& event, Keys&) {
         show_nameplate_change(player, event,
                               nameplate_change(GameChange::Kind::nameplate_move, event));
     }},
    {"name-text-move", "AGENT DX DY", shape({Word::whole, Word::number, Word::number}),
     [](Player& player, const ScriptEvent& event, Keys&) {
         show_nameplate_change(player, event,
                               nameplate_change(GameChange::Kind::name_text_move, event));
     }},
    {"name-hidden", "AGENT on|off", shape({Word::whole, Word::on_off}),
     [](Player& player, const ScriptEvent& event, Keys&) {
         GameChange change = nameplate_change(GameChange::Kind::name_hidden, event);
         parse_switch(event.arguments[1], change.flag);
         show_nameplate_change(player, event, change);
     }},
    {"rebuild-ui", "[moved]", shape({}, {Word::moved}),
     [](Player& player, const ScriptEvent& event, Keys&) {
         GameChange change = game_change(GameChange::Kind::rebuild_ui);
         // The shape lets only the word moved through, so having an argument at all is enough to
         // set the flag.
         change.flag = !event.arguments.empty();
         show_nameplate_change(player, event, change);
     }},
    {"screenshot", "FILE", shape({Word::word}),
     [](Player& player, const ScriptEvent& event, Keys&) {
         player.screenshots.push_back(event.arguments[0]);
     }},
    {"click", "TEXT", shape({}, {}, Text::required),
     [](Player& player, const ScriptEvent& event, Keys&) {
         player.clicks.push_back(event.rest);
         say(player, "click '" + event.rest + "'");
     }},
};

const Command* find_command(const std::string& name) {
    for (const Command& command : commands)
        if (command.name == name) return &command;
    return nullptr;
}

// A line's command and arguments; empty when they are fine.
std::string check_event(const ScriptEvent& event) {
    // An internal command is reported as unknown, so loading-end can enter a script only through
    // the expansion of loading.
    const Command* command = find_command(event.command);
    if (!command || command->internal) return "unknown command '" + event.command + "'";
    if (command->check) return command->check(event.arguments);
    if (fits(command->shape, event.arguments)) return "";
    return event.command + " takes " + std::string(command->takes);
}

void apply(Player& player, const ScriptEvent& event, Keys& keys) {
    const Command* command = find_command(event.command);
    if (command && command->apply) command->apply(player, event, keys);
}

void move(Player& player, double seconds) {
    if (!player.walking) return;
    // The share of the walk that is over. From 0 to 10, started at 2 s and lasting 4 s, the time 3
    // s gives 0.25 and the position 2.5. A walk of zero seconds arrives at once, which avoids
    // dividing by zero.
    double done =
        player.walk_seconds > 0 ? (seconds - player.walk_start) / player.walk_seconds : 1.0;
    // Frames come later than the exact end of a walk; the clamp keeps the player from running past
    // the goal.
    done = std::clamp(done, 0.0, 1.0);
    for (int i = 0; i < 3; ++i)
        player.position[i] = static_cast<float>(player.walk_from[i] +
                                                (player.walk_to[i] - player.walk_from[i]) * done);
    if (done >= 1.0) player.walking = false;
}

void write_blocks(Player& player, uint8_t* mumble, uint8_t* nexus) {
    // The gameplay switch and the loading screen are separate, so the end of a loading screen does
    // not undo a "gameplay off".
    const bool in_gameplay = player.gameplay && !player.loading;
    // The game stops updating its tick counter while it is not in a map.
    if (in_gameplay) player.tick += 1;
    put_u32(mumble, version_offset, 2);
    put_u32(mumble, tick_offset, player.tick);
    const float up[3] = {0, 1, 0};
    put_floats(mumble, avatar_position_offset, player.position);
    put_floats(mumble, avatar_front_offset, player.avatar_front);
    put_floats(mumble, avatar_top_offset, up);
    put_units(mumble, link_name_offset, u"Game", 256);
    // The camera stands 4 units behind the avatar along its view and 1.5 above that: at the
    // origin, looking along (0, 0, 1), it is at (0, 1.5, -4).
    float camera[3];
    for (int i = 0; i < 3; ++i)
        camera[i] = player.position[i] - 4.0f * player.camera_front[i] + 1.5f * up[i];
    put_floats(mumble, camera_position_offset, camera);
    put_floats(mumble, camera_front_offset, player.camera_front);
    put_floats(mumble, camera_top_offset, up);
    put_units(mumble, identity_offset, to_utf16(identity_text(player)), identity_units);
    put_u32(mumble, context_length_offset, game_context_length);
    uint8_t* context = mumble + context_offset;
    // The address takes the first 28 bytes of the context and ends where the map id starts.
    std::memcpy(context, player.server_address, sizeof player.server_address);
    put_u32(context, context_map_id_offset, player.loading ? 0 : player.map_id);
    put_u32(context, context_map_type_offset, 5);
    put_u32(context, context_ui_state_offset, player.competitive ? competitive_bit : 0);
    put_u32(context, context_process_id_offset, static_cast<uint32_t>(process_id()));
    nexus[nexus_is_moving_offset] = player.walking ? 1 : 0;
    nexus[nexus_is_camera_moving_offset] = 0;
    nexus[nexus_is_gameplay_offset] = in_gameplay ? 1 : 0;
}

} // namespace

// The script is cleared first and filled line by line, so after a failure it holds the unsorted
// events before the bad line and is not for use. The first bad line ends the parse; error may be
// null.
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
        // A "+" time counts from the line before, so the times 10, +2, +3 give 10, 12 and 15. Only
        // written lines count: after "10 loading 3" a +1 means 11, not one second after the
        // loading screen ends.
        event.time = relative ? previous + time : time;
        // Two finite times can still add up to infinity.
        if (!std::isfinite(event.time)) return fail("the time runs past any end");
        previous = event.time;
        if (event.command.empty()) return fail("a time without a command");
        std::getline(words, event.rest);
        event.rest = trim(event.rest);
        std::istringstream rest(event.rest);
        for (std::string word; rest >> word;) event.arguments.push_back(word);
        if (std::string reason = check_event(event); !reason.empty()) return fail(reason);
        // command is not null here, as check_event has just refused unknown names.
        if (const Command* command = find_command(event.command); command->expand)
            command->expand(event, script.events);
        else
            script.events.push_back(event);
    }
    // Lines may be out of order, and an expansion adds events later than the lines after it, but
    // player_advance needs rising times. The sort is stable, so events at the same time run in
    // script order.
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
    // An empty file leaves the text empty, which parses into a valid script without events.
    text << file.rdbuf();
    return parse_script(text.str(), path, script, error);
}

void player_reset(Player& player, const Script& script) {
    // The log is set by the caller and has to outlive the reset, which returns everything else to
    // its defaults. The script passed in must not be player.script itself, since that is cleared
    // before the copy is made.
    auto log = player.log;
    player = Player();
    player.log = log;
    player.script = script;
    // Gives the context a server address even when the script has no server line.
    parse_server("127.0.0.1:6112", player.server_address);
}

// Call with times that do not go back: next_event only moves forward, so an event is applied once.
// A long frame applies all the events that came due in it, in order. The returned keys are those
// of this call, while the queues in Player are not emptied here.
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
    // Carries a walk on from the last event to the time of the frame. The blocks are written once
    // after that, so the tick grows by at most one per call however many events were applied.
    move(player, seconds);
    write_blocks(player, mumble_link, nexus_link);
    return keys;
}

// Goes through the events in time order, so where a later game line replaces an earlier one, the
// later time decides and not the place in the text.
GameSetup game_setup(const Script& script) {
    GameSetup setup;
    for (const ScriptEvent& event : script.events)
        if (event.command == "game")
            if (const GameOption* option = find_game_option(event.arguments))
                option->set(setup, event);
    return setup;
}

// The events are sorted, so the last one is the latest, including generated ones: "10 loading 3"
// gives 13. The end of a walk is no event and does not count: a last line "5 walk" lasting 10 s
// gives 5.
double script_length(const Script& script) {
    return script.events.empty() ? 0.0 : script.events.back().time;
}

} // namespace standin
