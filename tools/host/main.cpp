// murmelo_host: loads an addon module the way the game's addon host does and
// runs frames, headless or in a window, while a scripted player moves.
#include "host/addon_module.h"
#include "host/game_view.h"
#include "host/host.h"
#include "host/player.h"
#include "host/system.h"
#include "host/window.h"

#include "game_standin.h"
#include "game_ui.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

using namespace standin;

namespace {

// {module}, {close} and {window} are this build's words (usage_text).
const char* const usage = R"(usage: murmelo_host [options] {module}

Loads {module} as an addon (API version 6) into a game (the game stand-in),
runs frames while the scripted player moves, unloads it and checks that it
left no thread and was freed.

  --data DIR             data folder; addon folders are DIR/addons/NAME
                         (default ./murmelo-host-data)
  --log FILE             log file (default DIR/host.log)
  --script FILE          the scripted player (see the README for the format)
  --fps N                frames per second, 0 for as fast as possible (default 60)
  --frames N             stop each cycle after N frames (0: unload at once)
  --seconds S            stop each cycle after S seconds of host time
  --until-frozen         with --seconds: a cycle ends only once the game's main
                         thread sits in a freeze (freeze, freeze-ui), at most
                         10 s after S, so that the unload meets the freeze
  --step S               every frame advances host time by exactly S seconds
                         (default: host time is real time)
  --cycles N             load, run, unload and free the module N times (default 1)
  --window               {window}
  --size WxH             display or window size (default 1280x720)
  --bind ID=KEY          keyboard key of a key bind in the window, e.g.
                         KB_MURMELO_TALK=T or KB_MURMELO_MUTE=CTRL+M
  --screenshot FILE      save the window as a PNG after --screenshot-frame
                         frames, then stop (needs --window)
  --screenshot-frame N   frame of the screenshot (default 10)
  --hide-options         do not draw the options window
  --panel-log FILE       every --panel-every seconds of host time, append what
                         the options window shows to FILE (its text, then the
                         lines drawn in green); the window fills the display
  --panel-every S        interval of --panel-log (default 0.5)
  --nameplate-log FILE   every --nameplate-every seconds of host time, append
                         the game's nameplates and the module's icons on them
                         (agent, frame, shown, rectangle, texture) to FILE
  --nameplate-every S    interval of --nameplate-log (default 0.1)
  --quiet                write the log to the file only
  --allow-resident       do not fail when the module stays mapped after {close}
  --no-game              run without the game: the module finds no game
  --help                 this text

Exit status: 0 success; 1 bad command line, script or host start; 2 the
module could not be opened or was refused; 3 the module stayed in the process
after {close}; 4 a thread started during the cycle outlived the unload;
5 the window or the screenshot failed.
)";

// Fills the placeholders of the usage text with this build's words, so the one raw string serves
// every build. It works on a copy; the constant itself stays as written.
std::string usage_text() {
    std::string text = usage;
    const std::pair<std::string_view, const char*> words[] = {
        {"{module}", module_file_example},
        {"{close}", library_close_call},
        {"{window}", window_description},
    };
    // The search resumes at the place just replaced, not after it, so a word must not contain its
    // own placeholder or the loop would never end. A placeholder that occurs several times, as
    // {module} does, is replaced at each place.
    for (const auto& [name, word] : words)
        for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at))
            text.replace(at, name.size(), word);
    return text;
}

// The parsed command line. A default here is what runs when the option is absent, and some
// defaults double as "not given": an empty path turns its feature off, and -1 can't be typed in
// because the number parsers refuse negative values. That leaves 0 free as a real limit for frames
// and seconds.
struct Options {
    std::string module;
    HostConfig host;
    std::string script_path;
    double fps = 60.0;
    long frames = -1;    // -1: no limit
    double seconds = -1; // -1: no limit
    double step = 0;     // 0: real time
    bool until_frozen = false;
    int cycles = 1;
    bool window = false;
    std::vector<std::pair<std::string, std::string>> binds;
    std::string screenshot;
    long screenshot_frame = 10;
    std::string panel_log;
    double panel_every = 0.5;
    std::string nameplate_log;
    double nameplate_every = 0.1;
    bool allow_resident = false;
    bool game = true;
};

// Set by the signal handler and polled at the top of each pass of the frame loop. Nothing resets
// it, so one signal ends the whole run, not just the current cycle.
std::atomic<bool> interrupted{false};
// Does nothing but store the flag, because logging or unloading isn't allowed in a signal handler.
// The loop does the orderly shutdown when it next looks.
void on_signal(int) {
    interrupted.store(true);
}

