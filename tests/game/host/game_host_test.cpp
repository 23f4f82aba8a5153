// The module in the host stand-in running in the game stand-in, as programs:
// what reaches the relay, a per-player volume across a character change, a
// frozen game at unload, message 7 before it, and each failure path of the
// game integration reached from the command line.
//
// The Windows build runs these against its own programs under Wine
// (tests/windows): MURMELO_TEST_HOST is then the command that runs the host,
// MURMELO_TEST_MODULE the module, and MURMELO_TEST_HOST_PATHS=wine makes the
// paths the host is given Wine's (Z: and backslashes).
#include "fake_host.h"
#include "reference_relay.h"
#include "relay_test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stb/stb_image.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

namespace {

using nlohmann::json;

// printf 'hollow-lantern:' followed by the bytes 0 to 15, through sha256sum.
const std::string account_bytes = "000102030405060708090a0b0c0d0e0f";
// Expected in the joins of the first test, and the key under which the volume test saves its
// player settings. Scripts are given account_bytes instead, so the module has to derive this value
// itself.
const std::string account_id = "1ea7bb9f9a32a0409ff08b24c955debf";

// A variable that is set but empty counts as unset, so a build script can pass MURMELO_TEST_HOST=
// and still get the default.
std::string setting(const char* name, const std::string& otherwise) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : otherwise;
}

// The host program is the Windows one under Wine, which is its own game: a
// game with a signature left out is for the Linux stand-in alone.
bool host_under_wine() {
    static const bool wine = setting("MURMELO_TEST_HOST_PATHS", "") == "wine";
    return wine;
}

// A path of this system as the host program reads it.
std::string host_path(const std::string& path) {
    // The path has to be absolute: Wine's Z: stands for the root, so /tmp/x/a.script becomes
    // Z:\tmp\x\a.script. Only paths handed to the host go through here; the test's own file access
    // and the shell's redirection keep the plain form.
    if (!host_under_wine()) return path;
    std::string windows = "Z:" + path;
    std::replace(windows.begin(), windows.end(), '/', '\\');
    return windows;
}

