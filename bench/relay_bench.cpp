// Trigger latency, throughput and the whole program's footprint, side by side
// with a bare forwarder as the floor. Prints a table and one JSON line per
// figure. Run it in a network namespace of its own: it takes UDP port 53535
// (and TCP port 8080 for the whole program).

#include "bench_options.hpp"
#include "bench_stats.hpp"
#include "connect_timing.hpp"
#include "console_capture.hpp"
#include "path_runner.hpp"
#include "program_probe.hpp"
#include "trigger_tally.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr std::array<Path, 4> PATHS{Path::Relay, Path::FloorRequired, Path::FloorPerDatagram, Path::FloorReused};

class Bench {
public:
    Bench(const BenchOptions& options, ConsoleCapture& console, Report& report)
        : options_(options), console_(console), report_(report), runner_(server_, listener_, console_) {}

    int run() {
        for (Path path : PATHS)
            if (("," + options_.paths + ",").find(std::string(",") + pathKey(path) + ",") != std::string::npos)
                paths_.push_back(path);
        if (options_.latency) latency();
        if (options_.throughput) throughput();
        if (!options_.program.empty()) program();
        if (options_.connects > 0) connectTiming();
        targets();
        return failures_ == 0 ? 0 : 1;
    }

private:
    // A run that lost, reordered or duplicated a trigger, or whose console is
    // wrong, is reported and fails the benchmark.
    void check(const std::string& what, const Outcome& outcome) {
        if (outcome.clean()) return;
        ++failures_;
        report_.row("FAILED " + what + ": " + std::to_string(outcome.lost) + " lost, " +
                    std::to_string(outcome.outOfOrder) + " out of order, " +
                    std::to_string(outcome.duplicates) + " duplicated" +
                    (outcome.error.empty() ? "" : "; " + outcome.error));
        report_.json(jsonField("figure", "failure") + "," + jsonField("run", what) + "," +
                     jsonField("lost", outcome.lost) + "," + jsonField("out_of_order", outcome.outOfOrder) +
                     "," + jsonField("duplicates", outcome.duplicates) + "," + jsonField("error", outcome.error));
    }

    void latency() {
        const std::vector<LatencyLoad> loads = latencyLoads(options_.rate);
        std::vector<Contender> contenders;
        for (Path path : paths_)
            contenders.push_back([this, path](std::uint32_t count, const LatencyLoad& load) {
                Outcome outcome = runner_.run(path, count, load.load);
                check(std::string(pathName(path)) + " at " + load.name, outcome);
                return outcome;
            });
        const auto results = runLatencyRounds(options_, loads, contenders);
        for (std::size_t l = 0; l < loads.size(); ++l) {
            const LatencyLoad& load = loads[l];
            report_.heading("Trigger latency at " + load.name + ", " + std::to_string(options_.triggers) +
                            " triggers, median of " + std::to_string(options_.rounds) +
                            " rounds (microseconds from the server's write to the datagram at 127.0.0.1:53535; "
                            "CPU: the whole benchmark process)");
            report_.row(pad("path", 36) + padLeft("p50", 10) + padLeft("p99", 10) + padLeft("p99.9", 10) +
                        padLeft("max", 10) + padLeft("CPU us/trigger", 16));
            std::map<Path, LatencyFigures> medians;
            for (std::size_t k = 0; k < paths_.size(); ++k) {
                const Path path = paths_[k];
                medians[path] = medianFigures(results[l][k].figures);
                const auto& m = medians[path];
                const double cpu = median(results[l][k].cpuUsPerTrigger);
                report_.row(pad(pathName(path), 36) + padLeft(fixed(m.p50), 10) + padLeft(fixed(m.p99), 10) +
                            padLeft(fixed(m.p999), 10) + padLeft(fixed(m.max), 10) + padLeft(fixed(cpu), 16));
                report_.json(jsonField("figure", "latency") + "," + jsonField("load", load.key) + "," +
                             jsonField("path", pathKey(path)) + "," + jsonField("triggers", options_.triggers) +
                             "," + jsonField("rounds", options_.rounds) + "," + figuresJson(m, "_us") + "," +
                             jsonField("cpu_us_per_trigger", cpu));
            }
            for (Path floor : {Path::FloorRequired, Path::FloorPerDatagram, Path::FloorReused}) {
                if (!medians.count(Path::Relay) || !medians.count(floor)) continue;
                const auto& r = medians[Path::Relay];
                const auto& f = medians[floor];
                LatencyFigures ratio{r.p50 / f.p50, r.p99 / f.p99, r.p999 / f.p999, r.max / f.max};
                const double added = r.p50 - f.p50;
                report_.row(pad(std::string("relay / ") + pathName(floor), 36) + padLeft(fixed(ratio.p50, 2), 10) +
                            padLeft(fixed(ratio.p99, 2), 10) + padLeft(fixed(ratio.p999, 2), 10) +
                            padLeft(fixed(ratio.max, 2), 10) + "   median added " + fixed(added) + " us");
                report_.json(jsonField("figure", "latency_ratio") + "," + jsonField("load", load.key) + "," +
                             jsonField("floor", pathKey(floor)) + "," + figuresJson(ratio, "") + "," +
                             jsonField("added_p50_us", added));
                if (load.key != "paced") continue;
                if (floor == Path::FloorPerDatagram) {
                    p99Ratio_ = ratio.p99;
                    addedP50_ = added;
                } else if (floor == Path::FloorRequired) {
                    requiredP50Ratio_ = ratio.p50;
                    requiredP99Ratio_ = ratio.p99;
                } else {
                    reusedP50Ratio_ = ratio.p50;
                }
            }
        }
    }

