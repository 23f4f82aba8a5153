// The scripted player: what the game would write into the Mumble link and
// what the host would write into its own link, driven by a timed script.
//
// A script has one event per line, "TIME COMMAND ARGUMENTS". TIME is seconds
// from the start of the run, or "+SECONDS" after the previous line's time.
// "#" starts a comment (at the start of a line or after a space). The
// commands, with what each takes and does, are one table in player.cpp
// (`commands`, and `game_options` for the game's "game OPTION" lines); the
// README lists them.
//
// Before the first event the player stands at (0, 0, 0) on map 15 of
// 127.0.0.1:6112, in gameplay, looking along +z, named "Tarnwick Tester".
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace standin {

struct ScriptEvent {
    double time = 0.0;
    int line = 0; // in the script text, for messages
    std::string command;
    std::vector<std::string> arguments;
    std::string rest; // the text after the command, for name and identity
};

struct Script {
    std::string source;              // file name, for messages
    std::vector<ScriptEvent> events; // by time, in line order within a time
};

// Parses a script. False with "source:line: reason" on the first bad line.
bool parse_script(std::string_view text, const std::string& source, Script& script,
                  std::string* error);
bool load_script(const std::string& path, Script& script, std::string* error);

struct KeyAction {
    std::string identifier;
    bool is_release = false;
};

// A change of the running game, from one of its script lines.
struct GameChange {
    enum class Kind {
        agent,
        account,
        log_out,
        freeze,
        end_dispatch,
        freeze_ui,
        nameplate,
        nameplate_gone,
        nameplate_move,
        name_text_move,
        name_hidden,
        rebuild_ui
    };
    Kind kind = Kind::agent;
    uint32_t agent = 0;
    std::optional<std::array<uint8_t, 16>> account; // none: no account
    double seconds = 0;
    float x = 0, y = 0; // a nameplate's place, or how far its name moves
    std::string name;   // on the nameplate
    bool flag = false;  // the name hidden; the container moved
};

// The links of "game bad-pointer LINK", from the main thread to the world's code.
inline constexpr const char* game_pointer_links[] = {"thread-block", "tls-array", "tls-block",
                                                     "context",      "world",     "world-table"};

// How the game is made, from the script's "game" lines.
struct GameSetup {
    bool off = false; // no game at all
    bool no_tls = false;
    bool world_outside_code = false;
    bool no_agent_views = false;
    std::string hint = "main"; // main, none or other
    std::string bad_pointer;   // empty, or the link that is bad
    std::vector<std::string> broken_signatures;
    std::vector<std::string> differing_signatures;
    double slow_remove_seconds = 0; // the main thread's first remove takes this long
};
GameSetup game_setup(const Script& script);

// The player's state; touched by the thread that advances it.
struct Player {
    Script script;
    size_t next_event = 0;
    float position[3] = {0, 0, 0};
    float avatar_front[3] = {0, 0, 1};
    float camera_front[3] = {0, 0, 1};
    bool walking = false;
    double walk_start = 0, walk_seconds = 0;
    float walk_from[3] = {0, 0, 0}, walk_to[3] = {0, 0, 0};
    uint32_t map_id = 15;
    uint8_t server_address[28] = {};
    bool gameplay = true;
    bool loading = false;
    bool competitive = false;
    std::string name = "Tarnwick Tester";
    std::string raw_identity; // used in place of the JSON when set
    bool use_raw_identity = false;
    uint32_t tick = 0;
    bool quit = false;
    std::vector<GameChange> game_changes;         // due, for the host to apply and clear
    std::vector<std::string> screenshots;         // due, for the host to save and clear
    std::vector<std::string> clicks;              // due, for the host to make and clear
    void (*log)(std::string_view text) = nullptr; // one line per event applied
};

// A player at the starting state, with the script from its beginning.
void player_reset(Player& player, const Script& script);
// Applies every event up to time seconds, moves the avatar, and writes both
// blocks (sizes as handed out by the host). Returns the key presses and
// releases due, in order; sets quit when the script ended the run.
std::vector<KeyAction> player_advance(Player& player, double seconds, uint8_t* mumble_link,
                                      uint8_t* nexus_link);
// The script's last event time (how long it runs).
double script_length(const Script& script);

} // namespace standin
