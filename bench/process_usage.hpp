#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// What a running process uses, read from /proc (on macOS: the task's totals, see processUsage).
struct ThreadUsage {
    int tid = 0;
    std::string name;
    std::int64_t cpuNs = 0;   // time on a CPU so far
    long wakeups = 0;         // voluntary context switches: each is a sleep ended
};

struct ProcessUsage {
    long rssKb = 0;   // resident now
    long peakKb = 0;  // highest resident so far
    std::vector<ThreadUsage> threads;

    std::int64_t cpuNs() const;
    long wakeups() const;
};

ProcessUsage processUsage(pid_t pid);

// Per thread (matched by id), what `after` used beyond `before`.
std::vector<ThreadUsage> usageBetween(const ProcessUsage& before, const ProcessUsage& after);
