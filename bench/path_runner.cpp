/*
 * Sends numbered triggers from a test server through a path and measures what the listener
 * receives. A run starts the path, waits for its subscription, sends and collects, then closes the
 * connection and waits for its end; exceptions on the way become the outcome's error. Trigger
 * numbers run on from one run to the next, and each transport remembers which connection to look
 * from, so a run does not take an earlier subscriber for its own. The latency rounds at the end
 * alternate between contenders and pool their samples.
 */
#include "path_runner.hpp"

#include "bare_forwarder.hpp"
#include "console.hpp"
#include "test_certificates.hpp"
#include "trigger_text.hpp"
#include "websocket_client.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <thread>

#include <sys/resource.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

using namespace std::chrono_literals;

namespace {

constexpr auto SUBSCRIBE_TIMEOUT = 10s;
constexpr auto QUIET_TIMEOUT = 2000ms;  // no datagram for this long: the rest is lost
constexpr auto CLOSE_TIMEOUT = 10s;
const std::string SHOW_ID = "bench";

}  // namespace

ws_test::Options benchServerOptions(unsigned short port) {
    ws_test::Options options;
    options.behaviour.stompHeartBeat = 10000ms;
    options.port = port;
    return options;
}

// Built from the ws options, so that TLS is the only setting in which the two servers differ.
ws_test::Options benchTlsServerOptions(unsigned short port) {
    ws_test::Options options = benchServerOptions(port);
    options.tls = true;
    return options;
}

const char* transportKey(Transport transport) { return transport == Transport::Wss ? "wss" : "ws"; }

// Looks from connection index "from" onwards and throws on a time-out, which the callers turn into
// an error. They continue from the returned index plus 1.
std::size_t awaitSubscriber(const ws_test::WsTestServer& server, std::size_t from,
                            std::chrono::milliseconds timeout) {
    const auto subscriber = server.waitForSubscriber(from, timeout);
    if (!subscriber) throw std::runtime_error("no subscriber: time-out");
    return *subscriber;
}

const char* pathName(Path path) {
    switch (path) {
    case Path::Relay: return "relay";
    case Path::FloorPerDatagram: return "floor, socket per trigger";
    case Path::FloorReused: return "floor, one reused socket";
    case Path::FloorRequired: return "floor, required work";
    }
    return "?";
}

// These keys also travel as an argument to the floor's child process, which compares them with
// this function's results, so they must stay distinct.
const char* pathKey(Path path) {
    switch (path) {
    case Path::Relay: return "relay";
    case Path::FloorPerDatagram: return "floor_socket_per_trigger";
    case Path::FloorReused: return "floor_reused_socket";
    case Path::FloorRequired: return "floor_required_work";
    }
    return "?";
}

namespace {

// Every thread of this process: server, listener and the path under test. The
// server's and the listener's share is the same for every path, so the
// difference between two paths is what one does beyond the other.
double processCpuUs() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // 2 s and 500 us give 2,000,500 us. RUSAGE_SELF leaves out child processes, so a floor run in
    // a child does not add its own work here.
    auto us = [](const timeval& t) { return t.tv_sec * 1e6 + t.tv_usec; };
    return us(usage.ru_utime) + us(usage.ru_stime);
}

}  // namespace

// Splits a large burst so that each piece is collected before the next is sent: 2500 triggers with
// a chunk of 1000 go as 1000, 1000 and 500. Paced loads and small bursts go in one piece.
Outcome PathRunner::sendAndCollect(ws_test::WsTestServer& server, std::uint32_t count, Load load) {
    if (load.kind != Load::Burst || load.chunk == 0 || count <= load.chunk)
        return sendAndCollectOnce(server, count, load);
    Outcome total;
    // Read before the pieces advance it. They take consecutive numbers, so first and count still
    // describe the whole range for the console check.
    total.first = nextSeq_;
    double seconds = 0, cpuUs = 0;
    for (std::uint32_t done = 0; done < count;) {
        const std::uint32_t part = std::min(load.chunk, count - done);
        const Outcome piece = sendAndCollectOnce(server, part, load);
        total.lost += piece.lost;
        total.outOfOrder += piece.outOfOrder;
        total.duplicates += piece.duplicates;
        cpuUs += piece.cpuUsPerTrigger * part;
        // Turns the rate back into time, so that pieces are combined by duration and the waits
        // between them are left out. 1000 triggers at 50,000/s and 1000 at 25,000/s take 0.02 s
        // and 0.04 s, which makes 33,333/s in all, not 37,500.
        if (piece.perSecond > 0) seconds += (part - piece.lost) / piece.perSecond;
        done += part;
    }
    total.cpuUsPerTrigger = cpuUs / count;
    if (seconds > 0) total.perSecond = (count - total.lost) / seconds;
    return total;
}

