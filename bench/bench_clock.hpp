#pragma once

#include <cstdint>
#include <ctime>

// Send and receive times are taken on the clock that the kernel stamps received
// datagrams with, so the listener's own wake-up never counts as relay latency.
inline std::int64_t wallNowNs() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

inline std::int64_t monoNowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}