// Accepts the text only when the whole of it is one number that isn't negative: "2.5" passes,
// "2.5s" fails because used is 3 and the size is 4. NaN fails the comparison with 0. std::stod
// throws on empty or out-of-range text, which the catch turns into false.
bool number_argument(const std::string& text, double& value) {
    try {
        size_t used = 0;
        value = std::stod(text, &used);
        return used == text.size() && value >= 0;
    } catch (...) {
        return false;
    }
}

// The same rule for whole numbers: "10" passes, while "1.5" stops after one character and is
// refused. On failure value may already have been overwritten, so callers must give up rather than
// go on with it.
bool whole_argument(const std::string& text, long& value) {
    try {
        size_t used = 0;
        value = std::stol(text, &used);
        return used == text.size() && value >= 0;
    } catch (...) {
        return false;
    }
}

// Parses the command line; prints the reason and returns false when it is bad.
bool parse_options(const std::vector<std::string>& arguments, Options& options) {
    // Returns false so that a branch can print its reason and leave the parser in one statement.
    auto bad = [](const std::string& reason) {
        std::fprintf(stderr, "murmelo_host: %s (see --help)\n", reason.c_str());
        return false;
    };
    // Starts at 1 because the first argument is the program's own name.
    for (size_t i = 1; i < arguments.size(); ++i) {
        const std::string& arg = arguments[i];
        // Takes the following argument and moves i onto it, so the loop doesn't read it again as
        // an option. It is taken even when it begins with a dash, so "--frames -1" reaches the
        // number check and is refused there. False when the option is the last argument.
        auto value = [&](std::string& out) {
            if (i + 1 >= arguments.size()) return false;
            out = arguments[++i];
            return true;
        };
        std::string text;
        double number = 0;
        long whole = 0;
        if (arg == "--help") {
            std::fputs(usage_text().c_str(), stdout);
            std::exit(0);
        } else if (arg == "--data") {
            if (!value(options.host.data_folder)) return bad("--data needs a folder");
        } else if (arg == "--log") {
            if (!value(options.host.log_path)) return bad("--log needs a file");
        } else if (arg == "--script") {
            if (!value(options.script_path)) return bad("--script needs a file");
        } else if (arg == "--fps") {
            if (!value(text) || !number_argument(text, options.fps))
                return bad("--fps needs N >= 0");
        } else if (arg == "--frames") {
            if (!value(text) || !whole_argument(text, options.frames))
                return bad("--frames needs N >= 0");
        } else if (arg == "--seconds") {
            if (!value(text) || !number_argument(text, options.seconds))
                return bad("--seconds needs S >= 0");
        } else if (arg == "--step") {
            // Zero is refused although number_argument allows it, because a step of 0 in Options
            // means real time.
            if (!value(text) || !number_argument(text, number) || number <= 0)
                return bad("--step needs S > 0");
            options.step = number;
        } else if (arg == "--cycles") {
            // The upper bound also keeps the narrowing from long to int below free of loss.
            if (!value(text) || !whole_argument(text, whole) || whole < 1 || whole > 1000000)
                return bad("--cycles needs N >= 1");
            options.cycles = static_cast<int>(whole);
        } else if (arg == "--window") {
            options.window = true;
        } else if (arg == "--size") {
            int width = 0, height = 0;
            char tail = 0;
            // The trailing %c detects leftovers: "1280x720" converts two items and passes,
            // "1280x720p" converts three and "1280x" only one, so both are refused.
            if (!value(text) || std::sscanf(text.c_str(), "%dx%d%c", &width, &height, &tail) != 2 ||
                width < 64 || height < 64 || width > 8192 || height > 8192)
                return bad("--size needs WxH, each 64 to 8192");
            options.host.display_width = width;
            options.host.display_height = height;
        } else if (arg == "--bind") {
            // npos stands both for a missing argument and for one without an equals sign, so a
            // single test below covers the two. An equals sign at position 0 would mean an empty
            // identifier.
            size_t equals = std::string::npos;
            if (value(text)) equals = text.find('=');
            if (equals == std::string::npos || equals == 0) return bad("--bind needs ID=KEY");
            // Splits at the first equals sign: in "KB_MURMELO_MUTE=CTRL+M" it is at position 15,
            // which leaves CTRL+M as the key. The key name is checked here so that a typo ends the
            // program before the host starts. The binds take effect only with --window.
            std::string key = text.substr(equals + 1);
            if (!window_key_name_valid(key)) return bad("--bind: '" + key + "' names no key");
            options.binds.emplace_back(text.substr(0, equals), key);
        } else if (arg == "--screenshot") {
            if (!value(options.screenshot)) return bad("--screenshot needs a file");
        } else if (arg == "--screenshot-frame") {
            if (!value(text) || !whole_argument(text, options.screenshot_frame) ||
                options.screenshot_frame < 1)
                return bad("--screenshot-frame needs N >= 1");
        } else if (arg == "--panel-log") {
            if (!value(options.panel_log)) return bad("--panel-log needs a file");
            // The log records what the options window shows, so the window is made to fill the
            // display and no line is lost to clipping.
            options.host.options_fill_display = true;
        } else if (arg == "--panel-every") {
            if (!value(text) || !number_argument(text, number) || number <= 0)
                return bad("--panel-every needs S > 0");
            options.panel_every = number;
        } else if (arg == "--nameplate-log") {
            if (!value(options.nameplate_log)) return bad("--nameplate-log needs a file");
        } else if (arg == "--nameplate-every") {
            if (!value(text) || !number_argument(text, number) || number <= 0)
                return bad("--nameplate-every needs S > 0");
            options.nameplate_every = number;
        } else if (arg == "--hide-options") {
            options.host.show_options = false;
        } else if (arg == "--quiet") {
            options.host.echo_log = false;
        } else if (arg == "--until-frozen") {
            options.until_frozen = true;
        } else if (arg == "--allow-resident") {
            options.allow_resident = true;
        } else if (arg == "--no-game") {
            options.game = false;
        } else if (arg == "--module") {
            // Unlike the bare argument, this form can name a module whose file name begins with a
            // dash.
            if (!value(options.module)) return bad("--module needs a file");
        } else if (!arg.empty() && arg[0] == '-') {
            return bad("unknown option " + arg);
        } else if (options.module.empty()) {
            options.module = arg;
        } else {
            return bad("more than one module given");
        }
    }
    // Checks that depend on several options wait until all are read, so the order on the command
    // line doesn't matter.
    if (options.module.empty()) return bad("no module given");
    if (!options.screenshot.empty() && !options.window) return bad("--screenshot needs --window");
    return true;
}

