#pragma once

#include "bench_options.hpp"
#include "bench_stats.hpp"

#include <map>
#include <string>

// From a press of Connect to the subscription, over ws and wss: the press on
// the calling thread (standing in for the GUI thread) and the time from it to
// the server's receipt of SUBSCRIBE and to the relay's reading of CONNECTED,
// beside a blocking Beast client that takes the same steps (the floor). First
// connects (a fresh client that builds its TLS context from the roots) and
// later ones are reported apart, with the time each step took.
class ConnectTiming {
public:
    ConnectTiming(const BenchOptions& options, Report& report) : options_(options), report_(report) {}

    // Returns the number of failed connects.
    int run();

    // Per scheme ("ws", "wss"): the relay over the floor to CONNECTED on later
    // connects, timed from the press's return, when the GUI thread has its
    // hands free again (the press is judged on its own); and the connecting
    // press's p99.
    struct Figures {
        std::map<std::string, double> laterRatio;
        double pressP99Us = 0;
    };
    const Figures& figures() const { return figures_; }

private:
    const BenchOptions& options_;
    Report& report_;
    Figures figures_;
};
