// The player positions against the game stand-in: the start and its warnings,
// the handlers in the game's dispatch and their removal by stop or by message
// 7, and the own agent id and account identifier.
#include "game_fixture.h"

#include <algorithm>
#include <future>
#include <thread>

namespace {

using standin::GameOptions;

// The texts include the "W: " prefix because the tests compare whole log lines, prefix and order
// included.
const std::string agent_views_warning =
    "W: The game's agent views could not be found, so nothing knows where a player's head is.";
const std::string dispatch_warning =
    "W: The game's event dispatch could not be reached, so nothing knows where a player's head is.";

class Players : public GameTest {
protected:
    void start_positions() { start_player_positions(TestLog::info, TestLog::warning); }

    // Every handler added was removed with the same message id and function.
    static void expect_removed_as_added() {
        std::vector<standin::HandlerChange> changes = standin::game_handler_changes();
        std::vector<std::pair<uint32_t, const void*>> added, removed;
        // Adds and removals are split into two lists and sorted, so handlers may be removed in a
        // different order than they were added. Duplicates stay in the lists, so a handler added
        // twice must also be removed twice. With no changes at all the lists are equal too, and
        // the check passes.
        for (const auto& change : changes) {
            (change.added ? added : removed).emplace_back(change.message, change.handler);
            if (!change.added) {
                EXPECT_TRUE(change.found) << "removed a handler never added";
            }
        }
        std::sort(added.begin(), added.end());
        std::sort(removed.begin(), removed.end());
        EXPECT_EQ(added, removed);
        EXPECT_EQ(standin::game_handler_count(game_message_frame), 0u);
        EXPECT_EQ(standin::game_handler_count(game_message_end), 0u);
    }
};

TEST_F(Players, StartRegistersTheHandlersAndStopRemovesThemWithTheSameIds) {
    start_game();
    start_positions();
    EXPECT_TRUE(positions_started());
    EXPECT_EQ(standin::game_handler_count(game_message_frame), 2u);
    EXPECT_EQ(standin::game_handler_count(game_message_end), 1u);
    // The handlers log their first runs from the game's thread, so some frames have to pass before
    // the log is complete.
    wait_frames(3);
    // What the start logs before it registers the handlers, then once each
    // its last line and the handlers' first runs on the game's thread, which
    // can come before that line.
    const std::vector<std::string> log = TestLog::taken();
    // Seven lines are the two in fixed order plus the five looked for in the loop. Together with a
    // count of one for each, the size leaves no room for a further line.
    ASSERT_EQ(log.size(), 7u);
    EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + 2),
              (std::vector<std::string>{"I: player positions: searching the game",
                                        "I: player positions: starting"}));
    for (const char* line : {"I: player positions: started", "I: player positions: first run",
                             "I: player positions: first run done", "I: masters: first run",
                             "I: masters: first run done"})
        EXPECT_EQ(TestLog::count(line), 1u) << line;

    stop_player_positions();
    EXPECT_FALSE(positions_started());
    // Three adds, two for the frame message and one for the end message, and three removals.
    EXPECT_EQ(standin::game_handler_changes().size(), 6u);
    expect_removed_as_added();
}

TEST_F(Players, EitherAgentViewSignatureIsEnoughAndANullGetterIsNotRetried) {
    // getter_calls separates two failures that log the same warning: 0 means no getter was found,
    // 1 that one was found and returned null.
    struct Case {
        std::vector<std::string> broken;
        bool agent_views;
        bool starts;
        uint64_t getter_calls;
    };
    const Case cases[] = {
        {{"agent_views_sig"}, true, true, 1},
        {{"agent_views_alt_sig"}, true, true, 1},
        {{"agent_views_sig", "agent_views_alt_sig"}, true, false, 0},
        {{}, false, false, 1}, // the first getter said null: the second is not asked
    };
    for (const Case& c : cases) {
        GameOptions o = options();
        o.broken_signatures = c.broken;
        o.agent_views = c.agent_views;
        // Each case relies on the restart for an empty log and a call count of zero. Otherwise the
        // lines of the first two cases, which start, would show up in the exact comparison of the
        // third.
        restart_game(o);
        start_positions();
        EXPECT_EQ(positions_started(), c.starts) << c.broken.size() << c.agent_views;
        EXPECT_EQ(standin::game_agent_view_calls(), c.getter_calls);
        if (!c.starts) {
            EXPECT_EQ(TestLog::taken(),
                      (std::vector<std::string>{"I: player positions: searching the game",
                                                agent_views_warning}));
            EXPECT_TRUE(standin::game_handler_changes().empty());
        }
    }
}

