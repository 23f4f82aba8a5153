// What one settings save costs the thread that calls it, the render thread
// in the module: handed to the writer thread (as the module runs), against
// the same save written at once on the calling thread (write, flush, rename,
// flush the folder), and against a bare copy of the file's text. Each keeps
// its worst single save too, since one slow frame is what a user sees.
// A summary with the ratios follows the table.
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

// Times each call on its own; the 99.9th percentile and the worst go into
// the counters "p999_us" and "worst_us".
template <class Call>
void time_each(benchmark::State& state, Call call) {
    std::vector<double> samples;
    samples.reserve(1 << 20);
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        call();
        auto end = std::chrono::steady_clock::now();
        if (samples.size() < samples.capacity())
            samples.push_back(std::chrono::duration<double, std::nano>(end - start).count());
    }
    std::sort(samples.begin(), samples.end());
    state.counters["p999_us"] = samples[samples.size() * 999 / 1000] / 1000;
    state.counters["worst_us"] = samples.back() / 1000;
}

// Saves one after another, each with a new value, as a slider being dragged.
template <class Save>
void time_saves(benchmark::State& state, Settings& s, Save save) {
    int step = 0;
    time_each(state, [&] {
        s.speaker_volume = static_cast<float>(++step % 200) / 100;
        save(s);
    });
}

void BM_SaveHandedToTheWriter(benchmark::State& state) {
    BenchFolder folder;
    Settings s = load_settings(folder.path.string());
    s = lived_in_settings();
    settings_writer_start();
    time_saves(state, s, [](Settings& current) { save_settings(current); });
    settings_writer_stop();
}
BENCHMARK(BM_SaveHandedToTheWriter)->Unit(benchmark::kMicrosecond);

// The save as it was: the whole write and both flushes on the calling thread.
void BM_SaveWrittenAtOnce(benchmark::State& state) {
    BenchFolder folder;
    Settings s = load_settings(folder.path.string());
    s = lived_in_settings();
    time_saves(state, s, [](Settings& current) { save_settings(current); });
}
BENCHMARK(BM_SaveWrittenAtOnce)->Unit(benchmark::kMicrosecond);

// The floor: copying the file's text once.
void BM_CopyTheFileText(benchmark::State& state) {
    const std::string text = settings_json_text(lived_in_settings());
    std::vector<char> copy(text.size());
    time_each(state, [&] {
        std::memcpy(copy.data(), text.data(), text.size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    });
    state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_CopyTheFileText);

// Keeps each benchmark's time (ns per iteration) and counters for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> ns;
    std::map<std::string, std::map<std::string, double>> counters;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration) continue;
            const std::string name = run.benchmark_name();
            ns[name] =
                run.GetAdjustedRealTime() * (run.time_unit == benchmark::kMicrosecond ? 1000 : 1);
            for (const auto& [key, counter] : run.counters) counters[name][key] = counter.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const char *handed = "BM_SaveHandedToTheWriter", *at_once = "BM_SaveWrittenAtOnce",
               *copy = "BM_CopyTheFileText";
    if (!reporter.ns.count(handed) || !reporter.ns.count(at_once) || !reporter.ns.count(copy))
        return 0;
    auto figure = [&](const char* name, const char* counter) {
        return reporter.counters[name][counter];
    };
    const double h = reporter.ns[handed], w = reporter.ns[at_once], c = reporter.ns[copy];
    std::printf("\nSummary (times on the calling thread: mean, 99.9th percentile, worst)\n");
    std::printf("a save handed to the writer:  %9.2f us %9.1f us %9.1f us\n", h / 1000,
                figure(handed, "p999_us"), figure(handed, "worst_us"));
    std::printf("the same save written at once: %9.1f us %9.1f us %9.1f us\n", w / 1000,
                figure(at_once, "p999_us"), figure(at_once, "worst_us"));
    std::printf("a copy of the %.0f-byte text:  %9.3f us %9.1f us %9.1f us\n",
                reporter.counters[copy]["bytes"], c / 1000, figure(copy, "p999_us"),
                figure(copy, "worst_us"));
    std::printf("handed over / written at once: mean 1/%.0f, 99.9th percentile 1/%.0f\n", w / h,
                figure(at_once, "p999_us") / figure(handed, "p999_us"));
    std::printf("handed over / copying the text: mean %.0f x\n", h / c);
    return 0;
}
