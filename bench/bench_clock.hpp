#pragma once

#include <cstdint>
#include <ctime>

// Durations across processes (a launch to the window's first paint, idle spells).
inline std::int64_t monoNowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}
