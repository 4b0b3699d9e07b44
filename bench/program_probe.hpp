#pragma once

#include "bench_options.hpp"
#include "bench_stats.hpp"
#include "path_runner.hpp"

#include <functional>
#include <utility>

// The figures that the targets are judged on.
struct ProgramFigures {
    double startupMs = 0;       // median launch to the window's first paint
    double windowP99Ratio = 0;  // window's p99 over the floor's (socket per trigger), paced
    long rssGrowthKb = 0;       // over a second burst, once the first has warmed every buffer
    long rssFlatToleranceKb = 512;
    double idleCpuPercent = 0;  // of one core, connected and idle
    int failures = 0;
};

// Single cues with the whole program as one more contender beside the
// paths; called once per transport while a program is connected over it.
using CueRuns = std::function<void(Transport transport, const Contender& program)>;

// The whole program, window included, under a virtual X display: startup
// time, trigger latency (alternating with the floor), throughput, memory and
// idle CPU. It serves the window's local entry (localhost:8080) itself. For
// single cues over wss a second program connects to a wss server of its own,
// trusting the tests' authority through the system's certificate folder.
class ProgramProbe {
public:
    ProgramProbe(const BenchOptions& options, PathRunner& runner, Report& report, CueRuns cueRuns)
        : options_(options), runner_(runner), report_(report), cueRuns_(std::move(cueRuns)) {}

    ProgramFigures run();

private:
    const BenchOptions& options_;
    PathRunner& runner_;
    Report& report_;
    CueRuns cueRuns_;
};