// A file that can't be opened reads as an empty string. A check that some text is present then
// fails as it should, but a check that text is absent passes, so tests that expect something
// missing also look for a line that has to be there.
std::string read_text(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// A game made by a script's "game" lines, and the line the module logs in it.
struct GameCase {
    // One or more script lines separated by newlines, without the last newline, which expect_cases
    // adds.
    std::string script;
    std::string line;
};
// These lines are searched for as exact text, level and module prefix included, so a change of
// wording in the module has to be made here too.
const std::string no_agent_views =
    "[WARNING] [Murmelo] The game's agent views could not be found, so nothing knows where "
    "a player's head is.";
const std::string no_dispatch = "[WARNING] [Murmelo] The game's event dispatch could not be "
                                "reached, so nothing knows where a player's head is.";
const std::string started = "[INFO] [Murmelo] player positions: started";
const std::string icons_started = "[INFO] [Murmelo] nameplate icons: started";
const std::string no_icon = "[WARNING] [Murmelo] No icon is shown in the game's nameplates: ";
const std::string no_icon_signature =
    no_icon + "a signature did not resolve. Run gamelib_check, see docs/testing.md.";
const std::string no_icon_dispatch = no_icon + "the game's event dispatch could not be reached.";
// The label is the same text the script gives to "game break" or "game differ", so each case can
// check that the warning names the very thing that was changed.
std::string no_icon_label(const std::string& label) {
    return no_icon + label +
           " is not where the game's code says. Run gamelib_check, see docs/testing.md.";
}

class GameHost : public ::testing::Test {
protected:
    void SetUp() override { folder = make_temp_folder("murmelo-game-host"); }
    void TearDown() override {
        // With an error code remove_all doesn't throw, so a file still held open can't turn a
        // finished test into a failure.
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    // A player's data folder with its settings and script.
    std::string player(const std::string& name, const std::string& settings,
                       const std::string& script) {
        // The script, the printed output and the panel and nameplate logs sit beside this folder
        // as DATA.script, DATA.out and so on. Removing DATA alone leaves them behind; a second
        // player of the same name overwrites the script.
        std::string data = folder + "/" + name;
        std::filesystem::create_directories(data + "/addons/Murmelo");
        std::ofstream(data + "/addons/Murmelo/settings.json") << settings;
        std::ofstream(data + ".script") << script;
        return data;
    }
    // Runs the host on the player's folder; its exit status. The log is in
    // DATA/host.log, everything it printed in DATA.out.
    int run_host(const std::string& data, const std::string& arguments,
                 const std::string& environment = "") {
        // The default is quoted here because it is one path, while a value from the environment
        // goes in unquoted so that it may be a command with arguments, such as Wine and a program.
        // Both settings are read once, at the first run.
        static const std::string host = setting("MURMELO_TEST_HOST", "'" MURMELO_HOST_PROGRAM "'");
        static const std::string module = setting("MURMELO_TEST_MODULE", MURMELO_MODULE_PATH);
        // The environment is put in front as NAME=value, so it holds for this one command. That
        // lets two hosts run from two threads without changing the test's own environment. Paths
        // are in single quotes for the shell, which opens the output file itself and so gets the
        // path unconverted.
        std::string command = environment + " " + host + " --quiet " +
                              (MURMELO_CHECK_FREED ? "" : "--allow-resident ") + "--data '" +
                              host_path(data) + "' --script '" + host_path(data + ".script") +
                              "' " + arguments + " '" + host_path(module) + "' >'" + data +
                              ".out' 2>&1";
        int status = std::system(command.c_str());
        // A shell ended by a signal gives -1, which differs from each status the tests expect.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // An assignment to put in front of the host's command, as run_host's environment argument.
    static std::string relay_at(uint16_t port) {
        return "MURMELO_RELAY=ws://127.0.0.1:" + std::to_string(port);
    }
    // Matches any part of the log, so a line may be given without its level and prefix. A log that
    // was never written gives false.
    static bool logged(const std::string& data, const std::string& line) {
        return read_text(data + "/host.log").find(line) != std::string::npos;
    }

    // Runs the host in each game; it logs the case's line.
    void expect_cases(const std::vector<GameCase>& cases) {
        // The checks are EXPECT, so one failing case doesn't hide the ones after it. Each case
        // starts in a fresh folder of the same name; without the removal at the end a line logged
        // in one case could satisfy the next.
        for (const GameCase& c : cases) {
            std::string data = player("case", "{}", c.script + "\n");
            EXPECT_EQ(run_host(data, "--frames 3 --fps 0"), 0)
                << c.script << read_text(data + ".out");
            EXPECT_TRUE(logged(data, c.line)) << c.script << "\n" << read_text(data + "/host.log");
            std::filesystem::remove_all(data);
        }
    }

    std::string folder;
};

TEST_F(GameHost, TheModuleStartsInTheGameAndEachJoinCarriesItsAgentAndAccount) {
    ScriptedPeer relay;
    // The character changes at 1.5 s of a 3 s run, while the account is set once at the start.
    // Each join therefore has to carry the same account, with the agent moving from 31337 to
    // 31338.
    std::string data = player("a", R"({"server": 1})",
                              "0 agent 31337\n0 account " + account_bytes +
                                  "\n1.5 agent 31338\n1.5 name Another Character\n");
    ASSERT_EQ(run_host(data, "--seconds 3", relay_at(relay.port())), 0) << read_text(data + ".out");
    for (const char* line : {"[INFO] [Murmelo] player positions: searching the game",
                             "[INFO] [Murmelo] player positions: starting",
                             "[INFO] [Murmelo] player positions: started",
                             "[INFO] [Murmelo] player positions: first run done",
                             "[INFO] [Murmelo] masters: first run done"})
        EXPECT_TRUE(logged(data, line)) << line;

    std::vector<json> joins;
    // The host has exited by now, so this drains what came in during the run and stops at the
    // first wait of 100 ms that brings nothing. Binary messages are passed over; each text message
    // has to be a join.
    while (std::optional<PeerMessage> message = relay.next(std::chrono::milliseconds(100)))
        if (message->text) joins.push_back(json::parse(message->data, nullptr, false));
    // Has to be an ASSERT: front() and back() below need a filled list. More than two joins are
    // accepted, since only the first and the last are compared with a character.
    ASSERT_GE(joins.size(), 2u) << "a join, and one after the character change";
    for (const json& join : joins) {
        EXPECT_EQ(join.value("t", ""), "join");
        EXPECT_EQ(join.value("account", ""), account_id) << join.dump();
    }
    // The default of 0 is neither agent, so a join without the field fails here.
    EXPECT_EQ(joins.front().value("agent", 0u), 31337u);
    EXPECT_EQ(joins.back().value("agent", 0u), 31338u);
    EXPECT_EQ(joins.back().value("name", ""), "Another Character");
}

TEST_F(GameHost, AVolumeSavedForAnAccountFollowsItsPlayerAcrossACharacterChange) {
    ReferenceRelay relay;
    // A's settings hold 0.5 under B's account id, not under a name or an agent, so the volume can
    // reach B's row only through the account that B's join carries.
    std::string a = player("a",
                           R"({"server": 1, "players": {")" + account_id +
                               R"(": {"muted": false, "volume": 0.5}}})",
                           "0 name Alda Listener\n0 agent 100\n");
    // B changes name and agent halfway through the 6 s, but not its account. A's panel log,
    // written every 0.5 s, thus covers both characters.
    std::string b = player("b", R"({"server": 1})",
                           "0 name Brannoc Speaker\n0 agent 200\n0 account " + account_bytes +
                               "\n3 name Cathal Other\n3 agent 201\n");
    const std::string environment = relay_at(relay.port);
    // Written by the thread and read only after join(), so it needs no lock.
    int b_status = -1;
    std::thread b_runs([&] { b_status = run_host(b, "--seconds 6", environment); });
    int a_status =
        run_host(a, "--seconds 6 --panel-log '" + host_path(a + ".panel") + "' --panel-every 0.5",
                 environment);
    // The join comes before the first ASSERT because a failing ASSERT returns from the test, and
    // destroying a thread that is still joinable ends the whole program.
    b_runs.join();
    ASSERT_EQ(a_status, 0) << read_text(a + ".out");
    ASSERT_EQ(b_status, 0) << read_text(b + ".out");
    // B's row in A's players list, at the volume saved for B's account, under
    // either character's name.
    const std::string panel = read_text(a + ".panel");
    EXPECT_NE(panel.find("{ 50% } [ Mute ] Brannoc Speaker"), std::string::npos) << panel;
    EXPECT_NE(panel.find("{ 50% } [ Mute ] Cathal Other"), std::string::npos) << panel;
    // The full volume may not show up in any of the logged panels, so a row that starts at 100%
    // after the change and is corrected later fails too.
    EXPECT_EQ(panel.find("{ 100% } [ Mute ] Cathal Other"), std::string::npos) << panel;
}

