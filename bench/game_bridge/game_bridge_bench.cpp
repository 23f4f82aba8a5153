// What reaching into the game costs: a search for the game context (through
// the hinted thread, and through every thread of the process), the frame
// tick's own_agent_id and account_id once the context is known, and a read of
// 8 bytes through read_own_memory, each against a bare read of a 32-bit value
// through a pointer, measured in the same run.
#include "game_standin.h"

#include "game/bridge/bridge.h"
#include "game/image/game_image.h"
#include "game/players/players.h"
#include "shell/tick.h"
#include "summary_reporter.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

struct Game {
    std::string folder;
    Game() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/murmelo-bench.XXXXXX";
        folder = mkdtemp(pattern.data()) ? pattern : std::string();
        std::string error;
        standin::GameOptions options;
        options.executable_path = folder + "/game.exe";
        if (folder.empty() || !standin::game_start(options, &error)) {
            std::fprintf(stderr, "game_bridge_bench: %s\n", error.c_str());
            std::exit(1);
        }
        if (find_game_context() == nullptr) {
            std::fprintf(stderr, "game_bridge_bench: no game context\n");
            std::exit(1);
        }
    }
    ~Game() {
        standin::game_stop();
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
};

Game& game() {
    static Game g;
    return g;
}

void bare_read(benchmark::State& state) {
    uint32_t value = 4242;
    uint32_t* pointer = &value;
    for (auto _ : state) {
        benchmark::DoNotOptimize(pointer);
        benchmark::DoNotOptimize(*pointer);
    }
}

void read_own_memory_8(benchmark::State& state) {
    uint64_t source = 1, target = 0;
    for (auto _ : state) {
        bool ok = read_own_memory(reinterpret_cast<uintptr_t>(&source), &target, sizeof target);
        benchmark::DoNotOptimize(ok);
    }
}

void tick_own_agent_id(benchmark::State& state) {
    game();
    for (auto _ : state) benchmark::DoNotOptimize(own_agent_id());
}

void tick_account_id(benchmark::State& state) {
    game();
    for (auto _ : state) benchmark::DoNotOptimize(announced_account_id());
}

// A search from nothing: the cached context and the next attempt forgotten.
void context_search(benchmark::State& state, standin::GameHint hint) {
    game();
    standin::game_stop();
    standin::GameOptions options;
    options.executable_path = game().folder + "/game.exe";
    options.hint = hint;
    std::string error;
    if (!standin::game_start(options, &error)) state.SkipWithError(error.c_str());
    bridge_reset_for_testing();
    game_image_reset_for_testing();
    for (auto _ : state) {
        bridge_forget_context_for_testing();
        if (find_game_context() == nullptr) state.SkipWithError("no context");
    }
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RegisterBenchmark("bare_read", bare_read);
    benchmark::RegisterBenchmark("read_own_memory_8", read_own_memory_8);
    benchmark::RegisterBenchmark("tick_own_agent_id", tick_own_agent_id);
    benchmark::RegisterBenchmark("tick_account_id", tick_account_id);
    benchmark::RegisterBenchmark("context_search/hinted_thread", context_search,
                                 standin::GameHint::main_thread);
    benchmark::RegisterBenchmark("context_search/every_thread", context_search,
                                 standin::GameHint::none);
    SummaryReporter reporter([](const RunTimes& times) {
        print_ratios_to_floor(times, "bare_read", "as a multiple of a bare read");
    });
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
}
