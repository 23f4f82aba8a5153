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

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using nlohmann::json;

// printf 'hollow-lantern:' followed by the bytes 0 to 15, through sha256sum.
const std::string account_bytes = "000102030405060708090a0b0c0d0e0f";
const std::string account_id = "1ea7bb9f9a32a0409ff08b24c955debf";

std::string setting(const char* name, const std::string& otherwise) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : otherwise;
}

// A path of this system as the host program reads it.
std::string host_path(const std::string& path) {
    static const bool wine = setting("MURMELO_TEST_HOST_PATHS", "") == "wine";
    if (!wine) return path;
    std::string windows = "Z:" + path;
    std::replace(windows.begin(), windows.end(), '/', '\\');
    return windows;
}

std::string read_text(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// A game made by a script's "game" lines, and the line the module logs in it.
struct GameCase {
    std::string script;
    std::string line;
};
const std::string no_agent_views =
    "[WARNING] [Murmelo] The game's agent views could not be found, so nothing knows where "
    "a player's head is.";
const std::string no_dispatch = "[WARNING] [Murmelo] The game's event dispatch could not be "
                                "reached, so nothing knows where a player's head is.";
const std::string started = "[INFO] [Murmelo] player positions: started";

class GameHost : public ::testing::Test {
protected:
    void SetUp() override { folder = make_temp_folder("murmelo-game-host"); }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    // A player's data folder with its settings and script.
    std::string player(const std::string& name, const std::string& settings,
                       const std::string& script) {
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
        static const std::string host = setting("MURMELO_TEST_HOST", "'" MURMELO_HOST_PROGRAM "'");
        static const std::string module = setting("MURMELO_TEST_MODULE", MURMELO_MODULE_PATH);
        std::string command = environment + " " + host + " --quiet " +
                              (MURMELO_CHECK_FREED ? "" : "--allow-resident ") + "--data '" +
                              host_path(data) + "' --script '" + host_path(data + ".script") +
                              "' " + arguments + " '" + host_path(module) + "' >'" + data +
                              ".out' 2>&1";
        int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    static std::string relay_at(uint16_t port) {
        return "MURMELO_RELAY=ws://127.0.0.1:" + std::to_string(port);
    }
    static bool logged(const std::string& data, const std::string& line) {
        return read_text(data + "/host.log").find(line) != std::string::npos;
    }

    // Runs the host in each game; it logs the case's line.
    void expect_cases(const std::vector<GameCase>& cases) {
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
    while (std::optional<PeerMessage> message = relay.next(std::chrono::milliseconds(100)))
        if (message->text) joins.push_back(json::parse(message->data, nullptr, false));
    ASSERT_GE(joins.size(), 2u) << "a join, and one after the character change";
    for (const json& join : joins) {
        EXPECT_EQ(join.value("t", ""), "join");
        EXPECT_EQ(join.value("account", ""), account_id) << join.dump();
    }
    EXPECT_EQ(joins.front().value("agent", 0u), 31337u);
    EXPECT_EQ(joins.back().value("agent", 0u), 31338u);
    EXPECT_EQ(joins.back().value("name", ""), "Another Character");
}

TEST_F(GameHost, AVolumeSavedForAnAccountFollowsItsPlayerAcrossACharacterChange) {
    ReferenceRelay relay;
    std::string a = player("a",
                           R"({"server": 1, "players": {")" + account_id +
                               R"(": {"muted": false, "volume": 0.5}}})",
                           "0 name Alda Listener\n0 agent 100\n");
    std::string b = player("b", R"({"server": 1})",
                           "0 name Brannoc Speaker\n0 agent 200\n0 account " + account_bytes +
                               "\n3 name Cathal Other\n3 agent 201\n");
    const std::string environment = relay_at(relay.port);
    int b_status = -1;
    std::thread b_runs([&] { b_status = run_host(b, "--seconds 6", environment); });
    int a_status =
        run_host(a, "--seconds 6 --panel-log '" + host_path(a + ".panel") + "' --panel-every 0.5",
                 environment);
    b_runs.join();
    ASSERT_EQ(a_status, 0) << read_text(a + ".out");
    ASSERT_EQ(b_status, 0) << read_text(b + ".out");
    // B's row in A's players list, at the volume saved for B's account, under
    // either character's name.
    const std::string panel = read_text(a + ".panel");
    EXPECT_NE(panel.find("{ 50% } [ Mute ] Brannoc Speaker"), std::string::npos) << panel;
    EXPECT_NE(panel.find("{ 50% } [ Mute ] Cathal Other"), std::string::npos) << panel;
    EXPECT_EQ(panel.find("{ 100% } [ Mute ] Cathal Other"), std::string::npos) << panel;
}

TEST_F(GameHost, UnloadingFromAFrozenGameReturnsAndFreesTheModule) {
    std::string data = player("a", "{}", "0.3 freeze 60\n");
    ASSERT_EQ(run_host(data, "--seconds 0.6 --cycles 2"), 0) << read_text(data + ".out");
    EXPECT_TRUE(logged(data, "game: the main thread freezes for 60 s"));
    EXPECT_TRUE(logged(data, "[INFO] [host] cycle 2"));
    if (MURMELO_CHECK_FREED) {
        EXPECT_TRUE(logged(data, "[INFO] [host] the module was freed"));
    }
}

TEST_F(GameHost, MessageSevenBeforeUnloadTakesTheHandlersOut) {
    std::string data = player("a", "{}", "0.3 end-dispatch\n");
    ASSERT_EQ(run_host(data, "--seconds 0.6"), 0) << read_text(data + ".out");
    EXPECT_TRUE(logged(data, "game: the dispatch ended (message 7)"));
    EXPECT_TRUE(logged(data, "player positions: started"));
}

TEST_F(GameHost, EachFailurePathOfTheGameIntegrationFromTheCommandLine) {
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
    expect_cases({
        {"0 game break agent_views_sig\n0 game break agent_views_alt_sig", no_agent_views},
        {"0 game break agent_views_sig", started},
        {"0 game no-tls", no_dispatch},
        {"0 game break tls_context_offset_sig", no_dispatch},
        {"0 game break add_handler_sig", no_dispatch},
        {"0 game break remove_handler_sig", no_dispatch},
        {"0 game bad-pointer tls-block", no_dispatch},
        {"0 game break main_thread_id_sig", started},
    });
    std::string data = player("case", "{}", "0 game break no_such_sig\n");
    EXPECT_EQ(run_host(data, "--frames 3"), 1);
    EXPECT_TRUE(logged(data, "game: the game has no signature named no_such_sig"))
        << read_text(data + "/host.log");
}

} // namespace
