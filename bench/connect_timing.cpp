/*
 * Measures the time from a press of Connect to a working subscription for the relay client and for
 * the blocking floor, first over ws and then over wss. Each scheme gets a SchemeRun with one
 * server that both paths connect to in turn, and each turn adds one first and one later connect.
 * Relay steps are stamped from console lines by RelaySteps, while the arrival of SUBSCRIBE comes
 * from the server's own records. run reduces the samples to medians, prints them, and keeps the
 * ratios and the press p99 in figures_.
 */
#include "connect_timing.hpp"

#include "blocking_connect_floor.hpp"
#include "console.hpp"
#include "path_runner.hpp"
#include "test_certificates.hpp"
#include "websocket_client.hpp"
#include "ws_test_server.hpp"

#include <openssl/x509.h>

#include <array>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// Bounds each wait by itself, not a connect as a whole.
constexpr auto STEP_TIMEOUT = 10s;
// Between connects, so that a retired worker's last steps fall outside the next one.
constexpr auto SETTLE = 5ms;
const std::string SHOW_ID = "bench";
const std::string TARGET = "/websocket/qlab/websocket";
// A name, not an address: the relay looks it up as it would a show's server.
const std::string HOST = "localhost";

double us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// The test authority, and the system's bundle where OpenSSL names one, so that
// the first connect builds its context from as many roots as an operator's.
std::vector<std::string> trustedRoots() {
    // run takes one off the certificate count for this entry, so it has to hold a single
    // certificate.
    std::vector<std::string> roots{test_tls::authorityPem()};
    // A non-empty environment variable wins over OpenSSL's built-in path. A bundle that cannot be
    // opened is left out without an error.
    const char* named = std::getenv(X509_get_default_cert_file_env());
    std::ifstream bundle(named && *named ? named : X509_get_default_cert_file(), std::ios::binary);
    if (bundle) {
        std::ostringstream text;
        text << bundle.rdbuf();
        if (!text.str().empty()) roots.push_back(text.str());
    }
    return roots;
}

// Counts the PEM markers and not the entries, as one bundle holds many certificates in a single
// string.
std::size_t certificateCount(const std::vector<std::string>& roots) {
    std::size_t count = 0;
    for (const auto& root : roots)
        for (std::size_t at = root.find("-----BEGIN CERTIFICATE-----"); at != std::string::npos;
             at = root.find("-----BEGIN CERTIFICATE-----", at + 1))
            ++count;
    return count;
}

// The relay's steps as its console shows them, stamped by an observer on the
// thread that makes each line, at the moment it is made.
class RelaySteps {
public:
    // These values index stamps_, and relay() copies them in this order to match the names in
    // RELAY_STEPS. COUNT is only the size.
    enum Step { WorkerRunning, RequestWritten, Upgraded, SubscribeWritten, ConnectedRead, COUNT };

    explicit RelaySteps(std::string url) : url_(std::move(url)) {
        console::setObserver([this](std::string_view line) { see(line); });
    }
    // The observer captures this object, so it has to be removed before the members it uses are
    // gone.
    ~RelaySteps() { console::setObserver({}); }
    RelaySteps(const RelaySteps&) = delete;
    RelaySteps& operator=(const RelaySteps&) = delete;

    // Call it before the press. see() keeps the first stamp of each step, so stamps left from the
    // last connect would block the new ones.
    void arm() {
        std::lock_guard lock(mutex_);
        stamps_ = {};
    }

    // Waits for the last step only and returns a copy of all stamps taken under the lock. The
    // predicate also covers a CONNECTED that was read before the wait began.
    std::array<Clock::time_point, COUNT> waitConnected() {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, STEP_TIMEOUT, [this] { return stamps_[ConnectedRead] != Clock::time_point{}; }))
            throw std::runtime_error("the relay did not read CONNECTED");
        return stamps_;
    }

