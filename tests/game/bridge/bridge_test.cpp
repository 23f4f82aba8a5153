// The game thread bridge against the game stand-in: the context search with
// its hint and its rate limit, the context check, the handler registration and
// the first-run log.
#include "game_fixture.h"

#include "platform/process.h"

#include <algorithm>
#include <condition_variable>
#include <set>
#include <thread>

namespace {

using standin::GameBadPointer;
using standin::GameHint;

class Bridge : public GameTest {};

TEST_F(Bridge, FindsTheMainThreadsContextThroughItsHintAndKeepsIt) {
    start_game();
    void* context = find_game_context(game());
    ASSERT_NE(context, nullptr);
    // One query, of the main thread: the hint was right, so no other thread was asked.
    EXPECT_EQ(standin::game_queried_threads(),
              std::vector<uint32_t>{standin::game_main_thread_id()});
    // Kept: no further search, whatever the clock says.
    TestClock::advance_ms(5000);
    // Five seconds are well past the limit of one search a second, so a search that was merely
    // held back would run now and raise the count of queries to 2.
    EXPECT_EQ(find_game_context(game()), context);
    EXPECT_EQ(standin::game_thread_queries(), 1u);
}

TEST_F(Bridge, AHintOfZeroOrOfAnotherThreadTriesTheOtherThreads) {
    for (GameHint hint : {GameHint::none, GameHint::other_thread}) {
        standin::GameOptions o = options();
        o.hint = hint;
        restart_game(o);
        ASSERT_NE(find_game_context(game()), nullptr) << static_cast<int>(hint);
        std::vector<uint32_t> asked = standin::game_queried_threads();
        const uint32_t main = standin::game_main_thread_id();
        const uint32_t other = standin::game_other_thread_id();
        ASSERT_FALSE(asked.empty());
        // The search stops at the thread that gives the context.
        EXPECT_EQ(asked.back(), main);
        // Together with the check before it this says that the main thread is asked once and last.
        // How many others come first depends on the order of the threads.
        EXPECT_EQ(std::count(asked.begin(), asked.end(), main), 1);
        if (hint == GameHint::other_thread) {
            EXPECT_EQ(asked.front(), other);
            EXPECT_EQ(std::count(asked.begin(), asked.end(), other), 1)
                << "the hint is not tried twice";
        }
    }
}

TEST_F(Bridge, AFailedSearchTriesEveryThreadAndIsNotRepeatedWithinASecond) {
    standin::GameOptions o = options();
    o.hint = GameHint::none;
    // With the context pointer itself bad even the main thread gives nothing, so the search has to
    // go through the whole list of threads.
    o.bad_pointer = GameBadPointer::context;
    start_game(o);
    // Read just before the search and compared as sets, since the order of asking does not matter.
    // The comparison needs the same threads to be alive at both moments.
    const std::vector<uint32_t> threads = platform_thread_ids();
    EXPECT_EQ(find_game_context(game()), nullptr);
    std::vector<uint32_t> asked = standin::game_queried_threads();
    EXPECT_EQ(std::set<uint32_t>(asked.begin(), asked.end()),
              std::set<uint32_t>(threads.begin(), threads.end()));
    const uint64_t queries = asked.size();

    // The pointer is mended before the clock moves, so only the rate limit can explain the nulls
    // that follow. The calls come 1 ms and 999 ms after the failed search and are refused; the
    // last step makes it 1000 ms and the search runs.
    standin::game_set_bad_pointer(GameBadPointer::none);
    for (int64_t step : {1, 998}) {
        TestClock::advance_ms(step);
        EXPECT_EQ(find_game_context(game()), nullptr);
    }
    EXPECT_EQ(standin::game_thread_queries(), queries) << "no thread opened within the second";
    TestClock::advance_ms(1);
    EXPECT_NE(find_game_context(game()), nullptr);
    EXPECT_GT(standin::game_thread_queries(), queries);
}

// The clock of the two callers: each waits at its reading until both read.
struct Rendezvous {
    static std::mutex lock;
    static std::condition_variable arrived;
    static int readers;
    static int64_t read() {
        std::unique_lock hold(lock);
        // The first reader sleeps until the second raises the count to 2; the second wakes it and
        // finds its own condition already true. Later readings pass straight through, as the count
        // never goes down. Both callers must read the clock, or the one that did would wait for
        // ever.
        if (++readers <= 2) {
            arrived.notify_all();
            arrived.wait(hold, [] { return readers >= 2; });
        }
        return TestClock::read();
    }
};
std::mutex Rendezvous::lock;
std::condition_variable Rendezvous::arrived;
int Rendezvous::readers = 0;

TEST_F(Bridge, OfTwoCallersAtOnceOneSearchesAndTheOtherGetsNull) {
    start_game();
    // Has the image built beforehand, so that the two callers meet at the clock and not in the
    // building of the image.
    ASSERT_NE(game_image(game()), nullptr);
    // Installed only now, so that no reading made during the setup takes one of the two places.
    set_clock(Rendezvous::read);
    void* found[2] = {};
    std::thread first([&] { found[0] = find_game_context(game()); });
    std::thread second([&] { found[1] = find_game_context(game()); });
    first.join();
    second.join();
    // True when exactly one of the two is null: two contexts fail it as well as two nulls.
    EXPECT_TRUE((found[0] == nullptr) != (found[1] == nullptr)) << found[0] << " " << found[1];
    // One query for both callers shows that the one that got null did not search on its own.
    EXPECT_EQ(standin::game_thread_queries(), 1u);
    EXPECT_NE(find_game_context(game()), nullptr); // the one that searched kept it
}

TEST_F(Bridge, WithoutTlsDirectoryThereIsNoContextAndNoRegistration) {
    standin::GameOptions o = options();
    o.tls_directory = false;
    start_game(o);
    EXPECT_EQ(find_game_context(game()), nullptr);
    EXPECT_FALSE(register_game_handler(game(), game_message_frame, nullptr));
    EXPECT_EQ(standin::game_thread_queries(), 0u) << "without a TLS index nothing is searched";
    // The refusal comes before the game's own add function is reached, so the game recorded no
    // change.
    EXPECT_TRUE(standin::game_handler_changes().empty());
}

TEST_F(Bridge, AWorldWhoseEntry13IsOutsideTheCodeRejectsTheContext) {
    standin::GameOptions o = options();
    o.world_entry_outside_code = true;
    start_game(o);
    EXPECT_EQ(find_game_context(game()), nullptr);
    // Queries were made, which tells this case from the missing TLS index: the search ran, and the
    // check of what it found turned it down.
    EXPECT_GT(standin::game_thread_queries(), 0u);
    EXPECT_FALSE(register_game_handler(game(), game_message_frame, nullptr));
}

TEST_F(Bridge, ABadPointerAnywhereInTheChainGivesNullNeverAFault) {
    start_game();
    for (GameBadPointer link :
         {GameBadPointer::thread_block, GameBadPointer::tls_array, GameBadPointer::tls_block,
          GameBadPointer::context, GameBadPointer::world, GameBadPointer::world_table}) {
        // Each link needs a fresh record. The clock stands still here, so after the first failure
        // the one-second limit alone would give null, and the later links would never be followed.
        renew_game_integration();
        standin::game_set_bad_pointer(link);
        EXPECT_EQ(find_game_context(game()), nullptr) << static_cast<int>(link);
    }
    renew_game_integration();
    standin::game_set_bad_pointer(GameBadPointer::none);
    EXPECT_NE(find_game_context(game()), nullptr);
}

// Serves as a handler to register; the test looks at whether it is in the game's table, not at its
// runs.
uint64_t MURMELO_GAME_CALL unused_handler(void*, void*) {
    return 0;
}

TEST_F(Bridge, ABrokenSignatureTakesOutWhatNeedsIt) {
    struct Case {
        const char* broken;
        bool context;
        bool registers;
    };
    // A registration needs the context and both handler functions. A lost context offset therefore
    // fails both columns, while a lost add or remove function fails only the second.
    const Case cases[] = {
        {"tls_context_offset_sig", false, false},
        {"main_thread_id_sig", true, true}, // no hint: every thread is tried
        {"add_handler_sig", true, false},
        {"remove_handler_sig", true, false}, // nothing is added that cannot be removed
    };
    for (const Case& c : cases) {
        standin::GameOptions o = options();
        o.broken_signatures = {c.broken};
        restart_game(o);
        EXPECT_EQ(find_game_context(game()) != nullptr, c.context) << c.broken;
        EXPECT_EQ(register_game_handler(game(), game_message_frame, unused_handler), c.registers)
            << c.broken;
        // Asks the game itself and not the module: after a refusal its table must be empty, also
        // when only the remove function is missing.
        EXPECT_EQ(standin::game_handler_count(game_message_frame), c.registers ? 1u : 0u)
            << c.broken;
    }
}

// Written on the game's thread and read on the test's, hence atomic. The handler stores the thread
// id before it raises the count, so whoever sees a run also sees the id that belongs to it.
std::atomic<int> runs{0};
std::atomic<uint32_t> ran_on{0};
uint64_t MURMELO_GAME_CALL counting_handler(void*, void*) {
    ran_on = platform_current_thread_id();
    ++runs;
    return 0;
}

TEST_F(Bridge, AHandlerRunsOnTheGamesMainThreadUntilItIsRemoved) {
    start_game();
    runs = 0;
    ASSERT_TRUE(register_game_handler(game(), game_message_frame, counting_handler));
    wait_frames(3);
    // Two runs are asked for after three frames, because the first frame may already have been
    // past its message when the handler was added.
    EXPECT_GE(runs.load(), 2);
    EXPECT_EQ(ran_on.load(), standin::game_main_thread_id());

    ASSERT_TRUE(unregister_game_handler(game(), game_message_frame, counting_handler));
    // Read after the removal has returned, so a run that finished during the removal is allowed
    // and a later one is not.
    const int after = runs.load();
    wait_frames(3);
    EXPECT_EQ(runs.load(), after) << "no run after the removal returned";
    std::vector<standin::HandlerChange> changes = standin::game_handler_changes();
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_TRUE(changes[0].added);
    EXPECT_FALSE(changes[1].added);
    EXPECT_TRUE(changes[1].found);
    // The removal must name the same message and handler as the registration, or the game would
    // not find the entry to take out.
    EXPECT_EQ(changes[1].message, changes[0].message);
    EXPECT_EQ(changes[1].handler, changes[0].handler);
}

TEST_F(Bridge, FirstRunLogTellsTheFirstRunAndItsEndOnce) {
    std::atomic<uint8_t> once{0};
    // The three runs share one flag, so the second and third pairs of calls stay silent: two lines
    // in all, not six.
    for (int run = 0; run < 3; ++run) {
        FirstRunLog log = first_run_begin("masters", once, TestLog::info);
        first_run_end(log);
    }
    EXPECT_EQ(TestLog::taken(),
              (std::vector<std::string>{"I: masters: first run", "I: masters: first run done"}));
}

} // namespace
