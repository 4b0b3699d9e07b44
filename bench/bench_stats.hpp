#pragma once

#include <cstdio>
#include <string>
#include <type_traits>
#include <vector>

// Latency figures of one run, in microseconds.
struct LatencyFigures {
    double p50 = 0, p99 = 0, p999 = 0, max = 0;
};

// Nearest-rank percentiles of the samples (which it sorts).
LatencyFigures latencyFigures(std::vector<double>& samplesUs);

// The median of the rounds, figure by figure.
LatencyFigures medianFigures(const std::vector<LatencyFigures>& rounds);

double median(std::vector<double> values);

// The table for people and one JSON line per figure for machines, both on the
// benchmark's own output (the relay's console goes elsewhere).
class Report {
public:
    explicit Report(std::FILE* out) : out_(out) {}

    void heading(const std::string& title);
    void row(const std::string& text);
    // One JSON object; `fields` is the inside of the braces.
    void json(const std::string& fields);

private:
    std::FILE* out_;
};

// Small helpers to build JSON fields.
std::string jsonField(const char* name, const std::string& text);
std::string jsonField(const char* name, double number);
template <class Int, std::enable_if_t<std::is_integral_v<Int>, int> = 0>
std::string jsonField(const char* name, Int number) {
    std::string out = "\"";
    out.append(name).append("\":").append(std::to_string(number));
    return out;
}
std::string fixed(double value, int decimals = 1);