// The log callback for both the scripted player and the game, which puts their lines into the
// host's log beside its own.
void player_log(std::string_view text) {
    host_log(3, "host", text);
}

// The game the host runs in, made as the script's "game" lines say; its
// executable goes to DATA/game. Without one, a program that is the game
// itself stands by as a game not started. False, with the reason, when it
// cannot start.
bool start_game(const Options& options, const Script& script, std::string* error) {
    const GameSetup setup = game_setup(script);
    if (!options.game || setup.off) return game_stand_by(error);
    GameOptions game;
    // The folder is read from the running host, so host_start must come before this function.
    const std::filesystem::path folder = path_of(host_config().data_folder) / "game";
    std::error_code failed;
    std::filesystem::create_directories(folder, failed);
    game.executable_path = text_of(folder / "murmelo_game.exe");
    game.tls_directory = !setup.no_tls;
    game.world_entry_outside_code = setup.world_outside_code;
    game.agent_views = !setup.no_agent_views;
    game.broken_signatures = setup.broken_signatures;
    game.differing_signatures = setup.differing_signatures;
    game.slow_remove_seconds = setup.slow_remove_seconds;
    // Any hint other than "none" and "other" selects the main thread.
    game.hint = setup.hint == "none"    ? GameHint::none
                : setup.hint == "other" ? GameHint::other_thread
                                        : GameHint::main_thread;
    // In the order of game_pointer_links.
    const GameBadPointer links[] = {GameBadPointer::thread_block, GameBadPointer::tls_array,
                                    GameBadPointer::tls_block,    GameBadPointer::context,
                                    GameBadPointer::world,        GameBadPointer::world_table};
    static_assert(std::size(links) == std::size(game_pointer_links));
    // Turns the script's name for a pointer into the enum value at the same index. The assertion
    // above catches a difference in length but not in order. A name that matches nothing leaves
    // the default of GameOptions in place.
    for (size_t i = 0; i < std::size(links); ++i)
        if (setup.bad_pointer == game_pointer_links[i]) game.bad_pointer = links[i];
    game.log = player_log;
    return game_start(game, error);
}

