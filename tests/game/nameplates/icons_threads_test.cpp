// The icons' handler on the game thread, the tick's lists and the starts and
// stops on the render thread, and the game's own changes to its nameplates,
// all at once: ThreadSanitizer's case.
#include "game_fixture.h"
#include "game_ui.h"

#include "game/game.h"
#include "ui/figures/figures.h"

#include <thread>

namespace {

class IconsThreads : public GameTest {};

TEST_F(IconsThreads, HandlerTicksStartStopAndNameplateChangesRunTogether) {
    standin::GameOptions o = options();
    o.frames_per_second = 2000;
    start_game(o);
    set_clock(nullptr); // searches once a second, for real
    std::vector<IconImage> images;
    for (uint32_t state = 0; state < 4; ++state)
        images.push_back(build_icon_image(static_cast<TalkState>(state)));
    std::atomic<bool> done{false};
    // The game: players come and go, move, lose their names, a map changes.
    std::thread changes([&] {
        uint64_t frame = standin::game_frames();
        for (uint32_t n = 1; !done; ++n) {
            const uint32_t agent = 100 + n % 5;
            standin::game_post([agent, n] {
                switch (n % 6) {
                case 0:
                    standin::ui_remove_nameplate(agent);
                    break;
                case 1:
                    standin::ui_move_name_text(agent, 0.5f, 0);
                    break;
                case 2:
                    standin::ui_hide_name_text(agent, n % 4 == 2);
                    break;
                case 3:
                    if (n % 60 == 3) standin::ui_rebuild(n % 120 == 3);
                    break;
                default:
                    standin::ui_add_nameplate(agent, "Player " + std::to_string(agent),
                                              static_cast<float>(n % 900), 200);
                }
            });
            if (n % 97 == 0) standin::game_freeze(0.003);
            std::this_thread::sleep_for(std::chrono::microseconds(300));
            // At most two changes a game frame, however slowly the platform
            // runs the game: paced by the clock alone, the changes outran a
            // slow game's frames under Wine, and its nameplates and frames
            // piled up until each frame took longer still.
            if (n % 2 == 0) {
                while (!done && standin::game_frames() == frame)
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                frame = standin::game_frames();
            }
        }
    });
    // The render thread: starts, the tick's lists every frame, stops.
    for (int cycle = 0; cycle < 8; ++cycle) {
        ASSERT_TRUE(start_nameplate_icons(images, 1.1021977663040161f, 0.1f, TestLog::info,
                                          TestLog::warning));
        const uint64_t until = standin::game_frames() + 30;
        for (uint32_t frame = 0; standin::game_frames() < until; ++frame) {
            std::vector<NameplateState> states;
            for (uint32_t agent = 100; agent < 105; ++agent)
                if ((agent + frame / 7) % 3 != 0)
                    states.push_back({agent, static_cast<TalkState>((agent + frame) % 5)});
            set_nameplate_states(states);
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        stop_nameplate_icons();
    }
    done = true;
    changes.join();
    EXPECT_EQ(standin::game_handler_count(game_message_frame), 0u);
    EXPECT_EQ(standin::ui_counts().stale_ids, 0u);
}

} // namespace
