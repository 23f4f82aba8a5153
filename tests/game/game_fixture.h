// The game stand-in for one test, in this process, with the module's game
// integration starting from nothing, a log that keeps its lines and a clock
// that moves only when told.
#pragma once

#include "fake_host.h"
#include "game_standin.h"
#include "test_module.h"

#include "base/clock.h"
#include "game/bridge/bridge.h"
#include "game/game.h"
#include "game/image/game_image.h"
#include "game/integration.h"
#include "game/nameplates/icons.h"
#include "game/players/players.h"
#include "game/ui/ui.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// The module's log, line by line as "I: text" or "W: text".
struct TestLog {
    static std::mutex& lock() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& lines() {
        static std::vector<std::string> l;
        return l;
    }
    static void add(std::string line) {
        std::lock_guard hold(lock());
        lines().push_back(std::move(line));
    }
    static void info(std::string_view text) { add("I: " + std::string(text)); }
    static void warning(std::string_view text) { add("W: " + std::string(text)); }
    static std::vector<std::string> taken() {
        std::lock_guard hold(lock());
        return lines();
    }
    static void clear() {
        std::lock_guard hold(lock());
        lines().clear();
    }
    static size_t count(const std::string& line) {
        std::lock_guard hold(lock());
        size_t n = 0;
        for (const std::string& l : lines()) n += l == line ? 1 : 0;
        return n;
    }
};

// The module's steady clock, moved by the test.
struct TestClock {
    static std::atomic<int64_t>& now() {
        static std::atomic<int64_t> ns{5'000'000'000'000};
        return ns;
    }
    static int64_t read() { return now().load(); }
    static void advance_ms(int64_t ms) { now() += ms * 1'000'000; }
};

// How long the game's first remove on its main thread takes at message 7, and
// whether the game's thread comes back out within stop's quarter second.
struct SlowRemove {
    double seconds;
    bool comes_out;
};
inline constexpr SlowRemove slow_removes[] = {{0.08, true}, {0.6, false}};

class GameTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder = make_temp_folder("murmelo-game");
        module.emplace(TestClock::read);
        TestLog::clear();
    }
    void TearDown() override {
        stop_nameplate_icons();
        stop_player_positions();
        standin::game_stop();
        module.reset();
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    // Options for a game that runs fast, so that frames come quickly.
    standin::GameOptions options() const {
        standin::GameOptions o;
        o.executable_path = folder + "/game.exe";
        o.frames_per_second = 500;
        return o;
    }
    void start_game(const standin::GameOptions& o) {
        std::string error;
        ASSERT_TRUE(standin::game_start(o, &error)) << error;
    }
    void start_game() { start_game(options()); }
    // Stops the icons and the positions and gives the module a fresh game
    // integration record: what it found in the game is forgotten, as at a new load.
    void renew_game_integration() {
        stop_nameplate_icons();
        stop_player_positions();
        Module& current = *module->module;
        game_integration_destroy(current.game);
        current.game = game_integration_create();
    }
    // Another game, and the module's game integration from nothing, as at a new load.
    void restart_game(const standin::GameOptions& o) {
        renew_game_integration();
        standin::game_stop();
        TestLog::clear();
        start_game(o);
    }
    // Waits for n more frames of the game's main thread.
    void wait_frames(uint64_t n) {
        ASSERT_TRUE(
            standin::game_wait_frames(standin::game_frames() + n, std::chrono::seconds(10)));
    }
    // A game whose first remove on its main thread takes that long.
    standin::GameOptions slow_remove_options(double seconds) const {
        standin::GameOptions o = options();
        o.slow_remove_seconds = seconds;
        return o;
    }
    // Sends message 7 in a game made with slow_remove_seconds, whose handlers
    // are registered, and calls stop while the game's thread is inside that
    // slow remove, with the real clock; true when the thread was still inside
    // it when stop returned. Then waits for the dispatch to end.
    template <class Stop>
    bool stop_inside_slow_remove(Stop stop) {
        set_clock(nullptr);
        standin::game_end_dispatch();
        EXPECT_TRUE(standin::game_wait_frozen(std::chrono::seconds(10)));
        stop();
        const bool inside = standin::game_wait_frozen(std::chrono::milliseconds(0));
        for (int i = 0; i < 5000 && !standin::game_dispatch_ended(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_TRUE(standin::game_dispatch_ended());
        set_clock(TestClock::read);
        return inside;
    }
    // Runs the function on the game's main thread and waits for it.
    template <class Function>
    void on_game_thread(Function function) {
        ASSERT_TRUE(standin::game_run_on_main_thread(function, std::chrono::seconds(10)));
    }

    // The module's clock: the test's, or null for the system's.
    void set_clock(ClockFunction clock) { (*module)->clock = clock; }
    // The module's game integration record.
    GameIntegration& game() const { return *(*module)->game; }

    std::string folder;
    std::optional<TestModule> module;
};