TEST_F(Players, WithoutTheDispatchNothingStaysRegistered) {
    struct Case {
        const char* what;
        bool tls_directory;
        std::vector<std::string> broken;
    };
    const Case cases[] = {
        {"no TLS directory", false, {}},
        {"no add function", true, {"add_handler_sig"}},
        {"no remove function", true, {"remove_handler_sig"}},
    };
    for (const Case& c : cases) {
        GameOptions o = options();
        o.tls_directory = c.tls_directory;
        o.broken_signatures = c.broken;
        restart_game(o);
        start_positions();
        EXPECT_FALSE(positions_started()) << c.what;
        // Here the start gets one step further than without agent views: "starting" is logged
        // before the dispatch turns out to be out of reach.
        EXPECT_EQ(TestLog::taken(),
                  (std::vector<std::string>{"I: player positions: searching the game",
                                            "I: player positions: starting", dispatch_warning}))
            << c.what;
        expect_removed_as_added();
        stop_player_positions(); // removes nothing
        // The check above also accepts a handler that was added and taken out again. An empty list
        // asks for more: that none was added in the first place.
        EXPECT_TRUE(standin::game_handler_changes().empty()) << c.what;
    }
}

TEST_F(Players, MessageSevenBeforeStopRemovesTheHandlersOnce) {
    start_game();
    start_positions();
    ASSERT_TRUE(positions_started());
    standin::game_end_dispatch();
    // The end of the dispatch is polled rather than assumed to have happened when the request
    // returns. The loop gives up after 1000 waits of 2 ms, at least two seconds, and the assertion
    // after it reports that.
    for (int i = 0; i < 1000 && !standin::game_dispatch_ended(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(standin::game_dispatch_ended());
    // This is asked before stop is called, so message 7 alone must have ended the positions.
    EXPECT_FALSE(positions_started());
    expect_removed_as_added();
    const size_t changes = standin::game_handler_changes().size();
    stop_player_positions();
    EXPECT_EQ(standin::game_handler_changes().size(), changes) << "stop removes nothing again";
}

// At message 7 the end handler takes the handlers out through the game's
// remove, which the game may take its time over. A stop that comes meanwhile
// must not return while the game's thread is still in the module's code (an
// unload would free that code under it); when the thread has not come out
// after a quarter second, the module stays in memory for it.
TEST_F(Players, StopWaitsForTheEndHandlerInsideTheGamesRemoveOrKeepsTheModule) {
    const std::string kept = "I: player positions: the game's thread is still inside a handler "
                             "of the player positions, so the module stays in memory";
    for (SlowRemove c : slow_removes) {
        restart_game(slow_remove_options(c.seconds));
        start_positions();
        ASSERT_TRUE(positions_started());
        EXPECT_EQ(stop_inside_slow_remove([] { stop_player_positions(); }), !c.comes_out)
            << c.seconds << " s: still inside when stop returned";
        EXPECT_EQ(TestLog::count(kept), c.comes_out ? 0u : 1u) << c.seconds << " s";
        expect_removed_as_added();
    }
}

TEST_F(Players, StopOnAFrozenGameReturnsAndNoHandlerRunsAfterIt) {
    start_game();
    start_positions();
    wait_frames(2);
    standin::game_freeze(60);
    ASSERT_TRUE(standin::game_wait_frozen(std::chrono::seconds(10)));
    auto stopped = std::async(std::launch::async, [] { stop_player_positions(); });
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    expect_removed_as_added();
    const uint64_t frames = standin::game_frames();
    standin::game_freeze(0);
    ASSERT_TRUE(standin::game_wait_frames(frames + 3, std::chrono::seconds(10)));
    EXPECT_EQ(TestLog::count("I: player positions: first run"), 1u);
}

TEST_F(Players, OwnAgentAndAccountFollowTheGame) {
    start_game(); // not started: both work whenever the context can be found
    const std::optional<AccountIdentifier> first = game_account_id();
    EXPECT_EQ(own_agent_id(), standin::game_default_agent);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, standin::game_default_account);

    standin::game_set_agent(77); // another character
    EXPECT_EQ(own_agent_id(), 77u);
    standin::game_log_out();
    EXPECT_EQ(own_agent_id(), 0u);
    EXPECT_FALSE(game_account_id().has_value());
    standin::game_set_account(standin::game_default_account);
    EXPECT_EQ(game_account_id(), first);
    const standin::GameAccountBytes other = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    standin::game_set_account(other);
    EXPECT_EQ(game_account_id(), std::optional<AccountIdentifier>(other));
}

TEST_F(Players, WithoutAGameContextNoAgentAndNoAccount) {
    GameOptions o = options();
    o.world_entry_outside_code = true;
    start_game(o);
    EXPECT_EQ(own_agent_id(), 0u);
    EXPECT_FALSE(game_account_id().has_value());
}

} // namespace
