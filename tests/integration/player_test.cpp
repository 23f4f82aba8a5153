// The scripted player writes the link blocks as the module reads them: the
// module's own layout and readers are the judges here.
#include "host/host.h"
#include "host/player.h"
#include "shell/link.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

using namespace standin;

namespace {

// Runs the scripted player on times picked by the test, so no test waits for a clock. player_from
// turns script text into a Player; each player_advance then applies the events due up to the given
// time, writes both link blocks and returns the key events that fell due. Blocks holds the memory
// for them, written as raw bytes and read back through the module's structs. Within a test the
// times only go forward, since the player carries its state from call to call. The last tests look
// at the script parser alone.
struct Blocks {
    Blocks() {
        std::memset(&mumble, 0, sizeof mumble);
        std::memset(&host, 0, sizeof host);
    }
    uint8_t* mumble_bytes() { return reinterpret_cast<uint8_t*>(&mumble); }
    uint8_t* host_bytes() { return reinterpret_cast<uint8_t*>(&host); }
    MumbleLink mumble;
    // HostLink describes only the start of the host's block. The rest fills it up to
    // nexus_link_bytes, so that the player has the full block to write to.
    struct {
        HostLink link;
        uint8_t rest[nexus_link_bytes - sizeof(HostLink)];
    } host;
};

// A parse error is recorded with EXPECT, because gtest's ASSERT macros need a function that
// returns void. "test" is the file name that the parser puts in front of its messages.
Player player_from(const std::string& text) {
    Script script;
    std::string error;
    EXPECT_TRUE(parse_script(text, "test", script, &error)) << error;
    Player player;
    player_reset(player, script);
    return player;
}

} // namespace

TEST(Player, BlocksHaveTheSizesTheModuleReads) {
    // This block has to match to the byte, while the host's may be longer than the part the module
    // reads.
    EXPECT_EQ(sizeof(MumbleLink), mumble_link_bytes);
    EXPECT_GE(nexus_link_bytes, sizeof(HostLink));
}

TEST(Player, StartsInGameplayOnAMapWithANameAndARoom) {
    Blocks blocks;
    Player player = player_from("");
    // An empty script has no events, so everything checked below comes from the player's defaults.
    player_advance(player, 0.0, blocks.mumble_bytes(), blocks.host_bytes());
    EXPECT_NE(blocks.host.link.in_gameplay, 0);
    EXPECT_EQ(blocks.mumble.context.map_id, 15u);
    EXPECT_EQ(character_name(blocks.mumble.identity), "Tarnwick Tester");
    EXPECT_TRUE(room_key(blocks.mumble.context).has_value());
    EXPECT_FALSE(in_competitive_mode(blocks.mumble));
    EXPECT_FLOAT_EQ(blocks.mumble.camera_front[2], 1.0f);
}

TEST(Player, WalksLoadsChangesMapAndServer) {
    Blocks blocks;
    // +0 counts from the event before it, so the server changes at 4 s, together with the start of
    // the loading screen.
    Player player = player_from(R"(
        0   position 0 0 0
        1   walk 10 0 0 2      # 5 m/s along x
        1   face 0 0 -2
        4   loading 1.5 50
        +0  server 10.0.0.2:7000
    )");
    auto at = [&](double seconds) {
        player_advance(player, seconds, blocks.mumble_bytes(), blocks.host_bytes());
    };
    at(0.5);
    EXPECT_FLOAT_EQ(blocks.mumble.avatar_position[0], 0.0f);
    // The walk began at 1 s and takes 2 s for 10 m, so at 2 s it is half done: 5 m.
    at(2.0);
    EXPECT_FLOAT_EQ(blocks.mumble.avatar_position[0], 5.0f);
    EXPECT_FLOAT_EQ(blocks.mumble.avatar_front[0], 1.0f) << "the avatar faces where it walks";
    // The script's front 0 0 -2 has length 2, and divided by it gives -1.
    EXPECT_FLOAT_EQ(blocks.mumble.camera_front[2], -1.0f) << "the camera front is normalised";
    const std::optional<std::string> first_room = room_key(blocks.mumble.context);
    ASSERT_TRUE(first_room);
    at(3.5);
    // The walk ended at 3 s. Going on at 5 m/s would have put the avatar at 12.5 by now.
    EXPECT_FLOAT_EQ(blocks.mumble.avatar_position[0], 10.0f) << "the walk ends at its goal";

    // The loading screen runs from 4 s to 5.5 s. Meanwhile the map id is 0 and there is no room
    // key.
    at(4.0);
    EXPECT_EQ(blocks.host.link.in_gameplay, 0);
    EXPECT_EQ(blocks.mumble.context.map_id, 0u);
    EXPECT_FALSE(room_key(blocks.mumble.context));
    const uint32_t tick = blocks.mumble.tick;
    at(5.0);
    EXPECT_EQ(blocks.mumble.tick, tick) << "the game's tick stands still while loading";

    // The end time itself already counts as loaded, and the new map and server show from here on.
    at(5.5);
    EXPECT_NE(blocks.host.link.in_gameplay, 0);
    EXPECT_EQ(blocks.mumble.context.map_id, 50u);
    const std::optional<std::string> second_room = room_key(blocks.mumble.context);
    ASSERT_TRUE(second_room);
    EXPECT_NE(*second_room, *first_room);
    // The bytes follow a sockaddr_in: the family first, then the port in network order from byte
    // 2, then the address from byte 4. Port 7000 is 0x1B58, so byte 2 holds 0x1B, which is 27.
    EXPECT_EQ(blocks.mumble.context.server_address[0], 2); // AF_INET
    EXPECT_EQ(blocks.mumble.context.server_address[2], 7000 >> 8);
    EXPECT_EQ(blocks.mumble.context.server_address[4], 10);
    EXPECT_GT(blocks.mumble.tick, tick);
}