// Carries out one change to the game's frame tree. It must run on the game's main thread, which is
// why apply_game_changes posts it instead of calling it directly.
void change_nameplates(const GameChange& change) {
    switch (change.kind) {
    case GameChange::Kind::nameplate:
        ui_add_nameplate(change.agent, change.name, change.x, change.y);
        break;
    case GameChange::Kind::nameplate_gone:
        ui_remove_nameplate(change.agent);
        break;
    case GameChange::Kind::nameplate_move:
        ui_move_nameplate(change.agent, change.x, change.y);
        break;
    case GameChange::Kind::name_text_move:
        ui_move_name_text(change.agent, change.x, change.y);
        break;
    case GameChange::Kind::name_hidden:
        ui_hide_name_text(change.agent, change.flag);
        break;
    case GameChange::Kind::rebuild_ui:
        ui_rebuild(change.flag);
        break;
    // The other kinds are handled in apply_game_changes and aren't posted here.
    default:
        break;
    }
}

// Hands the changes the player has collected to the game, in script order. run_cycle calls it once
// before the module loads and then before each frame, so a frame follows the changes due at its
// time.
void apply_game_changes(Player& player) {
    if (game_running()) {
        for (const GameChange& change : player.game_changes) {
            switch (change.kind) {
            case GameChange::Kind::agent:
                game_set_agent(change.agent);
                break;
            case GameChange::Kind::account:
                game_set_account(change.account);
                break;
            case GameChange::Kind::log_out:
                game_log_out();
                break;
            case GameChange::Kind::freeze:
                game_freeze(change.seconds);
                break;
            case GameChange::Kind::end_dispatch:
                game_end_dispatch();
                break;
            case GameChange::Kind::freeze_ui:
                game_freeze_in_ui(change.seconds);
                break;
            // Every kind without a case above ends up here, so a new kind that isn't a nameplate
            // change needs its own case. The change is captured by copy because the list is
            // cleared below, possibly before the game gets to the posted call.
            default:
                // The frame tree changes on the game's main thread, between frames.
                game_post([change] { change_nameplates(change); });
                break;
            }
        }
    }
    // Also done when no game is running, so changes are dropped then instead of piling up and
    // being applied late.
    player.game_changes.clear();
}

// Done lets the next cycle start; StopAll also skips the cycles that remain.
enum class CycleEnd { Done, StopAll };

// The exit code follows the list in the usage text. A code other than 0 always comes with StopAll
// by the time run_cycle returns.
struct CycleResult {
    int exit_code = 0;
    CycleEnd end = CycleEnd::Done;
};

// One reading of the options window: "--- SECONDS", its text, and each line
// drawn in green as "green: TEXT".
void write_panel_text(FILE* file, double seconds, const PanelText& panel) {
    std::fprintf(file, "--- %.3f\n%s", seconds, panel.text.c_str());
    // Ends the text with a newline if it lacks one, so that the first green line or the next "---"
    // header starts on a line of its own.
    if (!panel.text.empty() && panel.text.back() != '\n') std::fputc('\n', file);
    for (const std::string& line : panel.green_lines)
        std::fprintf(file, "green: %s\n", line.c_str());
    // Pushes the reading out at once, so it is in the file even if the module brings the process
    // down later.
    std::fflush(file);
}