TEST_F(GameHost, UnloadingFromAFrozenGameReturnsAndFreesTheModule) {
    // The freeze of 60 s begins at 0.3 s and far outlasts the cycle, so the unload can't count on
    // the game's thread waking up to help. The second cycle shows that the module can be loaded
    // again afterwards.
    std::string data = player("a", "{}", "0.3 freeze 60\n");
    ASSERT_EQ(run_host(data, "--seconds 0.6 --until-frozen --cycles 2"), 0)
        << read_text(data + ".out");
    EXPECT_TRUE(logged(data, "game: the main thread freezes for 60 s"));
    EXPECT_TRUE(logged(data, "[INFO] [host] cycle 2"));
    // Without this check run_host passes --allow-resident, and the module may then stay in the
    // process, so the line can't be asked for.
    if (MURMELO_CHECK_FREED) {
        EXPECT_TRUE(logged(data, "[INFO] [host] the module was freed"));
    }
}

TEST_F(GameHost, MessageSevenBeforeUnloadTakesTheHandlersOut) {
    // The dispatch ends at 0.3 s and the host unloads at 0.6 s, so the unload meets a game that
    // has already ended its dispatch. The "started" line below shows that player positions were
    // running in this session.
    std::string data = player("a", "{}", "0.3 end-dispatch\n");
    ASSERT_EQ(run_host(data, "--seconds 0.6"), 0) << read_text(data + ".out");
    EXPECT_TRUE(logged(data, "game: the dispatch ended (message 7)"));
    EXPECT_TRUE(logged(data, "player positions: started"));
}