private:
    void see(std::string_view line) {
        // Taken before the line is matched and the lock is awaited, so neither delays the stamp.
        const auto now = Clock::now();
        std::optional<Step> step;
        // The worker is known to run by a line that is exactly the URL; the other steps are told
        // by how their line starts, and for text frames also by the STOMP command inside.
        if (line == url_) step = WorkerRunning;
        else if (line.rfind("--- request header ---", 0) == 0) step = RequestWritten;
        else if (line.rfind("--- response header ---", 0) == 0) step = Upgraded;
        else if (line.rfind("> text", 0) == 0 && line.find("SUBSCRIBE") != std::string_view::npos) step = SubscribeWritten;
        else if (line.rfind("< text", 0) == 0 && line.find("CONNECTED") != std::string_view::npos) step = ConnectedRead;
        if (!step) return;
        std::lock_guard lock(mutex_);
        // Only the first line of a kind counts, so a later text that also contains CONNECTED
        // cannot move the stamp.
        if (stamps_[*step] == Clock::time_point{}) stamps_[*step] = now;
        if (*step == ConnectedRead) changed_.notify_all();
    }

    const std::string url_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::array<Clock::time_point, COUNT> stamps_{};
};

// One connect's figures in microseconds, all from the start of the press (the
// floor: of its call), except where named.
struct Sample {
    double press = 0;          // the press itself (relay)
    double subscribe = 0;      // SUBSCRIBE read by the server
    double connected = 0;      // CONNECTED read by the client
    std::vector<double> steps;  // see the step names below
};

// Both lists follow the order in which relay() and floor() push their steps, because medianStep
// finds a step by its index alone. A step added in one place needs its name here at the same
// position.
const std::vector<std::string> RELAY_STEPS{"worker running", "request written (TCP, TLS done)", "upgraded",
                                           "SUBSCRIBE written", "SUBSCRIBE at server", "CONNECTED read"};
const std::vector<std::string> FLOOR_STEPS{"resolved", "TCP connected", "TLS done", "upgraded",
                                           "SUBSCRIBE written", "SUBSCRIBE at server", "CONNECTED read"};

// The samples of one path and one kind of connect.
struct Series {
    std::vector<Sample> samples;

    // The pointer to member picks the figure. The :: is needed because this member hides the free
    // function of the same name.
    double median(double Sample::*field) const {
        std::vector<double> values;
        for (const auto& s : samples) values.push_back(s.*field);
        return ::median(values);
    }
    double medianStep(std::size_t step) const {
        std::vector<double> values;
        for (const auto& s : samples) values.push_back(s.steps.at(step));
        return ::median(values);
    }
    // Works on a copy of the values, since latencyFigures sorts what it is given.
    LatencyFigures press() const {
        std::vector<double> values;
        for (const auto& s : samples) values.push_back(s.press);
        return latencyFigures(values);
    }
};

// Holds what both paths share for one scheme. The order of the members matters: url_ needs the
// port of server_, and steps_ needs url_ to recognise the worker's first line. roots_ is a
// reference, so the vector passed in must outlive the object.
class SchemeRun {
public:
    SchemeRun(bool tls, const std::vector<std::string>& roots)
        : tls_(tls), roots_(roots), server_([&] {
              ws_test::Options options = benchServerOptions();
              options.tls = tls;
              return options;
          }()),
          url_(std::string(tls ? "wss" : "ws") + "://" + HOST + ":" + std::to_string(server_.port()) + TARGET),
          steps_(url_) {}