    void throughput() {
        std::map<Path, std::vector<double>> rates, cpu;
        std::map<Path, Outcome> worst;
        for (unsigned round = 0; round < options_.rounds; ++round) {
            for (std::size_t k = 0; k < paths_.size(); ++k) {
                Path path = paths_[(k + round) % paths_.size()];
                Outcome outcome = runner_.run(path, options_.burst, {Load::Burst, 0});
                check(std::string(pathName(path)) + ", burst", outcome);
                rates[path].push_back(outcome.perSecond);
                cpu[path].push_back(outcome.cpuUsPerTrigger);
                auto& w = worst[path];
                w.lost = std::max(w.lost, outcome.lost);
                w.outOfOrder = std::max(w.outOfOrder, outcome.outOfOrder);
            }
        }
        report_.heading("Throughput, a burst of " + std::to_string(options_.burst) + " triggers, median of " +
                        std::to_string(options_.rounds) +
                        " rounds (first write to last datagram; CPU: the whole benchmark process, server and "
                        "listener included)");
        report_.row(pad("path", 36) + padLeft("triggers/s", 12) + padLeft("lost", 8) + padLeft("reordered", 11) +
                    padLeft("CPU us/trigger", 16));
        for (Path path : paths_) {
            const double rate = median(rates[path]);
            const double cpuPerTrigger = median(cpu[path]);
            report_.row(pad(pathName(path), 36) + padLeft(fixed(rate, 0), 12) +
                        padLeft(std::to_string(worst[path].lost), 8) +
                        padLeft(std::to_string(worst[path].outOfOrder), 11) + padLeft(fixed(cpuPerTrigger), 16));
            report_.json(jsonField("figure", "throughput") + "," + jsonField("path", pathKey(path)) + "," +
                         jsonField("triggers", options_.burst) + "," + jsonField("rounds", options_.rounds) + "," +
                         jsonField("per_s", rate) + "," + jsonField("lost_max", worst[path].lost) + "," +
                         jsonField("out_of_order_max", worst[path].outOfOrder) + "," +
                         jsonField("cpu_us_per_trigger", cpuPerTrigger));
            if (path == Path::Relay) {
                relayRate_ = rate;
                relayClean_ = worst[path].lost == 0 && worst[path].outOfOrder == 0;
            }
            if (path == Path::FloorRequired) requiredRate_ = rate;
        }
    }

    void program() {
        ProgramProbe probe(options_, runner_, report_);
        programFigures_ = probe.run();
        failures_ += programFigures_.failures;
    }

    void connectTiming() {
        ConnectTiming timing(options_, report_);
        failures_ += timing.run();
        connectFigures_ = timing.figures();
    }

