// The nameplate icons against the game stand-in: icons that follow the tick's
// list, the geometry beside the name, the calls made only when something
// changed, the start's warnings, the stop and its handshake with a game
// thread that may be frozen, and nothing left over across starts and stops.
#include "allocation_limit.h"
#include "game_fixture.h"
#include "game_ui.h"

#include "game/game.h"
#include "ui/figures/figures.h"

#include <chrono>
#include <optional>
#include <thread>

namespace {

using standin::IconView;
using standin::NameplateView;
using standin::UiCounts;

// The icon's height is the name text's height times this.
constexpr float height_factor = 1.1021977663040161f;
// The gap between icon and name is this share of the icon's height, not of the text's.
constexpr float gap_factor = 0.1f;

const std::string signature_warning =
    "W: No icon is shown in the game's nameplates: a signature did not resolve. Run "
    "gamelib_check, see docs/testing.md.";
const std::string stop_warning = "W: Nameplate icons: the game's thread did not answer in time, "
                                 "so the last icons shown stay on their nameplates.";

std::vector<IconImage> state_images() {
    std::vector<IconImage> images;
    for (uint32_t state = 0; state < 4; ++state)
        images.push_back(build_icon_image(static_cast<TalkState>(state)));
    return images;
}

// The texels as the game holds them: blue, green, red, alpha in memory order.
std::vector<uint32_t> game_texels(const IconImage& image) {
    std::vector<uint32_t> texels = image.texels;
    // Green and alpha stay where they are while the lowest and the third byte change places:
    // 0x11223344 becomes 0x11443322.
    for (uint32_t& t : texels) t = (t & 0xFF00FF00u) | (t & 0xFFu) << 16 | (t >> 16 & 0xFFu);
    return texels;
}

class Icons : public GameTest {
protected:
    bool start_icons(std::vector<IconImage> images = state_images()) {
        return start_nameplate_icons(std::move(images), height_factor, gap_factor, TestLog::info,
                                     TestLog::warning);
    }
    void start_with_players() {
        start_game();
        add(100, "Alda Listener", 200, 100);
        add(200, "Brannoc Speaker", 600, 300);
        ASSERT_TRUE(start_icons());
    }
    void add(uint32_t agent, const std::string& name, float x, float y) {
        on_game_thread([=] { standin::ui_add_nameplate(agent, name, x, y); });
    }
    // The list as the tick hands it over, and time for a full run to see it.
    void show(const std::vector<NameplateState>& states) {
        set_nameplate_states(states);
        wait_frames(3);
    }
    static std::optional<NameplateView> plate(uint32_t agent) {
        for (const NameplateView& view : standin::ui_nameplates())
            if (view.agent == agent) return view;
        return std::nullopt;
    }
    // The agent's one icon frame.
    static std::optional<IconView> icon(uint32_t agent) {
        std::optional<NameplateView> view = plate(agent);
        if (!view || view->icons.size() != 1) return std::nullopt;
        return view->icons.front();
    }
    static bool shown(uint32_t agent) {
        std::optional<IconView> i = icon(agent);
        return i && i->shown;
    }
    // Two players' icons shown, then the game's thread frozen inside the
    // icons' handler for 0.6 s, with the real clock.
    void freeze_inside_the_handler() {
        start_with_players();
        show({{100, TalkState::talking}, {200, TalkState::silent}});
        set_clock(nullptr);
        standin::game_freeze_in_ui(0.6);
        ASSERT_TRUE(standin::game_wait_frozen(std::chrono::seconds(5)));
    }
    // The icon shows the image of this state.
    static void expect_image(uint32_t agent, TalkState state) {
        std::optional<IconView> i = icon(agent);
        ASSERT_TRUE(i && i->texels) << "agent " << agent;
        EXPECT_EQ(*i->texels, game_texels(build_icon_image(state))) << "agent " << agent;
    }
};

TEST_F(Icons, EachListedPlayerGetsTheIconOfItsStateBesideItsName) {
    start_game();
    add(100, "Alda Listener", 200, 100);
    add(200, "Brannoc Speaker", 600, 300);
    add(0, "Nobody", 900, 500); // a floater of agent 0, which nothing may touch
    ASSERT_TRUE(start_icons());
    show({{100, TalkState::talking},
          {200, TalkState::silent},
          {0, TalkState::talking},
          {300, TalkState::muted}});
    // What the start logs before it registers the handlers, then once each
    // its last line and the handler's first run on the game's thread, which
    // can come before that line.
    const std::vector<std::string> log = TestLog::taken();
    ASSERT_EQ(log.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + 3),
              (std::vector<std::string>{"I: nameplate icons: searching the game",
                                        "I: nameplate icons: checking the game's layouts",
                                        "I: nameplate icons: starting"}));
    EXPECT_EQ(TestLog::count("I: nameplate icons: started"), 1u);