    // Both kinds of connect of a fresh relay client: [0] first, [1] later.
    void relay(std::array<Series, 2>& out) {
        // One client serves both connects of a call: the first starts from a new client, the
        // second finds whatever that client kept.
        WebsocketClient client(SHOW_ID, [] {}, [] {}, [](std::string_view) {});
        client.set_url(url_);
        if (tls_) client.setTrustedRoots(roots_);
        for (auto& series : out) {
            // The count before the press is the index the next connection will take, which keeps
            // earlier subscribers out of the search.
            const std::size_t index = server_.connections().size();
            // Armed before the press, because the worker may print its first line before
            // toggleConnect returns.
            steps_.arm();
            const auto start = Clock::now();
            client.toggleConnect(SHOW_ID);
            // The press ends when the call returns; the connecting itself may still be under way
            // on the worker.
            const auto pressed = Clock::now();
            const std::size_t subscriber = awaitSubscriber(server_, index, STEP_TIMEOUT);
            const auto relaySteps = steps_.waitConnected();
            const auto atServer = server_.connections().at(subscriber).subscribedAt;

            Sample sample;
            sample.press = us(pressed - start);
            sample.subscribe = us(atServer - start);
            sample.connected = us(relaySteps[RelaySteps::ConnectedRead] - start);
            // Stops short of ConnectedRead so that the server's stamp can go in between: four
            // relay steps, then SUBSCRIBE at the server, then CONNECTED.
            for (std::size_t s = 0; s < RelaySteps::ConnectedRead; ++s)
                sample.steps.push_back(us(relaySteps[s] - start));
            sample.steps.push_back(sample.subscribe);
            sample.steps.push_back(sample.connected);
            series.samples.push_back(sample);

            const auto closeStart = Clock::now();
            // The second press disconnects. It is timed to its return only, and the wait for the
            // server to see the end comes after.
            client.toggleConnect(SHOW_ID);
            disconnectPresses_.push_back(us(Clock::now() - closeStart));
            // The next connect must not start while this one is still open, or the two would
            // overlap on the server and in the console.
            if (!server_.waitForEnd(subscriber, STEP_TIMEOUT)) throw std::runtime_error("the relay did not close");
            std::this_thread::sleep_for(SETTLE);
        }
    }

    void floor(std::array<Series, 2>& out) {
        // Lives across both connects so that the later one finds the TLS context already built.
        // Over ws it gets no roots.
        BlockingConnectFloor floor(tls_, tls_ ? roots_ : std::vector<std::string>{});
        for (auto& series : out) {
            const std::size_t index = server_.connections().size();
            const auto steps = floor.connect(HOST, server_.port(), TARGET, SHOW_ID);
            // The floor has closed by now: its connection is the one after the last.
            const auto records = server_.connections();
            // connect has returned, so the record is looked up directly without waiting. Without
            // this check a missing SUBSCRIBE would put a meaningless time into the sample.
            if (records.size() <= index || !records[index].subscribed)
                throw std::runtime_error("the floor's SUBSCRIBE did not reach the server");
            const std::size_t subscriber = index;
            const auto atServer = records[index].subscribedAt;
            Sample sample;
            sample.subscribe = us(atServer - steps.start);
            sample.connected = us(steps.connectedRead - steps.start);
            // Five stamps in the order of FLOOR_STEPS; the server's and the last one follow.
            for (auto at : {steps.resolved, steps.connected, steps.tlsDone, steps.upgraded, steps.subscribeSent})
                sample.steps.push_back(us(at - steps.start));
            sample.steps.push_back(sample.subscribe);
            sample.steps.push_back(sample.connected);
            series.samples.push_back(sample);
            if (!server_.waitForEnd(subscriber, STEP_TIMEOUT)) throw std::runtime_error("the floor did not close");
            std::this_thread::sleep_for(SETTLE);
        }
    }

    const std::vector<double>& disconnectPresses() const { return disconnectPresses_; }

private:
    bool tls_;
    const std::vector<std::string>& roots_;
    ws_test::WsTestServer server_;
    std::string url_;
    RelaySteps steps_;
    std::vector<double> disconnectPresses_;
};