TEST(Player, CompetitiveModeNamesAndKeys) {
    Blocks blocks;
    Player player = player_from(R"(
        0    competitive on
        0    name Ærwyn Stormcaller
        0.5  tap KB_MURMELO_TALK 0.25
        1    identity not json
        2    gameplay off
        3    quit
    )");
    // The tap presses at 0.5 s and releases 0.25 s later, at 0.75 s, so at 0.6 s only the press
    // has come.
    auto keys = player_advance(player, 0.6, blocks.mumble_bytes(), blocks.host_bytes());
    EXPECT_TRUE(in_competitive_mode(blocks.mumble));
    EXPECT_EQ(character_name(blocks.mumble.identity), "Ærwyn Stormcaller");
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].identifier, "KB_MURMELO_TALK");
    EXPECT_FALSE(keys[0].is_release);

    // Only the release is returned: a key event is handed out once, by the call that reaches its
    // time. The identity is plain text from 1 s on, and a reader that finds no JSON gives an empty
    // name.
    keys = player_advance(player, 1.0, blocks.mumble_bytes(), blocks.host_bytes());
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_TRUE(keys[0].is_release);
    EXPECT_EQ(character_name(blocks.mumble.identity), "");

    player_advance(player, 2.0, blocks.mumble_bytes(), blocks.host_bytes());
    EXPECT_EQ(blocks.host.link.in_gameplay, 0);
    // The quit line is due at 3 s, so the flag must still be unset at 2 s.
    EXPECT_FALSE(player.quit);
    player_advance(player, 3.0, blocks.mumble_bytes(), blocks.host_bytes());
    EXPECT_TRUE(player.quit);
}

TEST(Player, ALongNameFillsTheIdentityWithoutItsEnd) {
    Blocks blocks;
    // The 300 letters alone exceed the 256 units of the identity, so the closing quote and brace
    // of the JSON do not fit. The reader has to stop at the end of the array, as there is no zero
    // to stop at.
    Player player = player_from("0 name " + std::string(300, 'x'));
    player_advance(player, 0.0, blocks.mumble_bytes(), blocks.host_bytes());
    EXPECT_NE(blocks.mumble.identity[255], 0) << "256 units, no terminating zero";
    EXPECT_EQ(character_name(blocks.mumble.identity), "") << "cut JSON is no JSON";
    EXPECT_EQ(blocks.mumble.description[0], 0) << "nothing spills past the identity";
}

TEST(Player, GameLinesAreChangesOfTheGameOrHowItIsMade) {
    Blocks blocks;
    Player player = player_from(R"(
        0    game no-tls
        0    agent 1234
        0.5  account 00112233445566778899AABBCCDDEEFF
        1    log-out
        1    freeze 2.5
        2    account none
        2    end-dispatch
        9    game break add_handler_sig
        9    game hint other
        9    game slow-remove 0.25
    )");
    using Kind = GameChange::Kind;
    player_advance(player, 0.6, blocks.mumble_bytes(), blocks.host_bytes());
    // Three lines are due at 0 s and 0.5 s, but "game no-tls" is a matter of setup and does not
    // appear among the changes.
    ASSERT_EQ(player.game_changes.size(), 2u);
    EXPECT_EQ(player.game_changes[0].kind, Kind::agent);
    EXPECT_EQ(player.game_changes[0].agent, 1234u);
    EXPECT_EQ(player.game_changes[1].kind, Kind::account);
    ASSERT_TRUE(player.game_changes[1].account);
    // 32 hexadecimal digits make 16 bytes, and the last pair, FF, is byte 15.
    EXPECT_EQ((*player.game_changes[1].account)[15], 0xFF);
    // The player appends to this list and leaves emptying it to the caller. Without this the next
    // check would find six changes instead of four.
    player.game_changes.clear();

    player_advance(player, 2.0, blocks.mumble_bytes(), blocks.host_bytes());
    // Lines with the same time keep the order of the script: log-out before freeze at 1 s, account
    // before end-dispatch at 2 s.
    ASSERT_EQ(player.game_changes.size(), 4u);
    EXPECT_EQ(player.game_changes[0].kind, Kind::log_out);
    EXPECT_EQ(player.game_changes[1].kind, Kind::freeze);
    EXPECT_DOUBLE_EQ(player.game_changes[1].seconds, 2.5);
    EXPECT_EQ(player.game_changes[2].kind, Kind::account);
    // "account none" is a change too, one that carries no account. That keeps it apart from having
    // no change at all.
    EXPECT_FALSE(player.game_changes[2].account);
    EXPECT_EQ(player.game_changes[3].kind, Kind::end_dispatch);

    // The "game" lines shape the game before it starts, whatever their time.
    GameSetup setup = game_setup(player.script);
    // The player has only been advanced to 2 s, yet the lines at 9 s below count as well, because
    // game_setup reads the whole script.
    EXPECT_TRUE(setup.no_tls);
    EXPECT_FALSE(setup.off);
    EXPECT_EQ(setup.hint, "other");
    EXPECT_EQ(setup.broken_signatures, std::vector<std::string>{"add_handler_sig"});
    EXPECT_DOUBLE_EQ(setup.slow_remove_seconds, 0.25);
}