    ASSERT_TRUE(shown(100) && shown(200));
    expect_image(100, TalkState::talking);
    expect_image(200, TalkState::silent);
    EXPECT_TRUE(plate(0)->icons.empty());
    EXPECT_EQ(standin::ui_counts().create_frame, 2u);
    EXPECT_EQ(TestLog::count("I: nameplate icons: first run"), 1u);
    EXPECT_EQ(TestLog::count("I: nameplate icons: first run done"), 1u);

    // Left of the name by a tenth of its height, centred on it, 1.1 times as
    // tall, as wide as the image's proportions make it: the name's text lies
    // at (617.5, 306)-(842.5, 334) of the screen, 28 tall, in a control at
    // (600, 300), so the icon is 30.862 tall and 27.851 wide, 3.086 left of
    // the text.
    const NameplateView view = *plate(200);
    const standin::UiRect text = view.name_text;
    ASSERT_EQ(text.left, 617.5f);
    ASSERT_EQ(text.top, 306.0f);
    ASSERT_EQ(text.bottom, 334.0f);
    ASSERT_EQ(view.name_control.left, 600.0f);
    ASSERT_EQ(view.name_control.top, 300.0f);
    const standin::UiRect r = view.icons.front().rect;
    EXPECT_NEAR(r.left, 586.5632f, 1e-3);
    EXPECT_NEAR(r.top, 304.5692f, 1e-3);
    EXPECT_NEAR(r.right, 614.4138f, 1e-3);
    EXPECT_NEAR(r.bottom, 335.4308f, 1e-3);
    EXPECT_LT(r.right, text.left);
}

TEST_F(Icons, AnIconIsHiddenForAnAgentThatDropsOutOrHasNoStateAndComesBackInTheSameFrame) {
    start_with_players();
    show({{100, TalkState::talking}, {200, TalkState::silent}});
    ASSERT_TRUE(shown(100) && shown(200));
    const uint32_t frame = icon(100)->frame_id;

    struct Case {
        uint32_t state;
        bool shown;
    };
    for (Case c : {Case{4, false}, Case{0xFFFFFFFF, false}, Case{2, true}}) {
        show({{100, static_cast<TalkState>(c.state)}, {200, TalkState::silent}});
        EXPECT_EQ(shown(100), c.shown) << "state " << c.state;
    }
    expect_image(100, TalkState::muted);
    show({{100, TalkState::muted}}); // 200 drops out of the list
    EXPECT_FALSE(shown(200));
    EXPECT_TRUE(shown(100));
    EXPECT_EQ(icon(100)->frame_id, frame);
    EXPECT_EQ(standin::ui_counts().create_frame, 2u) << "an icon frame is made once";
}

TEST_F(Icons, AHiddenNameTextHidesTheIconAndItComesBackWhenTheFlagClears) {
    start_with_players();
    show({{100, TalkState::talking}});
    ASSERT_TRUE(shown(100));
    on_game_thread([] { standin::ui_hide_name_text(100, true); });
    wait_frames(3);
    EXPECT_FALSE(shown(100));
    on_game_thread([] { standin::ui_hide_name_text(100, false); });
    wait_frames(3);
    EXPECT_TRUE(shown(100));
    expect_image(100, TalkState::talking);
}