    void targets() {
        report_.heading("Targets");
        if (p99Ratio_)
            target("relay/floor p99 at " + fixed(options_.rate, 0) + "/s (socket per trigger) <= 1.5",
                   *p99Ratio_ <= 1.5, fixed(*p99Ratio_, 2));
        if (addedP50_) target("median added latency < 50 us", *addedP50_ < 50, fixed(*addedP50_) + " us");
        if (relayRate_)
            target("throughput >= 100000/s, none lost, order kept", *relayRate_ >= 100000 && relayClean_,
                   fixed(*relayRate_, 0) + "/s");
        // Against the floor that does a plain relay's required work: the
        // console must be off the trigger path to beat it.
        if (requiredP50Ratio_)
            target("relay/required-work floor p50 at " + fixed(options_.rate, 0) + "/s <= 0.9",
                   *requiredP50Ratio_ <= 0.9, fixed(*requiredP50Ratio_, 2));
        if (requiredP99Ratio_)
            target("relay/required-work floor p99 at " + fixed(options_.rate, 0) + "/s <= 1.0",
                   *requiredP99Ratio_ <= 1.0, fixed(*requiredP99Ratio_, 2));
        if (relayRate_ && requiredRate_ && *requiredRate_ > 0)
            target("throughput >= 1.2 x required-work floor", *relayRate_ >= 1.2 * *requiredRate_,
                   fixed(*relayRate_ / *requiredRate_, 2) + " x");
        if (reusedP50Ratio_)
            target("relay/reused-socket floor p50 at " + fixed(options_.rate, 0) + "/s <= 1.3",
                   *reusedP50Ratio_ <= 1.3, fixed(*reusedP50Ratio_, 2));
        target("no trigger lost, reordered or altered; no console line lost", failures_ == 0,
               std::to_string(failures_) + " failed runs");
        for (const auto& [scheme, ratio] : connectFigures_.laterRatio)
            target("press to CONNECTED over " + scheme + ", later connects: relay/floor <= 1.1", ratio <= 1.1,
                   fixed(ratio, 2));
        if (options_.connects > 0)
            target("the connecting press on the GUI thread p99 <= 1 ms", connectFigures_.pressP99Us <= 1000,
                   fixed(connectFigures_.pressP99Us) + " us");
        if (!options_.program.empty()) {
            const auto& p = programFigures_;
            target("window: relay p99 <= 1.5 x floor p99", p.windowP99Ratio <= 1.5, fixed(p.windowP99Ratio, 2));
            target("memory flat after " + std::to_string(options_.burst) + " triggers",
                   p.rssGrowthKb <= p.rssFlatToleranceKb, std::to_string(p.rssGrowthKb) + " kB growth");
            target("idle CPU < 0.1 % of one core", p.idleCpuPercent < 0.1, fixed(p.idleCpuPercent, 3) + " %");
            target("window shown < 0.5 s", p.startupMs < 500, fixed(p.startupMs) + " ms");
        }
    }

    void target(const std::string& name, bool met, const std::string& value) {
        report_.row(pad(name, 58) + (met ? "met    " : "MISSED ") + value);
        report_.json(jsonField("figure", "target") + "," + jsonField("target", name) + "," +
                     jsonField("met", met ? 1.0 : 0.0) + "," + jsonField("value", value));
    }

    static std::string figuresJson(const LatencyFigures& f, const std::string& unit) {
        return jsonField(("p50" + unit).c_str(), f.p50) + "," + jsonField(("p99" + unit).c_str(), f.p99) + "," +
               jsonField(("p999" + unit).c_str(), f.p999) + "," + jsonField(("max" + unit).c_str(), f.max);
    }

    static std::string pad(const std::string& text, std::size_t width) {
        return text.size() >= width ? text + " " : text + std::string(width - text.size(), ' ');
    }
    static std::string padLeft(const std::string& text, std::size_t width) {
        return text.size() >= width ? " " + text : std::string(width - text.size(), ' ') + text;
    }

    const BenchOptions& options_;
    ConsoleCapture& console_;
    Report& report_;
    TriggerTally listener_;
    ws_test::WsTestServer server_{benchServerOptions()};
    PathRunner runner_;
    std::vector<Path> paths_;
    int failures_ = 0;
    std::optional<double> p99Ratio_, addedP50_, relayRate_;
    std::optional<double> requiredP50Ratio_, requiredP99Ratio_, reusedP50Ratio_, requiredRate_;
    bool relayClean_ = false;
    ProgramFigures programFigures_;
    ConnectTiming::Figures connectFigures_;
};

}  // namespace

int main(int argc, char** argv) {
    BenchOptions options;
    std::string problem;
    if (!parseBenchOptions(argc, argv, options, problem)) {
        std::fprintf(stderr, "%s\n%s", problem.c_str(), benchUsage());
        return 2;
    }
    int status = 1;
    try {
        ConsoleCapture console({.record = false, .toFile = true, .path = options.consoleFile});
        Report report(console.terminal());
        if (options.keepConsole) report.row("relay console: " + options.consoleFile);
        Bench bench(options, console, report);
        status = bench.run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "benchmark failed: %s\n", e.what());
    }
    if (!options.keepConsole)
        for (const char* suffix : {"", ".program", ".program-stderr"})
            std::remove((options.consoleFile + suffix).c_str());
    return status;
}
