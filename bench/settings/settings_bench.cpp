// What one settings save costs the thread that calls it, the render thread
// in the module: handed to the writer thread (as the module runs), against
// the same save written at once on the calling thread (write, flush, rename,
// flush the folder), and against a bare copy of the file's text. Each keeps
// its worst single save too, since one slow frame is what a user sees.
// A summary with the ratios follows the table.
#include "bench_module.h"
#include "settings/settings.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

// A folder of its own for the run's file, removed at the end.
struct BenchFolder {
    BenchFolder() {
        std::random_device random;
        path = std::filesystem::temp_directory_path() /
               ("murmelo-settings-bench-" + std::to_string(random()));
        std::filesystem::create_directories(path);
    }
    ~BenchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::filesystem::path path;
};

// A settings record as a player who has met a few people has it.
Settings lived_in_settings() {
    Settings s;
    s.input_device = "{0.0.1.00000000}.{5d9b1c1a-7a43-4b8e-9a52-1f0c8b1d2e3f}";
    s.output_device = "{0.0.0.00000000}.{8c2f4e6a-1b3d-4f5a-8e7c-9d0b2a4c6e8f}";
    for (int i = 0; i < 30; ++i)
        s.players["account-" + std::to_string(1000 + i)] = {0.25f + 0.05f * (i % 20), i % 7 == 0};
    s.closed_sections = {"audio"};
    return s;
}

// What the summary shows of a benchmark's last run, in nanoseconds.
struct Figures {
    double mean = 0, p999 = 0, worst = 0;
};
std::map<std::string, Figures> figures;

// Times each call on its own (so every figure includes two clock reads) and
// keeps the mean, the 99.9th percentile and the worst under the benchmark's name.
template <class Call>
void time_each(benchmark::State& state, const char* name, Call call) {
    std::vector<double> samples;
    samples.reserve(static_cast<size_t>(state.max_iterations));
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        call();
        auto end = std::chrono::steady_clock::now();
        samples.push_back(std::chrono::duration<double, std::nano>(end - start).count());
    }
    std::sort(samples.begin(), samples.end());
    double sum = 0;
    for (double sample : samples) sum += sample;
    Figures& kept = figures[name];
    kept = {sum / samples.size(), samples[samples.size() * 999 / 1000], samples.back()};
    state.counters["p999_us"] = kept.p999 / 1000;
    state.counters["worst_us"] = kept.worst / 1000;
}

// Saves one after another, each with a new value, as a slider being dragged.
template <class Save>
void time_saves(benchmark::State& state, const char* name, Settings& s, Save save) {
    int step = 0;
    time_each(state, name, [&] {
        s.speaker_volume = static_cast<float>(++step % 200) / 100;
        save(s);
    });
}

void BM_SaveHandedToTheWriter(benchmark::State& state) {
    BenchModule module;
    BenchFolder folder;
    Settings s = load_settings(folder.path.string());
    s = lived_in_settings();
    settings_writer_start();
    time_saves(state, "BM_SaveHandedToTheWriter", s,
               [](Settings& current) { save_settings(current); });
    settings_writer_stop();
}
BENCHMARK(BM_SaveHandedToTheWriter)->Unit(benchmark::kMicrosecond);

// The save as it was: the whole write and both flushes on the calling thread.
void BM_SaveWrittenAtOnce(benchmark::State& state) {
    BenchModule module;
    BenchFolder folder;
    Settings s = load_settings(folder.path.string());
    s = lived_in_settings();
    time_saves(state, "BM_SaveWrittenAtOnce", s, [](Settings& current) { save_settings(current); });
}
BENCHMARK(BM_SaveWrittenAtOnce)->Unit(benchmark::kMicrosecond);

// What serialising costs, which the writer thread does, not the caller.
void BM_BuildTheFileText(benchmark::State& state) {
    const Settings s = lived_in_settings();
    time_each(state, "BM_BuildTheFileText",
              [&] { benchmark::DoNotOptimize(settings_json_text(s)); });
}
BENCHMARK(BM_BuildTheFileText)->Unit(benchmark::kMicrosecond);

// The floor: copying the file's text once.
void BM_CopyTheFileText(benchmark::State& state) {
    const std::string text = settings_json_text(lived_in_settings());
    std::vector<char> copy(text.size());
    time_each(state, "BM_CopyTheFileText", [&] {
        std::memcpy(copy.data(), text.data(), text.size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    });
}
BENCHMARK(BM_CopyTheFileText);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    const char *handed = "BM_SaveHandedToTheWriter", *at_once = "BM_SaveWrittenAtOnce",
               *copy = "BM_CopyTheFileText";
    if (!figures.count(handed) || !figures.count(at_once) || !figures.count(copy)) return 0;
    const Figures h = figures[handed], w = figures[at_once], c = figures[copy];
    auto row = [](const char* what, const Figures& f) {
        std::printf("%-34s %10.2f us %10.1f us %10.1f us\n", what, f.mean / 1000, f.p999 / 1000,
                    f.worst / 1000);
    };
    std::printf(
        "\nSummary: a save's cost to the calling thread (mean, 99.9th percentile, worst)\n");
    row("handed to the writer thread", h);
    row("written at once, with its flushes", w);
    row("a copy of the file's text", c);
    if (figures.count("BM_BuildTheFileText"))
        row("building the text (on the writer)", figures["BM_BuildTheFileText"]);
    std::printf("handed over / written at once: mean 1/%.0f, 99.9th percentile 1/%.0f\n",
                w.mean / h.mean, w.p999 / h.p999);
    std::printf("handed over / a copy of the %zu-byte text: mean %.0f x\n",
                settings_json_text(lived_in_settings()).size(), h.mean / c.mean);
    return 0;
}