TEST_F(Icons, OnlyAMoveOfMoreThanAHundredthOfAUnitSetsTheRectangle) {
    start_with_players();
    show({{100, TalkState::talking}});
    ASSERT_TRUE(shown(100));
    struct Case {
        const char* what;
        float dx, dy;
        bool name_text; // else the whole nameplate moves, and its icon with it
        uint64_t set_rect_calls;
    };
    const Case cases[] = {
        {"the name 0.005 to the right", 0.005f, 0, true, 0},
        {"the name 0.02 to the right", 0.02f, 0, true, 1},
        {"the name 0.02 down", 0, 0.02f, true, 1},
        {"the nameplate 50 to the left", -50, 0, false, 0},
    };
    for (const Case& c : cases) {
        const standin::UiRect before = icon(100)->rect;
        const uint64_t calls = standin::ui_counts().set_rect;
        on_game_thread([&] {
            if (c.name_text) {
                standin::ui_move_name_text(100, c.dx, c.dy);
            } else {
                const standin::UiRect control = plate(100)->name_control;
                standin::ui_move_nameplate(100, control.left + c.dx, control.top + c.dy);
            }
        });
        wait_frames(3);
        EXPECT_EQ(standin::ui_counts().set_rect - calls, c.set_rect_calls) << c.what;
        if (!c.name_text) {
            EXPECT_FLOAT_EQ(icon(100)->rect.left, before.left + c.dx) << c.what;
        }
    }
}

TEST_F(Icons, TalkingToSilentSendsOneImageMessageAndNoRectangle) {
    start_with_players();
    show({{100, TalkState::talking}});
    const UiCounts before = standin::ui_counts();
    show({{100, TalkState::silent}});
    wait_frames(3);
    const UiCounts after = standin::ui_counts();
    EXPECT_EQ(after.image_messages - before.image_messages, 1u);
    EXPECT_EQ(after.set_rect, before.set_rect);
    EXPECT_EQ(after.textures - before.textures, 1u) << "the silent image's texture, made once";
    expect_image(100, TalkState::silent);
    show({{100, TalkState::talking}});
    EXPECT_EQ(standin::ui_counts().textures, after.textures) << "each state's texture is kept";
}

TEST_F(Icons, AMapChangeRebuildsTheNameplatesAndTheIconsComeBack) {
    start_with_players();
    show({{100, TalkState::talking}, {200, TalkState::muted}});
    ASSERT_TRUE(shown(100) && shown(200));
    const uint32_t old_frame = icon(100)->frame_id;

    // The same container again: the remembered path still leads to it.
    on_game_thread([] { standin::ui_rebuild(false); });
    wait_frames(3);
    ASSERT_TRUE(shown(100) && shown(200));
    EXPECT_NE(icon(100)->frame_id, old_frame);
    expect_image(200, TalkState::muted);

    // Under another frame: the path leads nowhere, and a new search waits a second.
    on_game_thread([] { standin::ui_rebuild(true); });
    wait_frames(3);
    EXPECT_FALSE(icon(100).has_value());
    TestClock::advance_ms(999);
    wait_frames(3);
    EXPECT_FALSE(icon(100).has_value());
    TestClock::advance_ms(1);
    wait_frames(3);
    EXPECT_TRUE(shown(100) && shown(200));
    EXPECT_EQ(standin::ui_counts().stale_ids, 0u) << "no call names a frame that is gone";
}

TEST_F(Icons, TurningTheListOffTakesEveryIconDown) {
    start_with_players();
    show({{100, TalkState::talking}, {200, TalkState::silent}});
    ASSERT_TRUE(shown(100) && shown(200));
    show({});
    EXPECT_FALSE(shown(100));
    EXPECT_FALSE(shown(200));
}

TEST_F(Icons, AnIconFrameLeftByAnEarlierStartIsReusedAndNothingIsLeftOverAcrossStarts) {
    start_with_players();
    show({{100, TalkState::talking}, {200, TalkState::deafened}});
    const uint32_t frame = icon(100)->frame_id;
    for (int cycle = 0; cycle < 5; ++cycle) {
        stop_nameplate_icons();
        EXPECT_FALSE(shown(100));
        EXPECT_FALSE(shown(200));
        // The game keeps what its frames show; nothing else of the module's.
        UiCounts counts = standin::ui_counts();
        EXPECT_EQ(counts.live_textures, 2) << "cycle " << cycle;
        EXPECT_EQ(counts.live_texture_data, 2) << "cycle " << cycle;
        ASSERT_TRUE(start_icons());
        show({{100, TalkState::talking}, {200, TalkState::deafened}});
        ASSERT_TRUE(shown(100) && shown(200));
        expect_image(200, TalkState::deafened);
    }
    EXPECT_EQ(icon(100)->frame_id, frame);
    EXPECT_EQ(standin::ui_counts().create_frame, 2u);
    stop_nameplate_icons();
    on_game_thread([] {
        standin::ui_remove_nameplate(100);
        standin::ui_remove_nameplate(200);
    });
    EXPECT_EQ(standin::ui_counts().live_textures, 0);
    EXPECT_EQ(standin::ui_counts().live_texture_data, 0);
}

