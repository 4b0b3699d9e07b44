// Trigger latency, throughput, single cues and the whole program's footprint,
// over ws and wss, side by side with a bare forwarder as the floor. Prints a
// table and one JSON line per figure. Run it in a network namespace of its
// own: it takes UDP port 53535 (and TCP port 8080 for the whole program).

#include "bench_options.hpp"
#include "bench_stats.hpp"
#include "connect_timing.hpp"
#include "console_capture.hpp"
#include "floor_process.hpp"
#include "path_runner.hpp"
#include "program_probe.hpp"
#include "trigger_tally.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

// The key's suffix of a floor run in a process of its own.
constexpr const char* OWN_PROCESS = "_own_process";

constexpr std::array<Path, 4> PATHS{Path::Relay, Path::FloorRequired, Path::FloorPerDatagram, Path::FloorReused};

// Runs the chosen measurements one after another. Each prints its rows and JSON lines and leaves
// the figures that have targets in figures_, programFigures_ or connectFigures_, which targets()
// reads at the end. Failed runs add to failures_, and that count alone sets the result of run().
class Bench {
public:
    Bench(const BenchOptions& options, ConsoleCapture& console, Report& report)
        : options_(options), console_(console), report_(report), runner_(server_, tlsServer_, listener_, console_) {}