Outcome PathRunner::sendAndCollectOnce(ws_test::WsTestServer& server, std::uint32_t count, Load load) {
    if (load.quietFirst.count() > 0) std::this_thread::sleep_for(load.quietFirst);
    const double cpuBefore = processCpuUs();
    Outcome outcome;
    outcome.first = nextSeq_;
    nextSeq_ += count;
    // The listener must know the range before the first message is sent, or early datagrams would
    // find it unprepared.
    listener_.expect(outcome.first, count);
    std::vector<std::string> bodies(count);
    for (std::uint32_t i = 0; i < count; ++i) appendTriggerText(bodies[i], outcome.first + i);
#ifdef __linux__
    ::prctl(PR_SET_TIMERSLACK, 1UL);  // wake on time: the pacing is part of the load
#endif
    auto ns = [](std::chrono::system_clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    };
    std::vector<std::int64_t> sendNs;
    std::int64_t burstStart = 0;
    // A prepared burst has one time stamp for the whole; the other way of sending gives one per
    // message, which latencies need.
    if (load.kind == Load::Burst && load.prepared) {
        burstStart = ns(server.writePreparedMessages(bodies));
    } else {
        const auto stamps = server.writeMessages(bodies, {load.perSecond, load.kind == Load::Burst});
        sendNs.resize(count);
        for (std::uint32_t i = 0; i < count; ++i) sendNs[i] = ns(stamps[i]);
        burstStart = count > 0 ? sendNs[0] : 0;
    }

    TriggerTally::Run rx = listener_.finish(QUIET_TIMEOUT);
    outcome.cpuUsPerTrigger = (processCpuUs() - cpuBefore) / count;
    outcome.lost = rx.lost();
    outcome.outOfOrder = rx.outOfOrder;
    outcome.duplicates = rx.duplicates;
    if (load.kind == Load::Burst) {
        // Counts up to the last datagram, so the quiet wait for lost ones does not lower the rate:
        // 1000 received within 20 ms give 50,000/s.
        if (rx.lastNs > burstStart) outcome.perSecond = rx.received / ((rx.lastNs - burstStart) / 1e9);
    } else {
        outcome.latencyUs.reserve(count);
        // A receive time of 0 marks a trigger that did not arrive. It is left out, so after a loss
        // the positions in latencyUs no longer match trigger numbers.
        for (std::uint32_t i = 0; i < count; ++i)
            if (rx.recvNs[i] != 0) outcome.latencyUs.push_back((rx.recvNs[i] - sendNs[i]) / 1000.0);
    }
    return outcome;
}

// For a server that already has its subscriber: it neither waits for one nor closes the
// connection, and leaves the connection index alone.
Outcome PathRunner::runSubscribed(ws_test::WsTestServer& server, std::uint32_t count, Load load) {
    try {
        return sendAndCollect(server, count, load);
    } catch (const std::exception& e) {
        Outcome failed;
        failed.error = e.what();
        return failed;
    }
}

Outcome PathRunner::run(Path path, Transport transport, std::uint32_t count, Load load) {
    Outcome outcome;
    const bool tls = transport == Transport::Wss;
    ws_test::WsTestServer& server = *servers_[tls ? 1 : 0];
    std::size_t& nextConnection = nextConnection_[tls ? 1 : 0];
    try {
        if (path == Path::Relay) {
            console_.restart();
            {
                // As the window's handler does, so the console carries every
                // line that a show writes per trigger.
                WebsocketClient client(SHOW_ID, [] {}, [] {}, [](std::string_view message) {
                    // One buffer per thread keeps its capacity between messages, so printing a
                    // line seldom has to allocate.
                    thread_local std::string line;
                    line.assign("Got message: '").append(message).append("'");
                    console::printLine(line);
                });
                // Over wss: by name (SNI, the name checked) and trusting the
                // tests' authority alone, as the tests give the relay its roots.
                if (tls) client.setTrustedRoots({test_tls::authorityPem()});
                client.set_url(std::string(tls ? "wss://" : "ws://") + (tls ? TLS_HOST : "127.0.0.1") + ":" +
                               std::to_string(server.port()) + "/websocket/qlab/websocket");
                client.toggleConnect(SHOW_ID);
                const std::size_t subscriber = awaitSubscriber(server, nextConnection, SUBSCRIBE_TIMEOUT);
                // Moved on before sending, so that a failure while sending cannot make the next
                // run pick this connection again.
                nextConnection = subscriber + 1;
                outcome = sendAndCollect(server, count, load);
                // The same call that connected now disconnects, so here the client closes, whereas
                // in runStarted the server does.
                client.toggleConnect(SHOW_ID);
                if (!server.waitForEnd(subscriber, CLOSE_TIMEOUT)) outcome.error = "the relay did not close";
            }
            if (outcome.error.empty())
                outcome.error = checkRelayConsole(console_.contents(), outcome.first, count, true);
        } else {
            const bool console = path == Path::FloorRequired;
            if (console) console_.restart();
            std::optional<BareForwarder> forwarder;
            outcome = runStarted(transport, count, load, [&] {
                forwarder.emplace(server.port(),
                                  path == Path::FloorReused ? BareForwarder::Socket::Reused
                                  : console                 ? BareForwarder::Socket::PerDatagramWithConsole
                                                            : BareForwarder::Socket::PerDatagram,
                                  tls ? TLS_HOST : "");
            });
            // Destroys the forwarder before the console is read, as the block above does with the
            // client.
            forwarder.reset();
            // The same check as the relay's: the floor did the whole of the work.
            if (console && outcome.error.empty())
                outcome.error = checkRelayConsole(console_.contents(), outcome.first, count, true);
        }
    } catch (const std::exception& e) {
        outcome.error = e.what();
    }
    return outcome;
}

