// The game thread's handlers, the render thread's start, stop and per-frame
// calls, and the game's own changes, all at once: ThreadSanitizer's case.
#include "game_fixture.h"

#include "shell/tick.h"

#include <thread>

namespace {

class PlayersThreads : public GameTest {};

TEST_F(PlayersThreads, HandlersTicksStartStopAndGameChangesRunTogether) {
    standin::GameOptions o = options();
    o.frames_per_second = 2000;
    start_game(o);
    std::atomic<bool> done{false};
    // The game: another character, another account, logged out, a hitch.
    std::thread changes([&] {
        for (uint32_t n = 1; !done; ++n) {
            standin::game_set_agent(n % 7 == 0 ? 0 : n);
            standin::game_set_account(n % 5 == 0 ? std::nullopt
                                                 : std::optional(standin::game_default_account));
            if (n % 64 == 0) standin::game_freeze(0.002);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    // The render thread: start, frames, stop, and again, as loads do.
    for (int cycle = 0; cycle < 10; ++cycle) {
        start_player_positions(TestLog::info, TestLog::warning);
        EXPECT_TRUE(positions_started());
        const uint64_t until = standin::game_frames() + 4;
        while (standin::game_frames() < until) {
            own_agent_id();
            const std::string id = announced_account_id();
            EXPECT_TRUE(id.empty() || id.size() == 32) << id;
        }
        stop_player_positions();
        EXPECT_FALSE(positions_started());
    }
    done = true;
    changes.join();
    EXPECT_EQ(standin::game_handler_count(game_message_frame), 0u);
    EXPECT_EQ(standin::game_handler_count(game_message_end), 0u);
}

} // namespace