    // Returns 0 if no run failed and 1 otherwise. A missed target does not count, since target()
    // leaves failures_ alone.
    int run() {
        // The commas around both strings make the match a whole entry: the list "wss" becomes
        // ",wss,", which does not contain ",ws,". Spaces are not trimmed, so an entry written
        // after a comma and a space is not found.
        auto listed = [](const std::string& list, const char* key) {
            return ("," + list + ",").find(std::string(",") + key + ",") != std::string::npos;
        };
        for (Path path : PATHS)
            if (listed(options_.paths, pathKey(path))) paths_.push_back(path);
        for (Transport transport : {Transport::Ws, Transport::Wss})
            if (listed(options_.transports, transportKey(transport))) transports_.push_back(transport);
        for (Transport transport : transports_) {
            if (options_.latency) latency(transport);
            if (options_.throughput) throughput(transport);
        }
        // With a program, the single cues run from inside program(), while it is connected, so
        // that it can take turns with the paths. The cues option is not consulted here in that
        // case.
        if (!options_.program.empty()) {
            program();
        } else if (options_.cues) {
            for (Transport transport : transports_) singleCues(transport, nullptr);
        }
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

    // Wraps one path as a callable for runLatencyRounds(), which supplies the count and the load.
    // A run that fails check() is counted, but its outcome is still returned. The callable holds
    // this, so it must not outlive the Bench.
    Contender pathContender(Path path, Transport transport) {
        return [this, path, transport](std::uint32_t count, const LatencyLoad& load) {
            Outcome outcome = runner_.run(path, transport, count, load.load);
            check(std::string(pathName(path)) + " over " + transportKey(transport) + " at " + load.name, outcome);
            return outcome;
        };
    }

    void latency(Transport transport) {
        const std::vector<LatencyLoad> loads = latencyLoads(options_.rate);
        std::vector<Contender> contenders;
        for (Path path : paths_) contenders.push_back(pathContender(path, transport));
        // Results are indexed by load and then by contender. contenders was filled from paths_ in
        // order, so results[l][k] belongs to paths_[k].
        const auto results = runLatencyRounds(options_, loads, contenders);
        Figures& figures = figures_[transport];
        for (std::size_t l = 0; l < loads.size(); ++l) {
            const LatencyLoad& load = loads[l];
            report_.heading("Trigger latency over " + std::string(transportKey(transport)) + " at " + load.name +
                            ", " + std::to_string(options_.triggers) + " triggers, median of " +
                            std::to_string(options_.rounds) +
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
                report_.json(jsonField("figure", "latency") + "," + jsonField("transport", transportKey(transport)) +
                             "," + jsonField("load", load.key) + "," + jsonField("path", pathKey(path)) + "," + jsonField("triggers", options_.triggers) +
                             "," + jsonField("rounds", options_.rounds) + "," + figuresJson(m, "_us") + "," +
                             jsonField("cpu_us_per_trigger", cpu));
            }
            for (Path floor : {Path::FloorRequired, Path::FloorPerDatagram, Path::FloorReused}) {
                // A ratio needs both sides: without the relay or this floor among the chosen paths
                // there is no row, and the target's figure stays unset.
                if (!medians.count(Path::Relay) || !medians.count(floor)) continue;
                const auto& r = medians[Path::Relay];
                const auto& f = medians[floor];
                // These are ratios of the two medians, not a median of ratios per round. With a
                // relay p50 of 30 us and a floor p50 of 20 us, ratio.p50 is 1.50 and added is 10
                // us.
                LatencyFigures ratio{r.p50 / f.p50, r.p99 / f.p99, r.p999 / f.p999, r.max / f.max};
                const double added = r.p50 - f.p50;
                report_.row(pad(std::string("relay / ") + pathName(floor), 36) + padLeft(fixed(ratio.p50, 2), 10) +
                            padLeft(fixed(ratio.p99, 2), 10) + padLeft(fixed(ratio.p999, 2), 10) +
                            padLeft(fixed(ratio.max, 2), 10) + "   median added " + fixed(added) + " us");
                report_.json(jsonField("figure", "latency_ratio") + "," +
                             jsonField("transport", transportKey(transport)) + "," + jsonField("load", load.key) +
                             "," + jsonField("floor", pathKey(floor)) + "," + figuresJson(ratio, "") + "," +
                             jsonField("added_p50_us", added));
                // The row and the JSON line are already written. Only the paced load goes on to
                // the targets, so other loads are reported without being judged.
                if (load.key != "paced") continue;
                if (floor == Path::FloorPerDatagram) {
                    figures.socketP50Ratio = ratio.p50;
                    figures.socketP99Ratio = ratio.p99;
                    figures.addedP50 = added;
                } else if (floor == Path::FloorRequired) {
                    figures.requiredP50Ratio = ratio.p50;
                    figures.requiredP99Ratio = ratio.p99;
                } else {
                    figures.reusedP50Ratio = ratio.p50;
                }
            }
        }
    }

    void throughput(Transport transport) {
        std::map<Path, std::vector<double>> rates, cpu;
        std::map<Path, Outcome> worst;
        Figures& figures = figures_[transport];
        Load burst{Load::Burst, 0};
        burst.prepared = options_.preparedBurst;
        for (unsigned round = 0; round < options_.rounds; ++round) {
            for (std::size_t k = 0; k < paths_.size(); ++k) {
                // Each round starts one path further on, so that the paths trade places: with
                // three paths, round 0 runs 0, 1, 2 and round 1 runs 1, 2, 0. With no paths the
                // loop body, and with it a modulo by zero, is not reached.
                Path path = paths_[(k + round) % paths_.size()];
                Outcome outcome = runner_.run(path, transport, options_.burst, burst);
                check(std::string(pathName(path)) + " over " + transportKey(transport) + ", burst", outcome);
                rates[path].push_back(outcome.perSecond);
                cpu[path].push_back(outcome.cpuUsPerTrigger);
                // The rate is a median, which would hide one bad round, so loss and reordering are
                // kept as the largest value of any round instead.
                auto& w = worst[path];
                w.lost = std::max(w.lost, outcome.lost);
                w.outOfOrder = std::max(w.outOfOrder, outcome.outOfOrder);
            }
        }
        report_.heading("Throughput over " + std::string(transportKey(transport)) + ", a burst of " +
                        std::to_string(options_.burst) + " triggers, median of " +
                        std::to_string(options_.rounds) +
                        " rounds (" +
                        (burst.prepared ? "prepared by the server ahead; first byte written"
                                        : "written live; first write") +
                        " to last datagram; CPU: the whole benchmark process, server and listener included)");
        report_.row(pad("path", 36) + padLeft("triggers/s", 12) + padLeft("lost", 8) + padLeft("reordered", 11) +
                    padLeft("CPU us/trigger", 16));
        for (Path path : paths_) {
            const double rate = median(rates[path]);
            const double cpuPerTrigger = median(cpu[path]);
            report_.row(pad(pathName(path), 36) + padLeft(fixed(rate, 0), 12) +
                        padLeft(std::to_string(worst[path].lost), 8) +
                        padLeft(std::to_string(worst[path].outOfOrder), 11) + padLeft(fixed(cpuPerTrigger), 16));
            report_.json(jsonField("figure", "throughput") + "," + jsonField("transport", transportKey(transport)) +
                         "," + jsonField("path", pathKey(path)) + "," +
                         jsonField("source", std::string(burst.prepared ? "prepared" : "live")) + "," +
                         jsonField("triggers", options_.burst) + "," + jsonField("rounds", options_.rounds) + "," +
                         jsonField("per_s", rate) + "," + jsonField("lost_max", worst[path].lost) + "," +
                         jsonField("out_of_order_max", worst[path].outOfOrder) + "," +
                         jsonField("cpu_us_per_trigger", cpuPerTrigger));
            if (path == Path::Relay) {
                figures.relayRate = rate;
                figures.relayClean = worst[path].lost == 0 && worst[path].outOfOrder == 0;
            }
            if (path == Path::FloorRequired) figures.requiredRate = rate;
        }
    }

    // Single cues as a show sends them: an idle relay between cues. Every
    // path, and the whole program when one runs, take turns round by round.
    void singleCues(Transport transport, const Contender* program) {
        // A copy, so that the cue count can stand in for triggers and segment without touching
        // options_, which the other measurements share.
        BenchOptions cues = options_;
        cues.triggers = cues.segment = options_.cueCount;
        // Cut to whole milliseconds: 4 cues a second give 250, 3 give 333.
        const auto period = std::chrono::milliseconds(static_cast<long>(1000 / options_.cueRate));
        const std::vector<LatencyLoad> loads{{fixed(options_.cueRate, 0) + "/s", "single_cues",
                                              {Load::Paced, options_.cueRate, 0, period}}};
        std::vector<Contender> contenders;
        // contenders, names and keys run in parallel: entry c of each describes the same
        // contender, so the three are pushed together.
        std::vector<std::string> names, keys;
        if (program) {
            contenders.push_back(*program);
            names.push_back("whole program (window, Xvfb)");
            keys.push_back("program");
        }
        for (Path path : paths_) {
            contenders.push_back(pathContender(path, transport));
            names.push_back(pathName(path));
            keys.push_back(pathKey(path));
        }
        // The whole program is a process of its own: so are the floors it is
        // judged by.
        if (program) {
            for (Path path : paths_) {
                // The program's cue targets use these two floors. One that was not chosen in the
                // options is not in paths_ and gets no process either.
                if (path != Path::FloorRequired && path != Path::FloorPerDatagram) continue;
                contenders.push_back(floorProcessContender(path, transport));
                names.push_back(std::string(pathName(path)) + ", own process");
                // The same path is already listed as a run from this process, so the suffix is
                // what keeps the two apart in medians.
                keys.push_back(std::string(pathKey(path)) + OWN_PROCESS);
            }
        }
        // loads has one entry, hence [0]. The plain auto copies that entry, which matters because
        // the returned container is gone after this statement.
        const auto results = runLatencyRounds(cues, loads, contenders)[0];
        report_.heading("Single cues over " + std::string(transportKey(transport)) + " at " + loads[0].name + ", " +
                        std::to_string(options_.cueCount) + " cues a round, median of " +
                        std::to_string(options_.rounds) + " rounds, paths alternating (microseconds)");
        report_.row(pad("path", 52) + padLeft("p50", 10) + padLeft("p99", 10) + padLeft("max", 10));
        std::map<std::string, LatencyFigures> medians;
        for (std::size_t c = 0; c < contenders.size(); ++c) {
            const LatencyFigures m = medianFigures(results[c].figures);
            medians[keys[c]] = m;
            report_.row(pad(names[c], 52) + padLeft(fixed(m.p50), 10) + padLeft(fixed(m.p99), 10) +
                        padLeft(fixed(m.max), 10));
            report_.json(jsonField("figure", "single_cue_latency") + "," +
                         jsonField("transport", transportKey(transport)) + "," + jsonField("path", keys[c]) + "," +
                         jsonField("cues", options_.cueCount) + "," + jsonField("per_s", options_.cueRate) + "," +
                         jsonField("rounds", options_.rounds) + "," + jsonField("p50_us", m.p50) + "," +
                         jsonField("p99_us", m.p99) + "," + jsonField("max_us", m.max));
        }
        Figures& figures = figures_[transport];
        // The floors in processes of their own come first, because the figures below keep the
        // first ratio they meet and the other floors serve as the fallback.
        const std::vector<std::string> floors{
            std::string(pathKey(Path::FloorRequired)) + OWN_PROCESS, std::string(pathKey(Path::FloorPerDatagram)) + OWN_PROCESS,
            pathKey(Path::FloorRequired), pathKey(Path::FloorPerDatagram), pathKey(Path::FloorReused)};
        for (const char* over : {"program", "relay"}) {
            if (!medians.count(over)) continue;
            for (const std::string& floor : floors) {
                if (!medians.count(floor)) continue;
                // The relay's core runs in the server's process, as the floors on its threads do.
                if (std::string(over) == "relay" && floor.ends_with(OWN_PROCESS)) continue;
                const auto& r = medians[over];
                const auto& f = medians[floor];
                const LatencyFigures ratio{r.p50 / f.p50, r.p99 / f.p99, 0, r.max / f.max};
                // The search is sure to hit: floor is a key of medians, and medians was filled
                // from keys.
                const std::string floorName = names[std::find(keys.begin(), keys.end(), floor) - keys.begin()];
                report_.row(pad(std::string(over) + " / " + floorName, 52) + padLeft(fixed(ratio.p50, 2), 10) +
                            padLeft(fixed(ratio.p99, 2), 10) + padLeft(fixed(ratio.max, 2), 10) +
                            "   median added " + fixed(r.p50 - f.p50) + " us");
                report_.json(jsonField("figure", "single_cue_ratio") + "," +
                             jsonField("transport", transportKey(transport)) + "," + jsonField("path", over) + "," +
                             jsonField("floor", floor) + "," + jsonField("p50", ratio.p50) + "," +
                             jsonField("p99", ratio.p99) + "," + jsonField("max", ratio.max));
                // The relay's ratios are shown beside the program's but feed no target from here.
                if (std::string(over) != "program") continue;
                // Judged by the floors in processes of their own where they ran.
                const bool required = floor.rfind(pathKey(Path::FloorRequired), 0) == 0;
                // rfind with position 0 can match at the start alone, so this is a prefix test
                // that accepts the key with and without the suffix.
                const bool socket = floor.rfind(pathKey(Path::FloorPerDatagram), 0) == 0;
                // A figure that is already set is left alone: once the floor in its own process
                // has given 1.05, a later 0.98 from the other kind changes nothing.
                if (required && !figures.cueRequiredP50Ratio) {
                    figures.cueRequiredP50Ratio = ratio.p50;
                    figures.cueRequiredP99Ratio = ratio.p99;
                    figures.cueFloorsOwnProcess = floor.ends_with(OWN_PROCESS);
                } else if (socket && !figures.cueSocketP50Ratio) {
                    figures.cueSocketP50Ratio = ratio.p50;
                }
            }
        }
    }

    Contender floorProcessContender(Path path, Transport transport) {
        return [this, path, transport](std::uint32_t count, const LatencyLoad& load) {
            // Built at the first own-process run and then shared by later ones, so a benchmark
            // without a program does not create it.
            if (!floorProcesses_) floorProcesses_.emplace(runner_);
            const unsigned short port = (transport == Transport::Wss ? tlsServer_ : server_).port();
            Outcome outcome = floorProcesses_->run(path, transport, port, count, load.load);
            check(std::string(pathName(path)) + ", own process, over " + transportKey(transport) + " at " + load.name,
                  outcome);
            return outcome;
        };
    }

    // The probe calls back while the program is connected, so singleCues() runs inside
    // probe.run(), before programFigures_ is assigned.
    void program() {
        ProgramProbe probe(options_, runner_, report_,
                           [this](Transport transport, const Contender& program) {
                               // The probe may connect over a transport that the options left out.
                               // It is skipped here, so that it gets no table of cues and no entry
                               // in figures_.
                               if (std::find(transports_.begin(), transports_.end(), transport) != transports_.end())
                                   singleCues(transport, &program);
                           });
        programFigures_ = probe.run();
        // The probe's own failures are added here. Those of the paths that ran in singleCues()
        // were counted by check() as they happened.
        failures_ += programFigures_.failures;
    }

    void connectTiming() {
        ConnectTiming timing(options_, report_);
        failures_ += timing.run();
        connectFigures_ = timing.figures();
    }

    // An unset figure means that its measurement was switched off or a path it needs was left out,
    // so its target is skipped and not reported as missed.
    void targets() {
        report_.heading("Targets");
        const std::string rate = fixed(options_.rate, 0) + "/s";
        const std::string cueRate = fixed(options_.cueRate, 0) + "/s";
        for (Transport transport : transports_) {
            const Figures& f = figures_[transport];
            const std::string over = std::string(" over ") + transportKey(transport);
            const bool ws = transport == Transport::Ws;
            if (ws) {
                // The earlier targets, kept beside the later ones.
                if (f.socketP99Ratio)
                    target("relay/floor p99 at " + rate + " (socket per trigger) <= 1.5" + over, *f.socketP99Ratio <= 1.5,
                           fixed(*f.socketP99Ratio, 2));
                if (f.addedP50) target("median added latency < 50 us" + over, *f.addedP50 < 50, fixed(*f.addedP50) + " us");
                if (f.relayRate)
                    target("throughput >= 100000/s, none lost, order kept" + over,
                           *f.relayRate >= 100000 && f.relayClean, fixed(*f.relayRate, 0) + "/s");
            }
            // Against the floor that does a plain relay's required work: the
            // console must be off the trigger path to beat it. Over ws the
            // figures reached are to be held; over wss they are the goal.
            const std::string p50Goal = ws ? "0.95" : "1.0", p99Goal = ws ? "1.0" : "1.1";
            // The goals are text so that the printed limit and the compared one cannot drift
            // apart: "0.95" goes into the name as it stands and through std::stod into the test.
            if (f.requiredP50Ratio)
                target("relay/required-work floor p50 at " + rate + " <= " + p50Goal + over,
                       *f.requiredP50Ratio <= std::stod(p50Goal), fixed(*f.requiredP50Ratio, 2));
            if (f.requiredP99Ratio)
                target("relay/required-work floor p99 at " + rate + " <= " + p99Goal + over,
                       *f.requiredP99Ratio <= std::stod(p99Goal), fixed(*f.requiredP99Ratio, 2));
            // The test for a rate above 0 protects the division below. A relay at 150000/s against
            // a floor at 120000/s gives 1.25 x and meets the target.
            if (f.relayRate && f.requiredRate && *f.requiredRate > 0)
                target("throughput >= 1.2 x required-work floor" + over, *f.relayRate >= 1.2 * *f.requiredRate,
                       fixed(*f.relayRate / *f.requiredRate, 2) + " x");
            // Judged over wss alone; over ws it is the p99 against this same floor that has a
            // target, above.
            if (!ws && f.socketP50Ratio)
                target("relay/socket-per-trigger floor p50 at " + rate + " <= 1.15" + over, *f.socketP50Ratio <= 1.15,
                       fixed(*f.socketP50Ratio, 2));
            // One socket per trigger is the rule: the reused socket is this
            // machine's limit, shown but no goal.
            if (f.reusedP50Ratio)
                report_.row(pad("relay/reused-socket floor p50 at " + rate + over, 58) + "(limit) " +
                            fixed(*f.reusedP50Ratio, 2));
            const std::string floors = f.cueFloorsOwnProcess ? " (floors in processes of their own)" : "";
            if (f.cueRequiredP50Ratio)
                target("program/required-work floor p50, cues at " + cueRate + " <= 1.0" + over + floors,
                       *f.cueRequiredP50Ratio <= 1.0, fixed(*f.cueRequiredP50Ratio, 2));
            if (f.cueRequiredP99Ratio)
                target("program/required-work floor p99, cues at " + cueRate + " <= 1.2" + over + floors,
                       *f.cueRequiredP99Ratio <= 1.2, fixed(*f.cueRequiredP99Ratio, 2));
            if (f.cueSocketP50Ratio)
                target("program/socket-per-trigger floor p50, cues at " + cueRate + " <= 1.2" + over + floors,
                       *f.cueSocketP50Ratio <= 1.2, fixed(*f.cueSocketP50Ratio, 2));
        }
        // failures_ covers the checked runs, the probe and the connect timing, so this line has to
        // come after all of them. The same count sets the result of run().
        target("no trigger lost, reordered or altered; no console line lost", failures_ == 0,
               std::to_string(failures_) + " failed runs");
        for (const auto& [scheme, ratio] : connectFigures_.laterRatio)
            target("press's return to CONNECTED over " + scheme + ", later connects: relay/floor <= 1.1", ratio <= 1.1,
                   fixed(ratio, 2));
        if (options_.connects > 0)
            target("the connecting press on the GUI thread p99 <= 1 ms", connectFigures_.pressP99Us <= 1000,
                   fixed(connectFigures_.pressP99Us) + " us");
        // Without this guard a benchmark with no program would report these targets as met,
        // because ProgramFigures starts at zero: a growth of 0 kB is within the 512 kB tolerance.
        if (!options_.program.empty() && options_.footprint) {
            const auto& p = programFigures_;
            target("window: relay p99 <= 1.5 x floor p99", p.windowP99Ratio <= 1.5, fixed(p.windowP99Ratio, 2));
            target("memory flat after " + std::to_string(options_.burst) + " triggers",
                   p.rssGrowthKb <= p.rssFlatToleranceKb, std::to_string(p.rssGrowthKb) + " kB growth");
            // Three decimals, because the limit is 0.1 %: 0.047 would read as 0.0 with one.
            target("idle CPU < 0.1 % of one core", p.idleCpuPercent < 0.1, fixed(p.idleCpuPercent, 3) + " %");
            target("window shown < 0.5 s", p.startupMs < 500, fixed(p.startupMs) + " ms");
        }
    }

    // The JSON line carries met as 1 or 0, and the value as the same text as the table, unit
    // included, such as "1.25 x".
    void target(const std::string& name, bool met, const std::string& value) {
        report_.row(pad(name, 58) + (met ? "met    " : "MISSED ") + value);
        report_.json(jsonField("figure", "target") + "," + jsonField("target", name) + "," +
                     jsonField("met", met ? 1.0 : 0.0) + "," + jsonField("value", value));
    }

    // unit is appended to each field name, so "_us" gives p50_us and p999_us. Ratios pass no unit
    // and keep the bare names.
    static std::string figuresJson(const LatencyFigures& f, const std::string& unit) {
        return jsonField(("p50" + unit).c_str(), f.p50) + "," + jsonField(("p99" + unit).c_str(), f.p99) + "," +
               jsonField(("p999" + unit).c_str(), f.p999) + "," + jsonField(("max" + unit).c_str(), f.max);
    }

    // Text as wide as the column or wider is kept whole and gets one space, so columns may shift
    // but do not run together: with width 5, "ab" gets three spaces and "abcdef" one.
    static std::string pad(const std::string& text, std::size_t width) {
        return text.size() >= width ? text + " " : text + std::string(width - text.size(), ' ');
    }
    // The mirror of pad() for numbers, which line up on the right: width 10 puts six spaces before
    // "12.3".
    static std::string padLeft(const std::string& text, std::size_t width) {
        return text.size() >= width ? " " + text : std::string(width - text.size(), ' ') + text;
    }

    const BenchOptions& options_;
    ConsoleCapture& console_;
    Report& report_;
    // The figures that the targets of one transport are judged on.
    struct Figures {
        // Unset means not measured, which a plain 0 could not tell apart from a result.
        std::optional<double> socketP50Ratio, socketP99Ratio, addedP50, relayRate;
        std::optional<double> requiredP50Ratio, requiredP99Ratio, reusedP50Ratio, requiredRate;
        std::optional<double> cueRequiredP50Ratio, cueRequiredP99Ratio, cueSocketP50Ratio;  // the whole program's
        bool cueFloorsOwnProcess = false;  // those ratios are against floors in processes of their own
        bool relayClean = false;
    };

    // The order of these members matters: runner_ is constructed from the listener and both
    // servers, so they are declared before it, built earlier and destroyed later.
    TriggerTally listener_;
    ws_test::WsTestServer server_{benchServerOptions()};
    ws_test::WsTestServer tlsServer_{benchTlsServerOptions()};
    PathRunner runner_;
    std::vector<Path> paths_;
    std::vector<Transport> transports_;
    int failures_ = 0;
    std::map<Transport, Figures> figures_;
    // Declared after runner_, which it is built from, so it is destroyed first. It stays empty
    // until a callable from floorProcessContender() runs.
    std::optional<FloorProcesses> floorProcesses_;
    ProgramFigures programFigures_;
    ConnectTiming::Figures connectFigures_;
};

}  // namespace