TEST_F(GameHost, EachFailurePathOfTheGameIntegrationFromTheCommandLine) {
    // The cases that stop the integration expect a warning and still an exit status of 0: the
    // module has to go on without positions. The two hint cases are the opposite, a changed hint
    // that must not keep positions from starting.
    expect_cases({
        {"0 game off", no_agent_views},
        {"0 game no-agent-views", no_agent_views},
        {"0 game world-outside-code", no_dispatch},
        {"0 game bad-pointer context", no_dispatch},
        {"0 game bad-pointer world-table", no_dispatch},
        {"0 game hint none", started},
        {"0 game hint other", started},
    });
}

// What the executable holds, and the thread blocks' own links.
TEST_F(GameHost, EachSignatureOrThreadLinkLeftOutOfTheGameFromTheCommandLine) {
    // A pair of cases shows each fallback: with only agent_views_sig broken the alternative still
    // starts the positions, and with both broken nothing is found. "no-tls" is listed twice
    // because positions and icons each log a warning of their own for it.
    expect_cases({
        {"0 game break agent_views_sig\n0 game break agent_views_alt_sig", no_agent_views},
        {"0 game break agent_views_sig", started},
        {"0 game no-tls", no_dispatch},
        {"0 game break tls_context_offset_sig", no_dispatch},
        {"0 game break add_handler_sig", no_dispatch},
        {"0 game break remove_handler_sig", no_dispatch},
        {"0 game bad-pointer tls-block", no_dispatch},
        {"0 game break main_thread_id_sig", started},
        {"0 game break create_frame_sig", no_icon_signature},
        {"0 game break code_table_sig", icons_started},
        {"0 game break NAMEPLATE_NAME_TEXT_CODE", no_icon_label("NAMEPLATE_NAME_TEXT_CODE")},
        {"0 game break NameplateFloater::frame_id, NAMEPLATE_NAME_CONTROL_CODE",
         no_icon_label("NameplateFloater::frame_id, NAMEPLATE_NAME_CONTROL_CODE")},
        {"0 game differ NameplateFloater::agent", no_icon_label("NameplateFloater::agent")},
        {"0 game no-tls", no_icon_dispatch},
    });
    // An unknown name makes the host exit with 1. A misspelled signature in the cases above
    // therefore fails its case, and doesn't run an unchanged game by mistake.
    std::string data = player("case", "{}", "0 game break no_such_sig\n");
    EXPECT_EQ(run_host(data, "--frames 3"), 1);
    EXPECT_TRUE(logged(data, "game: the game has no signature named no_such_sig"))
        << read_text(data + "/host.log");
}

// The icon lines of one agent in the nameplate log, reading by reading.
struct IconLine {
    // Colour and hash stay empty when the log line doesn't have them.
    std::string frame, shown, colour, hash;
    float x = 0, y = 0, width = 0, height = 0;
};
// Gives one entry for each reading in the log, in order. An entry is empty when the agent has no
// icon line in that reading, which is different from a line that says the icon is hidden.
std::vector<std::optional<IconLine>> icon_readings(const std::string& log, uint32_t agent) {
    std::vector<std::optional<IconLine>> readings;
    std::istringstream lines(log);
    // The space at the end keeps agent 424 from matching the lines of agent 4242.
    const std::string prefix = "icon " + std::to_string(agent) + " ";
    for (std::string line; std::getline(lines, line);) {
        // A line beginning with "--- " opens a reading. Icon lines before the first one are
        // ignored, as there is no entry to put them in.
        if (line.rfind("--- ", 0) == 0) {
            readings.emplace_back();
        } else if (line.rfind(prefix, 0) == 0 && !readings.empty()) {
            std::istringstream words(line.substr(prefix.size()));
            IconLine icon;
            std::string word;
            // The extraction into word swallows the label that stands between the shown state and
            // the four numbers; without it reading x would fail and leave the stream unusable for
            // the rest.
            words >> icon.frame >> icon.shown >> word >> icon.x >> icon.y >> icon.width >>
                icon.height;
            // The rest is pairs of a name and a value. A word that is neither "colour" nor "hash"
            // is skipped, so further fields in the log don't disturb this.
            while (words >> word)
                if (word == "colour")
                    words >> icon.colour;
                else if (word == "hash")
                    words >> icon.hash;
            readings.back() = icon;
        }
    }
    return readings;
}