TEST_F(Icons, ATextureThatCannotBeMadeShowsNoIconOfItsStateUntilTheNextStart) {
    start_with_players();
    on_game_thread([] { standin::ui_fail_textures(true); });
    show({{100, TalkState::talking}});
    EXPECT_FALSE(icon(100).has_value());
    on_game_thread([] { standin::ui_fail_textures(false); });
    show({{100, TalkState::talking}});
    EXPECT_FALSE(icon(100).has_value()) << "not tried again";
    show({{100, TalkState::silent}});
    EXPECT_TRUE(shown(100)) << "another state's texture is made";
    stop_nameplate_icons();
    ASSERT_TRUE(start_icons());
    show({{100, TalkState::talking}});
    expect_image(100, TalkState::talking);
    EXPECT_EQ(standin::ui_counts().live_texture_data, standin::ui_counts().live_textures);
}

TEST_F(Icons, EachMissingPieceOfTheGameGivesItsWarningAndTheIconsStayOff) {
    const std::string layout_warning_end =
        " is not where the game's code says. Run gamelib_check, see docs/testing.md.";
    auto layout_warning = [&](const std::string& label) {
        return "W: No icon is shown in the game's nameplates: " + label + layout_warning_end;
    };
    struct Case {
        std::vector<std::string> broken;
        std::vector<std::string> differing;
        std::string warning;
    };
    std::vector<Case> cases;
    for (const char* function :
         {"floater_handler_sig", "image_handler_sig", "create_frame_sig", "send_message_sig",
          "set_rect_sig", "set_visible_sig", "child_by_code_sig", "texture_format_sig",
          "texture_data_sig", "texture_sig"})
        cases.push_back({{function}, {}, signature_warning});
    // Each check that has code of its own (the one of child_by_code's offsets
    // fails only with child_by_code_sig); the first that fails is the one named.
    const std::string last_check = "GrCounted::references";
    for (const char* label :
         {"NameplateFloater::agent", "NameplateFloater::frame_id, NAMEPLATE_NAME_CONTROL_CODE",
          "NAMEPLATE_NAME_TEXT_CODE", "IMAGE_MESSAGE_SET, ImageMessage",
          "GR_TEXTURE_DISABLE_MIP_MAPPING", "NAMEPLATE_FLOATER_CODE_FIRST",
          "GrCounted::references"}) {
        Case c{{label}, {}, layout_warning(label)};
        if (label != last_check) c.broken.push_back(last_check);
        cases.push_back(c);
    }
    cases.push_back({{}, {"NameplateFloater::agent"}, layout_warning("NameplateFloater::agent")});
    cases.push_back(
        {{}, {"GR_TEXTURE_DISABLE_MIP_MAPPING"}, layout_warning("GR_TEXTURE_DISABLE_MIP_MAPPING")});
    for (const Case& c : cases) {
        standin::GameOptions o = options();
        o.broken_signatures = c.broken;
        o.differing_signatures = c.differing;
        restart_game(o);
        on_game_thread([] { standin::ui_add_nameplate(100, "Alda Listener", 200, 100); });
        EXPECT_FALSE(start_icons()) << c.warning;
        EXPECT_EQ(TestLog::count(c.warning), 1u) << c.warning;
        EXPECT_EQ(standin::game_handler_count(game_message_frame), 0u) << c.warning;
        show({{100, TalkState::talking}});
        EXPECT_FALSE(icon(100).has_value()) << c.warning;
        stop_nameplate_icons();
    }

    restart_game(options());
    IconImage empty;
    IconImage short_one = build_icon_image(TalkState::silent);
    short_one.texels.pop_back();
    for (const IconImage& bad : {empty, short_one}) {
        std::vector<IconImage> images = state_images();
        images[2] = bad;
        TestLog::clear();
        EXPECT_FALSE(start_icons(images));
        EXPECT_EQ(TestLog::count("W: No icon is shown in the game's nameplates: an image has no "
                                 "texels or the wrong number."),
                  1u);
    }

    standin::GameOptions no_tls = options();
    no_tls.tls_directory = false;
    restart_game(no_tls);
    EXPECT_FALSE(start_icons());
    EXPECT_EQ(TestLog::count("W: No icon is shown in the game's nameplates: the game's event "
                             "dispatch could not be reached."),
              1u);
}