int main(int argc, char** argv) {
    // The same executable can serve as a floor's own process: a status of 0 or more means that it
    // did and ends it here, before its arguments reach parseBenchOptions(). A negative status goes
    // on to the benchmark.
    if (const int status = runFloorProcess(argc, argv); status >= 0) return status;
    BenchOptions options;
    std::string problem;
    if (!parseBenchOptions(argc, argv, options, problem)) {
        std::fprintf(stderr, "%s\n%s", problem.c_str(), benchUsage());
        return 2;
    }
    // Starts at 1 so that an exception, which skips the assignment below, still ends in a failing
    // exit status.
    int status = 1;
    try {
        // The three objects build on one another in this order: report writes to the console's
        // terminal(), and bench uses both. They are destroyed in reverse when the try block ends.
        ConsoleCapture console({.record = false, .toFile = true, .path = options.consoleFile});
        Report report(console.terminal());
        if (options.keepConsole) report.row("relay console: " + options.consoleFile);
        Bench bench(options, console, report);
        status = bench.run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "benchmark failed: %s\n", e.what());
    }
    // Comes after the try block, so the console capture is destroyed before its file is removed,
    // also when an exception was thrown. The result of remove is ignored, so a file that does not
    // exist is no error.
    if (!options.keepConsole)
        for (const char* suffix : {"", ".program", ".program-wss", ".program-stderr"})
            std::remove((options.consoleFile + suffix).c_str());
    return status;
}
