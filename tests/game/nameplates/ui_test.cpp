// The game's user interface as the module reaches it, against the game
// stand-in's frame tree: the container's search and remembered path with
// their bounds, the frames of one nameplate, the laid-out test and the
// release of counted objects.
#include "allocation_limit.h"
#include "game_fixture.h"
#include "game_ui.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace {

constexpr uint32_t world_code = 0x20, markers_code = 0x21, container_code = 0x22;

class Ui : public GameTest {
protected:
    void SetUp() override {
        GameTest::SetUp();
        start();
    }
    // A game with one nameplate, and the module's view of it from nothing.
    void start() {
        restart_game(options());
        ASSERT_TRUE(resolve_ui_functions(game_image(game()), functions));
        reset_container(container);
        on_game_thread([] { standin::ui_add_nameplate(100, "Alda Listener", 200, 100); });
    }
    // The container's id, 0 when none was found.
    uint32_t find(bool search = true) {
        uint32_t id = 0;
        on_game_thread([&] {
            GameFrame* found = find_container(game(), functions, container, search);
            id = found != nullptr ? frame_id(found) : 0;
        });
        return id;
    }
    uint32_t stand_in_container() {
        uint32_t id = 0;
        on_game_thread([&] { id = standin::ui_container_id(); });
        return id;
    }
    std::optional<NameplateParts> parts_of(uint32_t agent) {
        std::optional<NameplateParts> parts;
        on_game_thread([&] {
            if (GameFrame* found = find_container(game(), functions, container, true))
                parts = nameplate_parts(functions, found, agent);
        });
        return parts;
    }
    // Puts the container under a chain of levels new frames below the root.
    void bury_container(int levels) {
        on_game_thread([levels] {
            uint32_t parent = standin::ui_root_id();
            for (int i = 0; i < levels; ++i)
                parent = standin::ui_add_frame(parent, 0x100 + static_cast<uint32_t>(i));
            standin::ui_attach_frame(standin::ui_container_id(), parent);
        });
    }

    UiFunctions functions;
    UiContainer container;
};

TEST_F(Ui, TheContainerIsSearchedOnceAndThenReachedByItsPath) {
    EXPECT_EQ(find(false), 0u) << "without a search there is nothing to walk";
    EXPECT_EQ(find(), stand_in_container());
    EXPECT_EQ(container.path, (std::vector<uint32_t>{world_code, container_code}));
    // Taking the count just before the walk leaves only that walk's lookups in the difference: two
    // codes in the path, two lookups.
    const uint64_t lookups = standin::ui_counts().child_by_code;
    EXPECT_EQ(find(false), stand_in_container());
    EXPECT_EQ(standin::ui_counts().child_by_code - lookups, 2u) << "one lookup per level";
}

TEST_F(Ui, ACodeSharedWithASiblingOnTheWayPreventsThePathAndTheSearchWaitsASecond) {
    uint32_t twin = 0;
    // A path names each step only by its code, so with two children of the root carrying 0x20 it
    // could not tell which one leads to the container.
    on_game_thread([&] { twin = standin::ui_add_frame(standin::ui_root_id(), world_code); });
    EXPECT_EQ(find(), 0u);
    EXPECT_TRUE(container.path.empty());
    on_game_thread([&] { standin::ui_detach_frame(twin); });
    // Detaching the twin makes the container reachable, but a failed search still blocks the next
    // one for 1000 ms of TestClock. The call at 999 ms must not restart that wait, since one more
    // millisecond is enough.
    EXPECT_EQ(find(), 0u) << "searched again within the second";
    TestClock::advance_ms(999);
    EXPECT_EQ(find(), 0u);
    TestClock::advance_ms(1);
    EXPECT_EQ(find(), stand_in_container());
}

TEST_F(Ui, AContainerMoreThan64LevelsBelowTheRootIsNeverReached) {
    struct Case {
        int levels; // frames between the root and the container
        bool reached;
    };
    // The container itself counts as a level: 63 frames in between put it on level 64, the last
    // one reached, and 64 frames put it on level 65.
    for (Case c : {Case{62, true}, Case{63, true}, Case{64, false}, Case{200, false}}) {
        start();
        bury_container(c.levels);
        const uint32_t expected = c.reached ? stand_in_container() : 0;
        EXPECT_EQ(find(), expected) << c.levels << " levels";
        // Waiting out the second lets a failed search run again, so the second 0 comes from the
        // depth and not from the wait.
        TestClock::advance_ms(1000);
        EXPECT_EQ(find(), expected) << c.levels << " levels, a second later";
        if (c.reached) {
            EXPECT_EQ(container.path.size(), static_cast<size_t>(c.levels) + 1);
        }
    }
}

