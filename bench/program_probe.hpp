#pragma once

#include "bench_options.hpp"
#include "bench_stats.hpp"
#include "path_runner.hpp"

// The figures that the targets are judged on.
struct ProgramFigures {
    double startupMs = 0;       // median launch to the window's first paint
    double windowP99Ratio = 0;  // window's p99 over the floor's (socket per trigger), paced
    long rssGrowthKb = 0;       // over a second burst, once the first has warmed every buffer
    long rssFlatToleranceKb = 512;
    double idleCpuPercent = 0;  // of one core, connected and idle
    int failures = 0;
};

// The whole program, window included, under a virtual X display: startup
// time, trigger latency (alternating with the floor), throughput, memory and
// idle CPU. It serves the window's local entry (localhost:8080) itself.
class ProgramProbe {
public:
    ProgramProbe(const BenchOptions& options, PathRunner& runner, Report& report)
        : options_(options), runner_(runner), report_(report) {}

    ProgramFigures run();

private:
    const BenchOptions& options_;
    PathRunner& runner_;
    Report& report_;
};
