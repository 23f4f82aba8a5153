// What reaching into the game costs: a search for the game context (through
// the hinted thread, and through every thread of the process), the frame
// tick's own_agent_id and account_id once the context is known, and a read of
// 8 bytes through read_own_memory, each against a bare read of a 32-bit value
// through a pointer, measured in the same run.
#include "bench_module.h"
#include "game_standin.h"

#include "game/bridge/bridge.h"
#include "game/game.h"
#include "game/image/game_image.h"
#include "game/integration.h"
#include "game/players/players.h"
#include "game/signatures/tables.h"
#include "shell/tick.h"
#include "summary_reporter.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

struct Game {
    BenchModule module;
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
        if (find_game_context(game_integration()) == nullptr) {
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

// A search from nothing: each with a fresh bridge record, which knows no
// context and no next attempt; the image of the load (with its one pass over
// the signatures) is built before, as the first search of a load finds it.
void context_search(benchmark::State& state, standin::GameHint hint) {
    game();
    standin::game_stop();
    standin::GameOptions options;
    options.executable_path = game().folder + "/game.exe";
    options.hint = hint;
    std::string error;
    if (!standin::game_start(options, &error)) state.SkipWithError(error.c_str());
    Module& module = *game().module.module;
    game_integration_destroy(module.game);
    module.game = game_integration_create();
    const GameImage* image = game_image(*module.game);
    if (image == nullptr)
        state.SkipWithError("no image");
    else
        resolve_game_signature(*image, tls_context_offset_sig);
    for (auto _ : state) {
        state.PauseTiming();
        game_bridge_destroy(module.game->bridge);
        module.game->bridge = game_bridge_create();
        state.ResumeTiming();
        if (find_game_context(*module.game) == nullptr) state.SkipWithError("no context");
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