// A frame that lists itself among its 4096 children: each visit of it would
// take all of them onto the search's stack again, 800 million entries within
// the budget of visits. The search stays within its budget in memory too,
// and finds the container again once the damage is gone.
TEST_F(Ui, AFrameListedAmongItsOwnChildrenKeepsTheSearchWithinItsBudget) {
    uint32_t damaged = 0;
    on_game_thread([&] {
        damaged = standin::ui_add_frame(standin::ui_root_id(), 0x400);
        standin::ui_add_looping_frame(damaged, 0x500, 4096);
    });
    bool out_of_memory = false;
    uint32_t found_id = 0;
    const uint32_t game_thread = standin::game_main_thread_id();
    on_game_thread([&] {
        // A game with little memory left: nothing above 16 MB at once.
        const AllocationLimit limit(game_thread, 16 << 20);
        try {
            GameFrame* found = find_container(game(), functions, container, true);
            found_id = found != nullptr ? frame_id(found) : 0;
        } catch (const std::bad_alloc&) {
            out_of_memory = true;
        }
    });
    EXPECT_FALSE(out_of_memory) << "the search's stack outgrew its budget";
    EXPECT_EQ(found_id, 0u) << "the damaged frame, visited first, takes the whole budget";
    on_game_thread([&] { standin::ui_detach_frame(damaged); });
    TestClock::advance_ms(1000);
    EXPECT_EQ(find(), stand_in_container());
}

TEST_F(Ui, AFloaterHandlerWhoseObjectBelongsToAnotherFrameMakesNoFloater) {
    // The stand-in's map markers carry the floater handler with another
    // frame's object; below them the search goes on.
    on_game_thread([] {
        const uint32_t markers = standin::ui_add_frame(standin::ui_root_id(), 0x300);
        // The entry names agent 100, which has a real nameplate, so only the object's frame, 7
        // instead of the markers' own id, disqualifies it. Taken for a floater, it would keep
        // 0x300 out of the path.
        standin::ui_set_handler_entry(markers, 0, standin::UiHandlerKind::floater, 7, 100);
        standin::ui_set_handler_count(markers, 1);
        standin::ui_attach_frame(standin::ui_container_id(), markers);
    });
    EXPECT_EQ(find(), stand_in_container());
    EXPECT_EQ(container.path, (std::vector<uint32_t>{0x300, container_code}));
}

TEST_F(Ui, TheFramesOfANameplateBelongToItsOwnAgentOnly) {
    std::optional<NameplateParts> parts = parts_of(100);
    ASSERT_TRUE(parts.has_value());
    EXPECT_NE(parts->name_control, nullptr);
    EXPECT_NE(parts->name_text, nullptr);
    // A nameplate without an icon still gives a result; only this member is null.
    EXPECT_EQ(parts->icon, nullptr);
    EXPECT_FALSE(parts_of(101).has_value()) << "no floater";
    // The floater stays where it is and only the agent record changes, so both have to agree.
    // Setting the record back must bring the parts back, so a refusal is not remembered.
    on_game_thread([] { standin::ui_set_record_agent(100, 101); });
    EXPECT_FALSE(parts_of(100).has_value()) << "the agent record names another";
    on_game_thread([] { standin::ui_set_record_agent(100, 100); });
    EXPECT_TRUE(parts_of(100).has_value());
}

TEST_F(Ui, OnlyTheFirstThreeHandlerEntriesAreLookedAt) {
    ASSERT_TRUE(parts_of(100).has_value());
    struct Case {
        uint32_t floater_entry; // where the floater handler with its object is
        uint32_t count;
        bool floater;
    };
    // Entries count from 0. Entry 2 of 3 is the last one looked at, entry 2 of 2 lies past the
    // count, and entry 4 of 5 is within the count but past the first three.
    for (Case c : {Case{2, 3, true}, Case{2, 2, false}, Case{4, 5, false}}) {
        on_game_thread([c] {
            const uint32_t floater = standin::ui_floater_id(100);
            // Without this clearing, the last case with its count of 5 would still find the
            // floater that the earlier cases left in entry 2.
            for (uint32_t i : {1u, 2u, 4u})
                standin::ui_set_handler_entry(floater, i, standin::UiHandlerKind::none, 0, 0);
            standin::ui_set_handler_entry(floater, c.floater_entry, standin::UiHandlerKind::floater,
                                          floater, 100);
            standin::ui_set_handler_count(floater, c.count);
        });
        EXPECT_EQ(parts_of(100).has_value(), c.floater)
            << "entry " << c.floater_entry << " of " << c.count;
    }
}