// Text that fills the width or exceeds it still gets one space, so neighbouring columns never run
// together.
std::string pad(const std::string& text, std::size_t width) {
    return text.size() >= width ? text + " " : text + std::string(width - text.size(), ' ');
}
std::string padLeft(const std::string& text, std::size_t width) {
    return text.size() >= width ? " " + text : std::string(width - text.size(), ' ') + text;
}

}  // namespace

// Returns how many schemes failed, from 0 to 2. A failure in one does not stop the other.
int ConnectTiming::run() {
    int failures = 0;
    const auto roots = trustedRoots();
    std::vector<double> connectPresses;
    for (const bool tls : {false, true}) {
        const std::string scheme = tls ? "wss" : "ws";
        std::array<Series, 2> relay, floor;  // [first, later]
        // Filled inside the try so that a server that cannot start counts as a failure too, and
        // declared outside because disconnectPresses is read further down. It is destroyed at the
        // end of each pass, so one scheme's observer is gone before the next sets its own.
        std::optional<SchemeRun> run;
        try {
            run.emplace(tls, roots);
            for (unsigned round = 0; round < options_.connects; ++round) {
                // Taking turns, so that a spell of load elsewhere meets both alike.
                if (round % 2 == 0) {
                    run->relay(relay);
                    run->floor(floor);
                } else {
                    run->floor(floor);
                    run->relay(relay);
                }
            }
        } catch (const std::exception& e) {
            ++failures;
            report_.row("FAILED connect timing over " + scheme + ": " + e.what());
            report_.json(jsonField("figure", "failure") + "," + jsonField("run", "connect " + scheme) + "," +
                         jsonField("error", std::string(e.what())));
            // Drops the samples gathered so far, so a scheme that broke off halfway prints no
            // figures.
            continue;
        }

        report_.heading("From a press of Connect to the subscription over " + scheme + " (" + HOST +
                        "), median of " + std::to_string(options_.connects) +
                        " connects each (microseconds from the press's start; the floor: a blocking Beast client" +
                        (tls ? ", roots: the test authority and " + std::to_string(certificateCount(roots) - 1) +
                                   " system certificates"
                             : std::string()) +
                        ")");
        report_.row(pad("", 34) + padLeft("first: SUBSCRIBE", 18) + padLeft("CONNECTED", 11) +
                    padLeft("later: SUBSCRIBE", 18) + padLeft("CONNECTED", 11));
        const char* kinds[] = {"first", "later"};
        auto row = [&](const std::string& name, double s0, double c0, double s1, double c1, int decimals) {
            report_.row(pad(name, 34) + padLeft(fixed(s0, decimals), 18) + padLeft(fixed(c0, decimals), 11) +
                        padLeft(fixed(s1, decimals), 18) + padLeft(fixed(c1, decimals), 11));
        };
        // The first index is the kind of connect, first or later; the second is the end point,
        // SUBSCRIBE or CONNECTED.
        double fromStart[2][2], fromReturn[2][2], base[2][2];
        for (int k = 0; k < 2; ++k) {
            fromStart[k][0] = relay[k].median(&Sample::subscribe);
            fromStart[k][1] = relay[k].median(&Sample::connected);
            // From the press's return: each sample less its own press.
            for (int f = 0; f < 2; ++f) {
                // The press is taken off sample by sample, because the difference of two medians
                // is another number. With CONNECTED at 100, 200, 300 and presses of 10, 90, 20,
                // the rests are 90, 110, 280 and their median is 110, whereas the medians alone
                // would give 200 - 20 = 180.
                std::vector<double> values;
                for (const auto& s : relay[k].samples) values.push_back((f ? s.connected : s.subscribe) - s.press);
                fromReturn[k][f] = median(values);
            }
            base[k][0] = floor[k].median(&Sample::subscribe);
            base[k][1] = floor[k].median(&Sample::connected);
        }
        row("relay, from the press's start", fromStart[0][0], fromStart[0][1], fromStart[1][0], fromStart[1][1], 0);
        row("relay, from the press's return", fromReturn[0][0], fromReturn[0][1], fromReturn[1][0], fromReturn[1][1],
            0);
        row("floor, blocking Beast client", base[0][0], base[0][1], base[1][0], base[1][1], 0);
        // A ratio of medians: 900 us against a floor of 600 us prints as 1.50, and 1.00 would
        // match the floor.
        row("relay / floor, from the start", fromStart[0][0] / base[0][0], fromStart[0][1] / base[0][1],
            fromStart[1][0] / base[1][0], fromStart[1][1] / base[1][1], 2);
        row("relay / floor, from the return", fromReturn[0][0] / base[0][0], fromReturn[0][1] / base[0][1],
            fromReturn[1][0] / base[1][0], fromReturn[1][1] / base[1][1], 2);
        for (int k = 0; k < 2; ++k) {
            const LatencyFigures press = relay[k].press();
            report_.row(std::string("the press (toggleConnect), ") + kinds[k] + " connects: p50 " + fixed(press.p50) +
                        "  p99 " + fixed(press.p99) + "  max " + fixed(press.max) + " us");
            // Collected over both kinds and both schemes for the single p99 at the end, so 50
            // connects give 200 presses when no scheme fails.
            for (const auto& s : relay[k].samples) connectPresses.push_back(s.press);
            report_.json(jsonField("figure", "connect") + "," + jsonField("scheme", scheme) + "," +
                         jsonField("kind", std::string(kinds[k])) + "," + jsonField("connects", options_.connects) +
                         "," + jsonField("relay_subscribe_us", fromStart[k][0]) + "," +
                         jsonField("relay_connected_us", fromStart[k][1]) + "," +
                         jsonField("relay_subscribe_from_return_us", fromReturn[k][0]) + "," +
                         jsonField("relay_connected_from_return_us", fromReturn[k][1]) + "," +
                         jsonField("floor_subscribe_us", base[k][0]) + "," + jsonField("floor_connected_us", base[k][1]) +
                         "," + jsonField("press_p50_us", press.p50) + "," + jsonField("press_p99_us", press.p99) + "," +
                         jsonField("press_max_us", press.max));
        }
        // A copy, because the accessor returns a const reference and latencyFigures sorts in
        // place. First and later connects are mixed here.
        std::vector<double> disconnects = run->disconnectPresses();
        const LatencyFigures off = latencyFigures(disconnects);
        report_.row("the press that disconnects: p50 " + fixed(off.p50) + "  p99 " + fixed(off.p99) + "  max " +
                    fixed(off.max) + " us");
        for (int k = 0; k < 2; ++k) {
            std::string relaySteps, floorSteps;
            // Each value is the time since the start, not the length of the step, and is a median
            // of its own. The gap between two neighbours is therefore only roughly what a step
            // took.
            for (std::size_t s = 0; s < RELAY_STEPS.size(); ++s)
                relaySteps += (s ? ", " : "") + RELAY_STEPS[s] + " " + fixed(relay[k].medianStep(s), 0);
            for (std::size_t s = 0; s < FLOOR_STEPS.size(); ++s)
                floorSteps += (s ? ", " : "") + FLOOR_STEPS[s] + " " + fixed(floor[k].medianStep(s), 0);
            report_.row(std::string("  steps, ") + kinds[k] + ", relay: " + relaySteps);
            report_.row(std::string("  steps, ") + kinds[k] + ", floor: " + floorSteps);
        }
        // Compares the later connects up to CONNECTED, with the relay counted from the press's
        // return. A failed scheme does not get this far and sets no ratio.
        figures_.laterRatio[scheme] = fromReturn[1][1] / base[1][1];
    }
    // Left untouched when there was no press to measure, so that an empty run does not report a
    // p99 of 0.
    if (!connectPresses.empty()) figures_.pressP99Us = latencyFigures(connectPresses).p99;
    return failures;
}