TEST_F(Icons, StopOnAFrozenGameReturnsAfterAQuarterSecondWithTheWarningAndTheIconsStay) {
    start_with_players();
    show({{100, TalkState::talking}});
    ASSERT_TRUE(shown(100));
    set_clock(nullptr); // the wait is tried for real
    standin::game_freeze(2);
    ASSERT_TRUE(standin::game_wait_frozen(std::chrono::seconds(5)));
    const auto start = std::chrono::steady_clock::now();
    stop_nameplate_icons();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(seconds, 0.25);
    EXPECT_LT(seconds, 0.6);
    EXPECT_EQ(TestLog::count(stop_warning), 1u);
    EXPECT_EQ(standin::game_handler_count(game_message_frame), 0u);
    standin::game_freeze(0);
    wait_frames(3);
    EXPECT_TRUE(shown(100)) << "the last icons stay";
}

TEST_F(Icons, AGameThreadFrozenInsideTheHandlerWakesUpAfterTheStopOnStateKeptForIt) {
    ASSERT_NO_FATAL_FAILURE(freeze_inside_the_handler());
    stop_nameplate_icons();
    EXPECT_EQ(TestLog::count(stop_warning), 1u);
    EXPECT_EQ(TestLog::count("I: nameplate icons: the game's thread is still inside the icons' "
                             "handler, so the module stays in memory"),
              1u);
    EXPECT_EQ(standin::game_handler_count(game_message_frame), 0u);
    // The frozen run goes on where it stood, calls the game and returns to it.
    const uint64_t lookups = standin::ui_counts().child_by_code;
    ASSERT_TRUE(standin::game_wait_frames(standin::game_frames() + 3, std::chrono::seconds(5)));
    EXPECT_GT(standin::ui_counts().child_by_code, lookups);
    EXPECT_TRUE(shown(100) && shown(200));
    // A new start after it works on its own state.
    TestLog::clear();
    ASSERT_TRUE(start_icons());
    show({{100, TalkState::muted}});
    expect_image(100, TalkState::muted);
    EXPECT_TRUE(shown(200)) << "a new start knows nothing of the icons the frozen stop left";
    stop_nameplate_icons();
    EXPECT_EQ(TestLog::count(stop_warning), 0u);
    EXPECT_FALSE(shown(100));
}

// The module unloads while the game's thread is frozen inside the icons'
// handler: that run found the load's game integration record at its entry
// and goes on in it when it wakes, so the record outlives the load instead of
// being freed under it, and the next load works on a record of its own.
TEST_F(Icons, ARunFrozenAtUnloadGoesOnInItsLoadsRecordAndTheNextLoadHasItsOwn) {
    ASSERT_NO_FATAL_FAILURE(freeze_inside_the_handler());
    const GameIntegration* frozen_load = &game();
    renew_game_integration(); // the stop, then the next load's record
    EXPECT_NE(&game(), frozen_load) << "the frozen run's record is kept, not made anew";
    const uint64_t lookups = standin::ui_counts().child_by_code;
    ASSERT_TRUE(standin::game_wait_frames(standin::game_frames() + 3, std::chrono::seconds(5)));
    EXPECT_GT(standin::ui_counts().child_by_code, lookups) << "the frozen run went on";
    set_clock(TestClock::read);
    ASSERT_TRUE(start_icons());
    show({{100, TalkState::muted}});
    expect_image(100, TalkState::muted);
}

