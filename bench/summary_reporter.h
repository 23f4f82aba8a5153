// A summary after the usual table, from the time of each benchmark: the
// median of its repetitions when it ran with --benchmark_repetitions, else
// its one run.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

struct RunTimes {
    std::map<std::string, double> microseconds; // by benchmark name
    std::vector<std::string> order;             // as they ran

    void add(const std::vector<benchmark::BenchmarkReporter::Run>& runs) {
        using Run = benchmark::BenchmarkReporter::Run;
        for (const Run& run : runs) {
            bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
            if (run.error_occurred || !(median || single)) continue;
            std::string name = run.run_name.str();
            if (microseconds.count(name) == 0) order.push_back(name);
            microseconds[name] =
                run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e6;
        }
    }
    double of(const std::string& name) const {
        auto found = microseconds.find(name);
        return found == microseconds.end() ? 0 : found->second;
    }
};

// The console table, then summary(times) once every benchmark has run.
struct SummaryReporter : benchmark::ConsoleReporter {
    std::function<void(const RunTimes&)> summary;
    RunTimes times;

    explicit SummaryReporter(std::function<void(const RunTimes&)> then)
        : summary(std::move(then)) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        times.add(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        summary(times);
    }
};

// Every result as a multiple of the floor, the benchmark of that name in the same run.
inline void print_ratios_to_floor(const RunTimes& times, const std::string& floor,
                                  const char* caption) {
    double floor_time = times.of(floor);
    if (floor_time <= 0) return;
    std::printf("\n%-70s %10s\n", caption, "ratio");
    for (const std::string& name : times.order)
        std::printf("%-70s %10.2f\n", name.c_str(), times.of(name) / floor_time);
}