// One load, run and unload of the module.
CycleResult run_cycle(const Options& options, const Script& script, int cycle) {
    CycleResult result;
    // Taken before the module is opened, so threads it starts while being opened count as its own
    // in the check at the end.
    const std::set<int> threads_before = process_threads();
    AddonModule module;
    std::string error;
    // A module that can't be opened would fail again in the next cycle, so the run stops here with
    // nothing to unload.
    if (!addon_open(options.module, module, &error)) {
        host_log(1, "host", error);
        result.exit_code = 2;
        result.end = CycleEnd::StopAll;
        return result;
    }
    Player player;
    player.log = player_log;
    // Each cycle replays the script from its beginning. Advancing to time 0 and applying the game
    // changes before addon_load lets the module find the shared blocks and the game in their
    // starting state.
    player_reset(player, script);
    player_advance(player, 0.0, host_mumble_link(), host_nexus_link());
    apply_game_changes(player);
    if (options.cycles > 1) host_log(3, "host", "cycle " + std::to_string(cycle));
    addon_load(module);

    FILE* panel_log = nullptr;
    if (!options.panel_log.empty()) {
        // Opened for appending, so the readings of several cycles follow one another, each cycle
        // counting its seconds from 0 again. When the file can't be opened the pointer stays null,
        // which only turns the readings off.
        panel_log = file_open(options.panel_log, "ab");
        if (!panel_log) host_log(2, "host", "cannot write the panel log " + options.panel_log);
    }
    // Starting at 0 makes the first frame a reading.
    double next_panel_read = 0.0;
    FILE* nameplate_log = nullptr;
    if (!options.nameplate_log.empty()) {
        nameplate_log = file_open(options.nameplate_log, "a");
        if (!nameplate_log)
            host_log(2, "host", "cannot write the nameplate log " + options.nameplate_log);
    }
    double next_nameplate_read = 0.0;

    using Clock = std::chrono::steady_clock;
    // Host time and the frame pacing both count from here, after addon_load has returned, so a
    // slow load doesn't use up --seconds.
    const Clock::time_point start = Clock::now();
    double previous = 0.0;
    long frame = 0;
    for (;;) {
        if (interrupted.load()) {
            host_log(3, "host", "interrupted");
            result.end = CycleEnd::StopAll;
            break;
        }
        // Tested before the frame is run, so --frames 0 unloads the module without a single frame.
        if (options.frames >= 0 && frame >= options.frames) break;
        // With --step the time is computed from the frame number rather than summed, so rounding
        // errors don't build up: frame 3 at a step of 0.5 is at exactly 1.5 s however long the
        // frames really took.
        double now = options.step > 0 ? frame * options.step
                                      : std::chrono::duration<double>(Clock::now() - start).count();
        // The freeze is asked about only once the time is up, and with a wait of 0 so the loop
        // isn't held. With --seconds 5 --until-frozen the cycle ends at the first frame from 5 s
        // on that finds the game frozen, and at 15 s at the latest.
        if (options.seconds >= 0 && now >= options.seconds &&
            (!options.until_frozen || now >= options.seconds + 10 ||
             game_wait_frozen(std::chrono::milliseconds(0))))
            break;
        // Key events go first: each handler has returned before the game changes are applied and
        // the frame is drawn. An unregistered bind only gives a warning, since a module is free
        // not to register it.
        for (const KeyAction& key :
             player_advance(player, now, host_mumble_link(), host_nexus_link()))
            if (!host_key_event(key.identifier, key.is_release))
                host_log(2, "host", "key bind " + key.identifier + " is not registered");
        apply_game_changes(player);
        for (const std::string& text : player.clicks) host_click_text(text);
        player.clicks.clear();
        // Checked after the keys, game changes and clicks of this moment, but before the frame, so
        // a script that quits gets no further frame.
        if (player.quit) {
            result.end = CycleEnd::StopAll;
            break;
        }
        // frame counts from 0 and the option from 1: the default of 10 is met when frame is 9, the
        // tenth frame.
        const bool shoot = !options.screenshot.empty() && frame + 1 == options.screenshot_frame;
        // The script's screenshots are of the game's view, without the options window.
        std::vector<std::string> views;
        // Takes the requested files and leaves the player's list empty, so each one is saved once.
        views.swap(player.screenshots);
        if (!views.empty() && !options.window) {
            for (const std::string& file : views)
                host_log(2, "host", "screenshot " + file + " needs --window");
            views.clear();
        }
        if (!views.empty()) host_hide_options_next_frame();
        // The capture has to be requested before host_frame draws. One request serves the script's
        // views and --screenshot when both fall on the same frame.
        if (shoot || !views.empty()) window_capture_next_frame();
        const bool read_panel = panel_log && now >= next_panel_read;
        if (read_panel) host_capture_options_next_frame();
        host_frame(static_cast<float>(now - previous));
        if (read_panel) {
            write_panel_text(panel_log, now, host_options_text());
            // Counted from this reading, not from a fixed grid. With a step of 0.2 and an interval
            // of 0.5 the readings come at 0, 0.6 and 1.2 s.
            next_panel_read = now + options.panel_every;
        }
        if (nameplate_log && now >= next_nameplate_read) {
            std::fprintf(nameplate_log, "--- %.3f\n%s", now, nameplates_text().c_str());
            std::fflush(nameplate_log);
            next_nameplate_read = now + options.nameplate_every;
        }
        for (const std::string& file : views) {
            if (window_save_png(file, &error)) {
                host_log(3, "host", "screenshot of the game's view saved as " + file);
            } else {
                host_log(1, "host", "screenshot: " + error);
                // The loop goes on after a failed view; the code is kept and ends the run once
                // this cycle is unloaded.
                result.exit_code = 5;
            }
        }
        previous = now;
        ++frame;
        if (shoot) {
            if (window_save_png(options.screenshot, &error)) {
                host_log(3, "host",
                         "screenshot of frame " + std::to_string(frame) + " saved as " +
                             options.screenshot);
            } else {
                host_log(1, "host", "screenshot: " + error);
                result.exit_code = 5;
            }
            result.end = CycleEnd::StopAll;
            break;
        }
        if (window_should_close()) {
            result.end = CycleEnd::StopAll;
            break;
        }
        // Each frame has a fixed due time from the start, such as 0.5 s for frame 30 at 60 per
        // second, so a late frame is caught up and delays don't add up. This paces --step runs
        // too; --fps 0 lets them run freely.
        if (options.fps > 0)
            std::this_thread::sleep_until(start +
                                          std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(frame / options.fps)));
    }
    if (panel_log) std::fclose(panel_log);
    if (nameplate_log) std::fclose(nameplate_log);
    // Real time, even when --step drives the host time.
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    char summary[128];
    std::snprintf(summary, sizeof summary, "%ld frames in %.2f s", frame, elapsed);
    host_log(3, "host", summary);

    // Unloading lets the module take down what it set up while its code is still mapped; only then
    // may it be closed. The loop's exits all lead here, interruption included.
    addon_unload(module);
    const bool freed = addon_close(module);
    if (freed) {
        host_log(3, "host", "the module was freed");
    } else {
        host_log(options.allow_resident ? 2 : 1, "host",
                 "the module is still in the process after dlclose");
        // An earlier failure keeps its code: a failed screenshot (5) wins over a resident module
        // (3), which wins over leftover threads (4). The log still names each of them.
        if (!options.allow_resident && result.exit_code == 0) result.exit_code = 3;
    }
    // Compared with the set taken before the module was opened. This is checked even when the
    // module stayed in the process.
    std::set<std::string> left = threads_left(threads_before, 500);
    if (!left.empty()) {
        std::string names;
        for (const std::string& name : left) names += " " + name;
        host_log(1, "host", "threads started during the cycle outlived the unload:" + names);
        if (result.exit_code == 0) result.exit_code = 4;
    }
    // Keeps a later cycle that succeeds from hiding this failure, because main returns the code of
    // the last cycle it ran.
    if (result.exit_code != 0) result.end = CycleEnd::StopAll;
    return result;
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse_options(program_arguments(argc, argv), options)) return 1;
    Script script;
    std::string error;
    if (!options.script_path.empty() && !load_script(options.script_path, script, &error)) {
        // Until host_start succeeds there is no log to write to, so errors go to stderr; the later
        // ones go through host_log.
        std::fprintf(stderr, "murmelo_host: %s\n", error.c_str());
        return 1;
    }
    if (!host_start(options.host, &error)) {
        std::fprintf(stderr, "murmelo_host: %s\n", error.c_str());
        return 1;
    }
    // Needs the running host for its data folder and log, so from here on each failure has to undo
    // what was already started.
    if (!start_game(options, script, &error)) {
        host_log(1, "host", "game: " + error);
        host_stop();
        return 1;
    }
    // From here on an interrupt ends the loop at its next pass and the module is still unloaded.
    // Before this point the signals end the process in the default way.
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    if (options.window) {
        if (!window_open("Murmelo host", &error)) {
            host_log(1, "host", "window: " + error);
            game_stop();
            host_stop();
            return 5;
        }
        // Done once for the whole run, since the window outlives the cycles.
        for (const auto& [identifier, key] : options.binds) window_bind_key(identifier, key);
    }
    host_set_game_view(draw_game_view);
    int exit_code = 0;
    for (int cycle = 1; cycle <= options.cycles; ++cycle) {
        CycleResult result = run_cycle(options, script, cycle);
        exit_code = result.exit_code;
        if (result.end == CycleEnd::StopAll) break;
    }
    // Takes things down in the reverse order of their start, after the last cycle has unloaded its
    // module, which host_stop requires.
    window_close();
    game_stop();
    host_stop();
    return exit_code;
}