// A frame of the game's layout in the test's own memory.
struct FakeFrame {
    // The size ends right after the last field used: the flags take four bytes at 0x29C, up to
    // 0x2A0. The rectangle takes 16 bytes from 0x30 in the order left, top, right, bottom.
    alignas(8) uint8_t bytes[0x2A0] = {};
    void set_rect(float left, float top, float right, float bottom) {
        const float r[4] = {left, top, right, bottom};
        std::memcpy(bytes + 0x30, r, sizeof r);
    }
    void set_flags(uint32_t flags) { std::memcpy(bytes + 0x29C, &flags, 4); }
    const GameFrame* frame() const { return reinterpret_cast<const GameFrame*>(bytes); }
};

TEST(FrameLaidOut, NeedsTheFlagAFiniteCornerAndNoNegativeSize) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        uint32_t flags;
        float left, top, right, bottom;
        bool laid_out;
    };
    // 0x2200 shows that other bits beside 0x2000 do no harm, and its equal corners that a size of
    // zero counts as laid out. The NaN bottom needs care: bottom < top is false for NaN, so a test
    // written that way would accept it.
    const Case cases[] = {
        {0x2000, 10, 20, 30, 40, true},    {0x2200, 10, 20, 10, 20, true},
        {0x0000, 10, 20, 30, 40, false},   {0x2000, nan, 20, 30, 40, false},
        {0x2000, 10, -inf, 30, 40, false}, {0x2000, 10, 20, 9, 40, false},
        {0x2000, 10, 20, 30, 19, false},   {0x2000, 10, 20, 30, nan, false},
    };
    for (const Case& c : cases) {
        FakeFrame f;
        f.set_flags(c.flags);
        f.set_rect(c.left, c.top, c.right, c.bottom);
        EXPECT_EQ(frame_laid_out(f.frame()), c.laid_out)
            << c.flags << " " << c.left << " " << c.top << " " << c.right << " " << c.bottom;
    }
}

// A counted object of the game's layout whose destroying entry counts its calls.
struct FakeCounted {
    // The order of the members is the layout release_counted works on: the table pointer first,
    // then the count.
    const void* const* table;
    int32_t references;
};
// The table holds plain function pointers, which cannot capture anything, so the count lives
// outside the test and is set to 0 before use.
int destroyed = 0;
void MURMELO_GAME_CALL count_destroy(void*) {
    ++destroyed;
}
void MURMELO_GAME_CALL wrong_entry(void*) {
    ADD_FAILURE() << "an entry other than 1 was called";
}

TEST(ReleaseCounted, TheLastReferenceDestroysTheObject) {
    const void* const table[] = {reinterpret_cast<const void*>(wrong_entry),
                                 reinterpret_cast<const void*>(count_destroy),
                                 reinterpret_cast<const void*>(wrong_entry)};
    // count_destroy frees nothing, so the object on the stack can still be read after its count
    // has gone from 2 over 1 to 0.
    FakeCounted object{table, 2};
    destroyed = 0;
    release_counted(&object);
    EXPECT_EQ(object.references, 1);
    EXPECT_EQ(destroyed, 0);
    release_counted(&object);
    EXPECT_EQ(object.references, 0);
    EXPECT_EQ(destroyed, 1);
    release_counted(nullptr);
    EXPECT_EQ(destroyed, 1);
}

using UiDeathTest = Ui;

TEST_F(UiDeathTest, AGameFunctionCalledOffTheGamesMainThreadStopsTheGame) {
    // The threadsafe style runs the test afresh in a new process. A plain fork would carry over
    // only the calling thread, without the game's.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    uint32_t floater = 0;
    // The id is fetched on the game's thread beforehand, so set_visible is the only call made from
    // the wrong one.
    on_game_thread([&] { floater = standin::ui_floater_id(100); });
    EXPECT_DEATH(functions.set_visible(floater, 0), "not on the game's main thread");
}

} // namespace
