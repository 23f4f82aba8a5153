// What addon_load costs the host's render thread, which it blocks, in a game
// whose executable is 64 MB: the game stand-in's executable grown with filler
// code, published as the running game, so that the load maps it, resolves
// every signature of the module in one pass, finds the game's context and
// registers its handlers. Beside it in the same run, as floors: the same load
// with no game image (the settings, the audio and relay threads, the icons'
// images), and one memchr pass over the executable sections of the same file.
// Each load starts from nothing, as a fresh load of the module does.
#include "fake_host.h"
#include "game_standin.h"

#include "game/image/game_image.h"
#include "shell/addon.h"
#include "shell/host.h"

#include "memchr_floor.h"
#include "summary_reporter.h"

#include <benchmark/benchmark.h>
#include <imgui.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

namespace {

constexpr uint32_t game_megabytes = 64;

struct Fixture {
    std::string folder = make_temp_folder("murmelo-load-bench");
    std::string executable = folder + "/game.exe";
    FakeHost* host = nullptr;
    ImGuiContext* imgui = ImGui::CreateContext();
    std::unique_ptr<GameImage> file; // the executable alone, for the memchr floor
    uint8_t rare_byte = 0;

    Fixture() {
        host = &make_fake_host(); // load attaches the table itself
        host->api.imgui_context = imgui;
    }
    ~Fixture() {
        standin::game_stop();
        detach_fake_host();
        ImGui::DestroyContext(imgui);
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    bool start_game() {
        if (standin::game_running()) return true;
        standin::GameOptions options;
        options.executable_path = executable;
        options.executable_megabytes = game_megabytes;
        std::string error;
        if (!standin::game_start(options, &error)) {
            std::fprintf(stderr, "the game does not start: %s\n", error.c_str());
            return false;
        }
        file = game_image_open_file(executable);
        if (!file) return false;
        std::array<uint64_t, 256> counts{};
        for (const ImageSection& s : file->sections)
            if (s.executable)
                for (uint32_t i = 0; i < s.available; ++i) ++counts[s.data[i]];
        rare_byte =
            static_cast<uint8_t>(std::min_element(counts.begin(), counts.end()) - counts.begin());
        std::printf("game executable: %.1f MB\n", static_cast<double>(file->file_size) / 1048576);
        return true;
    }
};

// Made at first use, ended before main returns: the game's threads stop first.
std::unique_ptr<Fixture>& fixture_holder() {
    static std::unique_ptr<Fixture> f;
    return f;
}
Fixture& fixture() {
    if (!fixture_holder()) fixture_holder() = std::make_unique<Fixture>();
    return *fixture_holder();
}

void load_and_unload(benchmark::State& state, bool game) {
    Fixture& f = fixture();
    if (!game) {
        standin::game_stop();
    } else if (!f.start_game()) {
        state.SkipWithError("no game");
        return;
    }
    for (auto _ : state) {
        addon_load(&f.host->api); // a fresh record: nothing of the last load is known
        state.PauseTiming();
        addon_unload();
        state.ResumeTiming();
    }
    if (game && !f.host->logged("nameplate icons: started"))
        state.SkipWithError("the icons did not start in the game");
}

void addon_load_no_game(benchmark::State& state) {
    load_and_unload(state, false);
}

void addon_load_64mb_game(benchmark::State& state) {
    load_and_unload(state, true);
}

void memchr_pass(benchmark::State& state) {
    Fixture& f = fixture();
    if (!f.start_game()) {
        state.SkipWithError("no game");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(memchr_floor_hits(*f.file, f.rare_byte));
    }
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // The load without a game first: the game, once started, stays for the rest.
    benchmark::RegisterBenchmark("addon_load_no_game", addon_load_no_game)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("memchr_pass", memchr_pass)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("addon_load_64mb_game", addon_load_64mb_game)
        ->Unit(benchmark::kMillisecond);
    SummaryReporter reporter([](const RunTimes& times) {
        const double floor = times.of("memchr_pass");
        const double bare = times.of("addon_load_no_game");
        const double load = times.of("addon_load_64mb_game");
        if (floor <= 0 || load <= 0) return;
        std::printf("\naddon_load in a 64 MB game: %.1f ms (target 250 ms), %.2f x the load "
                    "without a game;\nits game part %.1f ms is %.2f x one memchr pass over the "
                    "executable sections (%.1f ms)\n",
                    load / 1000, load / bare, (load - bare) / 1000, (load - bare) / floor,
                    floor / 1000);
    });
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    fixture_holder().reset();
}