// The reading at host time seconds (the log is read every 0.1 s).
std::optional<IconLine> at(const std::vector<std::optional<IconLine>>& readings, double seconds) {
    // The time becomes an index: 0.4 gives 4, the fifth reading. A time past the last reading
    // gives nothing, the same as a reading without the icon.
    size_t i = static_cast<size_t>(seconds * 10);
    return i < readings.size() ? readings[i] : std::nullopt;
}

TEST_F(GameHost, TheIconOnTheOwnNameplateFollowsTheStateAndTheGamesNameplates) {
    // The script changes something every half second, and the checks below look 0.1 s before the
    // next change, so each change has about 0.4 s to show. For example, the mute at 0.5 is checked
    // at 0.9, before the deafen at 1.0.
    std::string data = player("a", "{}",
                              "0 nameplate 4242 700 200 Tarnwick Tester\n"
                              "0 nameplate 5151 900 400 Brannoc Speaker\n"
                              "0.5 tap KB_MURMELO_MUTE\n"
                              "1.0 tap KB_MURMELO_DEAFEN\n"
                              "1.5 name-text-move 4242 30 0\n"
                              "2.0 name-hidden 4242 on\n"
                              "2.5 name-hidden 4242 off\n"
                              "3.0 rebuild-ui\n"
                              "3.5 nameplate-gone 4242\n");
    ASSERT_EQ(run_host(data, "--seconds 4 --fps 60 --step 0.0166667 --nameplate-log '" + data +
                                 ".nameplates'"),
              0)
        << read_text(data + ".out");
    const std::string log = read_text(data + ".nameplates");
    const auto own = icon_readings(log, 4242);
    EXPECT_EQ(log.find("icon 5151"), std::string::npos) << "nobody else is in the list";
    // The ASSERT leaves only this lambda, not the test, so later times are still checked. A null
    // colour means that the colour doesn't matter, as for a hidden icon.
    auto expect = [&](double seconds, const char* shown, const char* colour) {
        std::optional<IconLine> icon = at(own, seconds);
        ASSERT_TRUE(icon.has_value()) << seconds << "\n" << log;
        EXPECT_EQ(icon->shown, shown) << seconds;
        if (colour) {
            EXPECT_EQ(icon->colour, colour) << seconds;
        }
    };
    expect(0.4, "shown", "d2d2d2"); // silent
    expect(0.9, "shown", "eb645f"); // muted
    expect(1.4, "shown", "eb645f"); // deafened: the other red image
    // Muted and deafened have the same colour, so only the hash can tell that the image changed.
    EXPECT_NE(at(own, 0.9)->hash, at(own, 1.4)->hash);
    EXPECT_FLOAT_EQ(at(own, 1.9)->x, at(own, 1.4)->x + 30) << "the icon follows the name";
    // Hiding the name hides the icon but keeps its line in the log, whereas at 3.9 the nameplate
    // is gone and no line is left.
    expect(2.4, "hidden", nullptr);
    expect(2.9, "shown", "eb645f");
    expect(3.4, "shown", "eb645f");
    EXPECT_NE(at(own, 3.4)->frame, at(own, 2.9)->frame) << "a new map, a new frame";
    EXPECT_FALSE(at(own, 3.9).has_value());
    EXPECT_NE(log.find("nameplate 4242 \"Tarnwick Tester\" (name hidden)"), std::string::npos);
}

TEST_F(GameHost, WithTheIconSettingOffNoIconIsShown) {
    std::string data =
        player("a", R"({"nameplate_icons": false})", "0 nameplate 4242 700 200 Tarnwick Tester\n");
    ASSERT_EQ(run_host(data, "--seconds 0.5 --nameplate-log '" + data + ".nameplates'"), 0)
        << read_text(data + ".out");
    const std::string log = read_text(data + ".nameplates");
    // Shows that the nameplate was there and logged; otherwise an empty log would pass the check
    // after it.
    EXPECT_NE(log.find("nameplate 4242"), std::string::npos);
    EXPECT_EQ(log.find("icon 4242"), std::string::npos) << log;
}

