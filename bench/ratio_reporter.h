// Google Benchmark's table, then every result as a multiple of the floor: the
// benchmark of the given name, measured in the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

struct RatioReporter : benchmark::ConsoleReporter {
    RatioReporter(std::string floor_name, std::string caption)
        : floor(std::move(floor_name)), title(std::move(caption)) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs)
            if (!run.error_occurred)
                times.emplace_back(run.benchmark_name(), run.GetAdjustedRealTime());
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        double floor_time = 0;
        for (auto& [name, time] : times)
            if (name == floor) floor_time = time;
        if (floor_time <= 0) return;
        std::printf("\n%-70s %10s\n", title.c_str(), "ratio");
        for (auto& [name, time] : times)
            std::printf("%-70s %10.2f\n", name.c_str(), time / floor_time);
    }

    std::string floor, title;
    std::vector<std::pair<std::string, double>> times;
};