TEST(Script, BadLinesAreRefusedWithTheirLineNumber) {
    const std::pair<const char*, const char*> cases[] = {
        {"0 position 1 2", "test:1: position takes X Y Z"},
        {"\n\nsoon map 3", "test:3: 'soon' is not a time in seconds"},
        {"-1 map 3", "test:1: '-1' is not a time in seconds"},
        {"1 map three", "test:1: map takes a map id"},
        {"1 walk 1 2 3 -1", "test:1: walk takes X Y Z SECONDS"},
        {"1 server 300.1.1.1:80", "test:1: server takes A.B.C.D:PORT"},
        {"1 server 1.1.1.1:70000", "test:1: server takes A.B.C.D:PORT"},
        {"1 gameplay maybe", "test:1: gameplay takes on or off"},
        {"1 jump", "test:1: unknown command 'jump'"},
        {"1 position nan 0 0", "test:1: position takes X Y Z"},
        {"# only a comment\n2", "test:2: a time without a command"},
        {"1 agent -3", "test:1: agent takes an agent id"},
        {"1 account 0011", "test:1: account takes 32 hexadecimal digits or none"},
        {"1 account 00112233445566778899aabbccddeefg",
         "test:1: account takes 32 hexadecimal digits or none"},
        {"1 freeze -1", "test:1: freeze takes SECONDS"},
        {"1 log-out now", "test:1: log-out takes nothing"},
        {"1 game fly", "test:1: game takes off, no-tls, world-outside-code, no-agent-views, hint "
                       "none|other, break SIGNATURE, differ SIGNATURE, bad-pointer LINK or "
                       "slow-remove SECONDS"},
        {"1 game slow-remove -1", "test:1: game takes off, no-tls, world-outside-code, "
                                  "no-agent-views, hint none|other, break SIGNATURE, differ "
                                  "SIGNATURE, bad-pointer LINK or slow-remove SECONDS"},
        {"1 game bad-pointer nowhere", "test:1: bad-pointer takes thread-block, tls-array, "
                                       "tls-block, context, world or world-table"},
    };
    for (const auto& [text, message] : cases) {
        // A fresh script and error for each case, so nothing left by one bad line can satisfy the
        // next.
        Script script;
        std::string error;
        EXPECT_FALSE(parse_script(text, "test", script, &error)) << text;
        EXPECT_EQ(error, message) << text;
    }
}

TEST(Script, RelativeTimesAndTheDefaultScript) {
    Script script;
    std::string error;
    ASSERT_TRUE(parse_script("1 map 2\n+0.5 map 3\n+1 quit", "test", script, &error)) << error;
    ASSERT_EQ(script.events.size(), 3u);
    // The + adds to the time of the event before: 1, then 1 + 0.5 = 1.5, then 1.5 + 1 = 2.5, which
    // is also the script's length.
    EXPECT_DOUBLE_EQ(script.events[1].time, 1.5);
    EXPECT_DOUBLE_EQ(script_length(script), 2.5);

    ASSERT_TRUE(
        load_script(MURMELO_SOURCE_DIR "/tools/host/scripts/default.script", script, &error))
        << error;
    bool walks = false, loads = false, changes_map = false;
    for (const ScriptEvent& event : script.events) {
        walks |= event.command == "walk";
        loads |= event.command == "loading";
        // One "loading" line also yields a "loading-end" event, and this one carries the new map
        // if the line named any. Without an argument the screen ends on the same map.
        changes_map |= event.command == "loading-end" && !event.arguments.empty();
    }
    EXPECT_TRUE(walks && loads && changes_map);
    EXPECT_LT(script_length(script), 5.0) << "the main job runs five seconds";
}
