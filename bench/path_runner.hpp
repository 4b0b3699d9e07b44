#pragma once

#include "bench_options.hpp"
#include "bench_stats.hpp"
#include "console_capture.hpp"
#include "console_check.hpp"
#include "trigger_tally.hpp"
#include "ws_test_server.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// What carries the triggers from the server to the listener.
enum class Path {
    Relay,             // the real WebsocketClient, console to a file
    FloorPerDatagram,  // the bare forwarder, a socket per datagram as the relay must
    FloorReused,       // the bare forwarder, one socket for the run
    FloorRequired,     // the bare forwarder doing a plain relay's required work: a socket
                       // per datagram and the four console lines, flushed on the spot
};

const char* pathName(Path path);
const char* pathKey(Path path);

// How the frames come: plain WebSocket, or over TLS verified against the
// tests' authority, as a show's server is reached.
enum class Transport { Ws, Wss };
const char* transportKey(Transport transport);  // "ws", "wss"

// The name that wss paths connect to: sent as SNI and checked against the
// test server's certificate (made for 127.0.0.1 and localhost).
inline constexpr const char* TLS_HOST = "localhost";

// The benchmark's wss server: as benchServerOptions, over TLS.
ws_test::Options benchTlsServerOptions(unsigned short port = 0);

// The benchmark's server: the test kit's, as a STOMP broker that offers
// heart-beats 10000,10000 and keeps to them. Port 0 picks a free one.
ws_test::Options benchServerOptions(unsigned short port = 0);

// The index of the next subscriber from connection `from` on; throws when none
// subscribes within the time-out.
std::size_t awaitSubscriber(const ws_test::WsTestServer& server, std::size_t from,
                            std::chrono::milliseconds timeout);

// Paced at perSecond (0: back to back, one write per frame), or a burst of
// large writes for throughput. A burst in chunks waits for each chunk to be
// relayed before writing the next, which keeps the backlog short: a ping's
// pong waits behind every frame already queued, and a backlog longer than the
// pong time-out makes the relay end a live connection.
struct Load {
    enum Kind { Paced, Burst } kind = Paced;
    double perSecond = 0;
    std::uint32_t chunk = 0;  // bursts only; 0: the whole burst at once
    // Quiet before the first trigger, so that a path that has just subscribed
    // meets its first single cue as idle as the rest.
    std::chrono::milliseconds quietFirst{0};
    // Bursts only: rendered ahead by the server and sent in large writes, so
    // that its own work does not pace the path under test; false: written
    // live, frame by frame.
    bool prepared = false;
};

struct Outcome {
    std::vector<double> latencyUs;  // per received trigger (paced loads)
    double perSecond = 0;           // first byte written to last datagram (bursts)
    double cpuUsPerTrigger = 0;     // CPU time of the whole benchmark process per trigger
    std::uint32_t first = 0;        // number of the run's first trigger
    std::uint32_t lost = 0, outOfOrder = 0, duplicates = 0;
    std::string error;              // the run failed, or the console is wrong

    bool clean() const { return error.empty() && lost == 0 && outOfOrder == 0 && duplicates == 0; }
};

// Runs one path under one load from subscribe to close, over the ws or the
// wss server. Triggers are numbered on across runs, so a late datagram of one
// run never counts in the next.
class PathRunner {
public:
    PathRunner(ws_test::WsTestServer& wsServer, ws_test::WsTestServer& wssServer, TriggerTally& listener,
               ConsoleCapture& console)
        : servers_{&wsServer, &wssServer}, listener_(listener), console_(console) {}

    Outcome run(Path path, Transport transport, std::uint32_t count, Load load);

    // For a client that lives elsewhere (the whole program): `server` already
    // has it as subscriber. Sends and collects; checks no console, closes nothing.
    Outcome runSubscribed(ws_test::WsTestServer& server, std::uint32_t count, Load load);

    // For a client that `start` sets going (a thread, a process of its own)
    // and that subscribes to the transport's server: sends and collects, then
    // closes the connection from the server's side and waits for its end.
    Outcome runStarted(Transport transport, std::uint32_t count, Load load, const std::function<void()>& start);

private:
    Outcome sendAndCollect(ws_test::WsTestServer& server, std::uint32_t count, Load load);
    Outcome sendAndCollectOnce(ws_test::WsTestServer& server, std::uint32_t count, Load load);

    std::array<ws_test::WsTestServer*, 2> servers_;  // by Transport
    TriggerTally& listener_;
    ConsoleCapture& console_;
    std::uint32_t nextSeq_ = 1;
    std::array<std::size_t, 2> nextConnection_{};  // per server: its connections before it are over
};

// A latency load: named for the table, keyed for the JSON lines.
struct LatencyLoad {
    std::string name, key;
    Load load;
};

// The paced load at `rate` a second, and back to back.
std::vector<LatencyLoad> latencyLoads(double rate);

// What one contender did under one load, round by round.
struct LatencyRounds {
    std::vector<LatencyFigures> figures;
    std::vector<double> cpuUsPerTrigger;
};

// One run of a contender (a path, or the whole program) under a load.
using Contender = std::function<Outcome(std::uint32_t count, const LatencyLoad& load)>;

// options.rounds rounds of every load, the contenders taking turns. Paced
// runs go in segments of options.segment, the contender that starts moving
// on each segment and round, so that a spell of load elsewhere on the machine
// meets every contender alike; back to back, the queue is the figure: one run
// each. Returns [load][contender].
std::vector<std::vector<LatencyRounds>> runLatencyRounds(const BenchOptions& options,
                                                         const std::vector<LatencyLoad>& loads,
                                                         const std::vector<Contender>& contenders);