// The players list offers the icon setting only when both the player
// positions and the nameplate icons started in the game; a click then turns
// it off and every icon goes, the one on B's nameplate and the user's own.
TEST_F(GameHost, TheIconSettingIsOfferedInTheGameAndTurningItOffTakesEveryIconDown) {
    ReferenceRelay relay;
    const std::string environment = relay_at(relay.port);
    // B runs for 4.5 s against A's 4 s. Its icon on A's screen depends on B being connected, and
    // A's last check is at 3.4 s.
    std::string b = player("b", R"({"server": 1})", "0 name Brannoc Speaker\n0 agent 200\n");
    std::string a = player("a", R"({"server": 1})",
                           "0 name Alda Listener\n0 agent 100\n"
                           "0 nameplate 100 700 200 Alda Listener\n"
                           "0 nameplate 200 700 400 Brannoc Speaker\n"
                           "2 click Show Microphone Icon\n"
                           "3 click Show Microphone Icon\n");
    int b_status = -1;
    std::thread b_runs([&] { b_status = run_host(b, "--seconds 4.5", environment); });
    const std::string panel_args = "--size 1000x1400 --panel-log '" + a + ".panel' ";
    int a_status = run_host(a,
                            "--seconds 4 --fps 60 --step 0.0166667 " + panel_args +
                                "--nameplate-log '" + a + ".nameplates'",
                            environment);
    b_runs.join();
    ASSERT_EQ(a_status, 0) << read_text(a + ".out");
    ASSERT_EQ(b_status, 0) << read_text(b + ".out");
    const std::string log = read_text(a + ".nameplates");
    const auto own = icon_readings(log, 100), other = icon_readings(log, 200);
    // A missing icon and a hidden one both count as not shown here, so the test accepts either way
    // of taking an icon down.
    auto shown = [&](const std::vector<std::optional<IconLine>>& readings, double seconds) {
        std::optional<IconLine> icon = at(readings, seconds);
        return icon && icon->shown == "shown";
    };
    // The clicks come at 2 s and 3 s. The checks lie just before the first, shortly after it, just
    // before the second and after it, so the icons have to go soon and also stay away until they
    // are switched on again.
    EXPECT_TRUE(shown(own, 1.9) && shown(other, 1.9)) << log;
    EXPECT_FALSE(shown(own, 2.3) || shown(other, 2.3)) << "off: every icon down\n" << log;
    EXPECT_FALSE(shown(own, 2.9) || shown(other, 2.9)) << log;
    EXPECT_TRUE(shown(own, 3.4) && shown(other, 3.4)) << "on again\n" << log;
    const std::string panel = read_text(a + ".panel");
    EXPECT_NE(panel.find("[ ] Show Microphone Icon"), std::string::npos) << panel;
    EXPECT_NE(panel.find("[x] Show Microphone Icon"), std::string::npos) << panel;
    EXPECT_TRUE(logged(a, "player: click 'Show Microphone Icon'"));
    // The host logs this when a click finds no such line, so its absence shows that the clicks met
    // the setting.
    EXPECT_FALSE(logged(a, "click: the options window shows no line"));

    // Without either start the box stays dimmed and unticked, and a click on
    // it changes nothing.
    struct Case {
        const char* game;
        std::string script, arguments;
    };
    // Each case takes away something the setting depends on: the game as a whole, the positions
    // alone, or the icons alone.
    const Case cases[] = {
        {"no game", "", "--no-game"},
        {"no player positions", "0 game no-agent-views\n", ""},
        {"no nameplate icons", "0 game break set_rect_sig\n", ""},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        // Under Wine the host is its own game and can't leave out a signature, so that case is
        // skipped and the other two still run.
        if (host_under_wine() && cases[i].script.find("game break") != std::string::npos) continue;
        std::string data =
            player("unavailable", "{}", cases[i].script + "1 click Show Microphone Icon\n");
        ASSERT_EQ(run_host(data, "--seconds 1.5 --size 1000x1400 --panel-log '" + data +
                                     ".panel' " + cases[i].arguments),
                  0)
            << cases[i].game << read_text(data + ".out");
        // The line has to be in the window even here. Without this check a missing line would also
        // explain why the click changed nothing.
        EXPECT_FALSE(logged(data, "click: the options window shows no line")) << cases[i].game;
        const std::string text = read_text(data + ".panel");
        EXPECT_NE(text.find("[ ] Show Microphone Icon"), std::string::npos) << cases[i].game;
        EXPECT_EQ(text.find("[x] Show Microphone Icon"), std::string::npos) << cases[i].game;
        // The settings begin as {}, so the key can appear only if something saved it, and a click
        // that took effect would be such a change.
        EXPECT_EQ(read_text(data + "/addons/Murmelo/settings.json").find("nameplate_icons"),
                  std::string::npos)
            << cases[i].game << ": the click changed the setting";
        std::filesystem::remove_all(data);
        // The panel log lies beside the data folder and the next case uses the same name, so it
        // has to go separately or an old log could be read.
        std::filesystem::remove(data + ".panel");
    }
}

