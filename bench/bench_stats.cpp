/*
 * Sorts samples into percentiles, takes medians over rounds, and prints the results as text rows
 * and JSON lines. A benchmark usually passes each round through latencyFigures, joins the rounds
 * with medianFigures, and hands the text built by fixed and jsonField to Report.
 */
#include "bench_stats.hpp"

#include <algorithm>
#include <cmath>

namespace {

// Expects sorted input. The rank is rounded up: half of 5 samples is 2.5, so the third is taken.
// Below 1000 samples the 0.999 rank is the last one, making p999 equal to max. The clamp keeps the
// index in range at either end.
double percentile(const std::vector<double>& sorted, double fraction) {
    if (sorted.empty()) return 0;
    auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(sorted.size())));
    return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

}  // namespace

LatencyFigures latencyFigures(std::vector<double>& samplesUs) {
    std::sort(samplesUs.begin(), samplesUs.end());
    LatencyFigures f;
    f.p50 = percentile(samplesUs, 0.50);
    f.p99 = percentile(samplesUs, 0.99);
    f.p999 = percentile(samplesUs, 0.999);
    f.max = samplesUs.empty() ? 0 : samplesUs.back();
    return f;
}

// Takes a copy, so the caller's order survives. An even count averages the middle two: 1, 2, 4, 10
// gives 3.
double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    std::size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Each figure gets its own median, so p50 and max in the result may stem from different rounds.
LatencyFigures medianFigures(const std::vector<LatencyFigures>& rounds) {
    auto of = [&](double LatencyFigures::*field) {
        std::vector<double> values;
        for (const auto& r : rounds) values.push_back(r.*field);
        return median(values);
    };
    return {of(&LatencyFigures::p50), of(&LatencyFigures::p99), of(&LatencyFigures::p999),
            of(&LatencyFigures::max)};
}

void Report::heading(const std::string& title) {
    std::fprintf(out_, "\n%s\n", title.c_str());
    std::fflush(out_);
}

void Report::row(const std::string& text) {
    std::fprintf(out_, "  %s\n", text.c_str());
    std::fflush(out_);
}

void Report::json(const std::string& fields) {
    std::fprintf(out_, "{%s}\n", fields.c_str());
    std::fflush(out_);
}

std::string jsonField(const char* name, const std::string& text) {
    std::string out = "\"";
    out += name;
    out += "\":\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

std::string jsonField(const char* name, double number) {
    char buffer[64];
    // JSON has no infinity or NaN, so those become null.
    if (std::isfinite(number)) std::snprintf(buffer, sizeof buffer, "\"%s\":%.3f", name, number);
    else std::snprintf(buffer, sizeof buffer, "\"%s\":null", name);
    return buffer;
}

std::string fixed(double value, int decimals) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    return buffer;
}