// The start callback must set off something that subscribes to this transport's server and then
// return, since the wait for the subscriber begins only after it. What it starts has to stay alive
// until this method returns.
Outcome PathRunner::runStarted(Transport transport, std::uint32_t count, Load load,
                               const std::function<void()>& start) {
    Outcome outcome;
    const bool tls = transport == Transport::Wss;
    ws_test::WsTestServer& server = *servers_[tls ? 1 : 0];
    std::size_t& nextConnection = nextConnection_[tls ? 1 : 0];
    try {
        start();
        const std::size_t subscriber = awaitSubscriber(server, nextConnection, SUBSCRIBE_TIMEOUT);
        nextConnection = subscriber + 1;
        outcome = sendAndCollect(server, count, load);
        server.close(1000);  // normal closure
        if (!server.waitForEnd(subscriber, CLOSE_TIMEOUT)) outcome.error = "the forwarder did not close";
    } catch (const std::exception& e) {
        outcome.error = e.what();
    }
    return outcome;
}

std::vector<LatencyLoad> latencyLoads(double rate) {
    return {{fixed(rate, 0) + "/s", "paced", {Load::Paced, rate}}, {"full speed", "full_speed", {Load::Paced, 0}}};
}

std::vector<std::vector<LatencyRounds>> runLatencyRounds(const BenchOptions& options,
                                                         const std::vector<LatencyLoad>& loads,
                                                         const std::vector<Contender>& contenders) {
    const std::size_t n = contenders.size();
    std::vector<std::vector<LatencyRounds>> results(loads.size(), std::vector<LatencyRounds>(n));
    for (unsigned round = 0; round < options.rounds; ++round) {
        for (std::size_t l = 0; l < loads.size(); ++l) {
            const LatencyLoad& load = loads[l];
            const bool paced = load.load.perSecond > 0;
            // Paced loads are cut into segments so that contenders alternate within a round; full
            // speed runs whole. options.segment must be at least 1, or the loop below would not
            // advance.
            const unsigned segment = paced ? std::min(options.segment, options.triggers) : options.triggers;
            std::vector<std::vector<double>> pooled(n);
            std::vector<double> cpuUs(n, 0);
            for (unsigned done = 0, turn = 0; done < options.triggers; done += segment, ++turn) {
                const unsigned count = std::min(segment, options.triggers - done);
                for (std::size_t k = 0; k < n; ++k) {
                    // Rotates who goes first, so that drift and the effect of position are spread
                    // out. With three contenders, round 0 runs 0, 1, 2 on its first turn and 1, 2,
                    // 0 on its second.
                    const std::size_t c = (k + round + turn) % n;
                    Outcome outcome = contenders[c](count, load);
                    pooled[c].insert(pooled[c].end(), outcome.latencyUs.begin(), outcome.latencyUs.end());
                    cpuUs[c] += outcome.cpuUsPerTrigger * count;
                }
            }
            for (std::size_t c = 0; c < n; ++c) {
                // With no samples there is nothing to summarise, so a contender can end up with
                // fewer entries than there were rounds.
                if (pooled[c].empty()) continue;
                results[l][c].figures.push_back(latencyFigures(pooled[c]));
                // Each segment was weighted by its count: 300 triggers at 10 us and 100 at 20 us
                // give 5000 / 400 = 12.5 us.
                results[l][c].cpuUsPerTrigger.push_back(cpuUs[c] / options.triggers);
            }
        }
    }
    return results;
}