TEST_F(GameHost, UnloadingWhileTheGameIsFrozenInsideTheHandlerKeepsTheModuleForIt) {
    // The first cycle ends once the game's thread sits frozen in the handler,
    // however late a loaded machine makes the handler's next call.
    std::string data =
        player("a", "{}", "0 nameplate 4242 700 200 Tarnwick Tester\n0.3 freeze-ui 0.8\n");
    // The module is meant to stay loaded here, so --allow-resident is given whatever
    // MURMELO_CHECK_FREED says.
    ASSERT_EQ(run_host(data, "--seconds 0.6 --until-frozen --cycles 2 --allow-resident"), 0)
        << read_text(data + ".out");
    EXPECT_TRUE(logged(data, "[WARNING] [Murmelo] Nameplate icons: the game's thread did not "
                             "answer in time, so the last icons shown stay on their nameplates."));
    EXPECT_TRUE(logged(data, "[INFO] [Murmelo] nameplate icons: the game's thread is still inside "
                             "the icons' handler, so the module stays in memory"));
    EXPECT_TRUE(logged(data, "[WARNING] [host] the module is still in the process after dlclose"));
    EXPECT_TRUE(logged(data, "[INFO] [host] cycle 2"));
    EXPECT_TRUE(logged(data, "game: stopped after")) << "the game woke up and ended";
}

// A PNG of the window, as RGBA rows from the top.
struct Picture {
    int width = 0, height = 0;
    std::vector<unsigned char> rgba;
    // Pixels within the rectangle that are within 12 of the colour in each channel.
    int near(const IconLine& r, unsigned colour) const {
        // The colour is 0xRRGGBB: 0xEB645F gives 235, 100 and 95.
        const int c[3] = {static_cast<int>(colour >> 16 & 0xFF),
                          static_cast<int>(colour >> 8 & 0xFF), static_cast<int>(colour & 0xFF)};
        int n = 0;
        // The edges are cut to whole pixels and the far one is left out: x 10.5 with width 20
        // covers columns 10 to 29.
        for (int y = static_cast<int>(r.y); y < static_cast<int>(r.y + r.height); ++y)
            for (int x = static_cast<int>(r.x); x < static_cast<int>(r.x + r.width); ++x) {
                // An icon may reach past the window's edge; those pixels are skipped, since
                // indexing them would read another row or memory outside the picture.
                if (x < 0 || y < 0 || x >= width || y >= height) continue;
                const unsigned char* p = &rgba[(static_cast<size_t>(y) * width + x) * 4];
                bool close = true;
                for (int k = 0; k < 3; ++k) close = close && std::abs(p[k] - c[k]) <= 12;
                n += close;
            }
        return n;
    }
    // Counts only pure white and ignores alpha, so dimmed text and its softened edges add nothing.
    int white() const {
        int n = 0;
        // Adding 3 on the left keeps an empty picture at a count of 0; size() - 3 would wrap round
        // to a huge number.
        for (size_t i = 0; i + 3 < rgba.size(); i += 4)
            n += rgba[i] == 255 && rgba[i + 1] == 255 && rgba[i + 2] == 255;
        return n;
    }
};
// A file that can't be read gives a picture without pixels, which the callers notice as a width or
// a count of 0.
Picture load_png(const std::string& path) {
    Picture picture;
    int channels = 0;
    if (unsigned char* pixels =
            stbi_load(path.c_str(), &picture.width, &picture.height, &channels, 4)) {
        picture.rgba.assign(pixels,
                            pixels + static_cast<size_t>(picture.width) * picture.height * 4);
        stbi_image_free(pixels);
    }
    return picture;
}