TEST_F(Icons, StopAfterMessageSevenNeitherUnregistersAgainNorWaits) {
    start_with_players();
    show({{100, TalkState::talking}});
    standin::game_end_dispatch();
    for (int i = 0; i < 1000 && !standin::game_dispatch_ended(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(standin::game_dispatch_ended());
    const size_t changes = standin::game_handler_changes().size();
    EXPECT_EQ(standin::game_handler_count(game_message_frame), 0u);
    set_clock(nullptr);
    const auto start = std::chrono::steady_clock::now();
    stop_nameplate_icons();
    // Well below the quarter second a wait would take, and above how late a
    // loaded virtual machine wakes a thread (up to 70 ms measured).
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    EXPECT_EQ(standin::game_handler_changes().size(), changes);
    EXPECT_EQ(TestLog::count(stop_warning), 0u);
    EXPECT_TRUE(shown(100)) << "message 7 leaves the icons as they are";
}

// As for the player positions: the end handler's run goes on inside the
// game's remove after it took the icons' flag, and stop waits for it.
TEST_F(Icons, StopWaitsForTheEndHandlerInsideTheGamesRemoveOrKeepsTheModule) {
    const std::string kept = "I: nameplate icons: the game's thread is still inside the icons' "
                             "handler, so the module stays in memory";
    for (SlowRemove c : slow_removes) {
        restart_game(slow_remove_options(c.seconds));
        add(100, "Alda Listener", 200, 100);
        ASSERT_TRUE(start_icons());
        show({{100, TalkState::talking}});
        EXPECT_EQ(stop_inside_slow_remove([] { stop_nameplate_icons(); }), !c.comes_out)
            << c.seconds << " s: still inside when stop returned";
        EXPECT_EQ(TestLog::count(kept), c.comes_out ? 0u : 1u) << c.seconds << " s";
        EXPECT_EQ(TestLog::count(stop_warning), 0u) << "message 7 came first: no handshake";
        EXPECT_EQ(standin::game_handler_count(game_message_frame), 0u);
        EXPECT_EQ(standin::game_handler_count(game_message_end), 0u);
    }
}

// Message 7 held inside the player positions' end handler by the game's
// remove, while the icons wait for an answer that cannot come: the game
// integration's stop waits a quarter second in all, not one for each part.
TEST_F(Icons, TheGameIntegrationsStopWaitsOneQuarterSecondInAll) {
    restart_game(slow_remove_options(0.6));
    start_game_integration(state_images());
    ASSERT_TRUE(icons_started() && positions_started());
    double seconds = 0;
    EXPECT_TRUE(stop_inside_slow_remove([&] {
        const auto start = std::chrono::steady_clock::now();
        stop_game_integration();
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }));
    EXPECT_GE(seconds, 0.25);
    EXPECT_LT(seconds, 0.45);
}

// The game's memory runs out inside the icons' handler: what that throws stays
// in the module, which logs it once and leaves the icons off; stop then takes
// the handlers out without waiting for an answer that will not come.
TEST_F(Icons, AFailureInsideTheHandlerTurnsTheIconsOffWithOneLineAndStopStillWorks) {
    start_with_players();
    show({{100, TalkState::talking}});
    ASSERT_TRUE(shown(100));
    // A long list, which the handler copies in one allocation above the limit.
    std::vector<NameplateState> crowd;
    for (uint32_t agent = 1; agent <= 2000; ++agent) crowd.push_back({agent, TalkState::silent});
    {
        const AllocationLimit out_of_memory(standin::game_main_thread_id(), 4096);
        set_nameplate_states(crowd);
        wait_frames(3);
    }
    EXPECT_EQ(TestLog::count("W: nameplate icons: std::bad_alloc; it is off until the module "
                             "loads again"),
              1u);
    const UiCounts before = standin::ui_counts();
    show({{100, TalkState::muted}});
    EXPECT_EQ(standin::ui_counts().image_messages, before.image_messages) << "the icons are off";
    set_clock(nullptr);
    const auto start = std::chrono::steady_clock::now();
    stop_nameplate_icons();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    EXPECT_EQ(TestLog::count(stop_warning), 0u);
    EXPECT_EQ(standin::game_handler_count(game_message_frame), 0u);
    EXPECT_EQ(standin::game_handler_count(game_message_end), 0u);
    // A new start tries again.
    set_clock(TestClock::read);
    ASSERT_TRUE(start_icons());
    show({{100, TalkState::muted}});
    expect_image(100, TalkState::muted);
}

TEST_F(Icons, StopTakesEveryIconDownOnTheGameThread) {
    start_with_players();
    show({{100, TalkState::talking}, {200, TalkState::deafened}});
    const UiCounts before = standin::ui_counts();
    stop_nameplate_icons();
    EXPECT_FALSE(shown(100));
    EXPECT_FALSE(shown(200));
    EXPECT_EQ(standin::ui_counts().set_visible - before.set_visible, 2u);
    EXPECT_EQ(TestLog::count(stop_warning), 0u);
    EXPECT_EQ(standin::game_handler_count(game_message_frame), 0u);
    EXPECT_EQ(standin::game_handler_count(game_message_end), 0u);
}

} // namespace