// In the window, with the sound server for the microphone while talking.
TEST_F(GameHost, TheWindowShowsTheIconInEachStatesColour) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
    // Without a sound server the talking screenshot is still taken but not judged, as the
    // microphone has no device to open.
    const bool sound = std::getenv("PULSE_SERVER") != nullptr;
    // The capture needs its device before the user's own icon turns green: the
    // talk key is held for a while, for runs under a sanitizer on a busy machine.
    auto screenshot = [&](const char* at, const char* name) {
        return std::string(at) + " screenshot " + folder + "/" + name + ".png\n";
    };
    const std::string script = "0 nameplate 4242 700 200 Tarnwick Tester\n" +
                               screenshot("0.5", "silent") + "0.6 press KB_MURMELO_TALK\n" +
                               screenshot("2.8", "talking") + "2.9 release KB_MURMELO_TALK\n" +
                               "3.0 tap KB_MURMELO_MUTE\n" + screenshot("3.4", "muted") +
                               "3.5 tap KB_MURMELO_DEAFEN\n" + screenshot("3.9", "deafened");
    std::string data = player("a", "{}", script);
    // The shell expansion adds detect_leaks=0 after any options already set, with a colon between:
    // "a=1" becomes "a=1:detect_leaks=0", and an unset variable gives just "detect_leaks=0".
    ASSERT_EQ(run_host(data, "--window --seconds 4.1 --nameplate-log '" + data + ".nameplates'",
                       "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"),
              0)
        << read_text(data + ".out");
    const auto own = icon_readings(read_text(data + ".nameplates"), 4242);
    // The empty list is tested first because back() may not be called on one. The last reading
    // also has to hold an icon, as its rectangle is used for each picture.
    ASSERT_FALSE(own.empty() || !own.back());
    const IconLine rect = *own.back(); // it does not move
    // The colours lie far enough apart for near()'s tolerance of 12. Grey and red are the closest:
    // in the red channel grey reaches up to 222 and red starts at 223, so no pixel counts for
    // both.
    const unsigned grey = 0xD2D2D2, green = 0x4DFF4D, red = 0xEB645F;
    struct Shot {
        const char* file;
        unsigned colour;
    };
    std::vector<Shot> shots = {{"silent", grey}, {"muted", red}, {"deafened", red}};
    if (sound) shots.push_back({"talking", green});
    for (const Shot& shot : shots) {
        Picture picture = load_png(folder + "/" + shot.file + ".png");
        ASSERT_GT(picture.width, 0) << shot.file;
        EXPECT_GT(picture.near(rect, shot.colour), 40) << shot.file;
        // Compares colours, not states, so the red shared by muted and deafened is checked once as
        // the wanted colour and never as a wrong one.
        for (unsigned other : {grey, green, red})
            if (other != shot.colour) {
                EXPECT_LT(picture.near(rect, other), 5) << shot.file;
            }
    }
}

// The players list offers the icon setting once the game's nameplates are found.
TEST_F(GameHost, ThePlayersListsIconSwitchIsNotDimmedInTheGame) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
    // Index 0 is the run without the game, 1 the run with it. The two differ only in --no-game and
    // the folder's name, so white that both windows show cancels out in the difference, and what
    // remains comes from the setting's line.
    int white[2] = {};
    for (int game = 0; game < 2; ++game) {
        std::string data =
            player(game ? "game" : "no-game", R"({"closed_sections": ["audio"]})", "");
        const std::string png = data + ".png";
        ASSERT_EQ(run_host(data,
                           std::string("--window --size 800x900 --screenshot '") + png +
                               "' --screenshot-frame 20" + (game ? "" : " --no-game"),
                           "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"),
                  0)
            << read_text(data + ".out");
        white[game] = load_png(png).white();
    }
    // "Show Microphone Icon" in the full text colour, and its ticked box.
    EXPECT_GT(white[1] - white[0], 60);
}

} // namespace
