// The relay core against the real broker of tests/broker: triggers published
// by an ordinary STOMP client must reach Qlab's port and the window's handler
// byte-exact and in order, the connection must outlive the broker's heart-beat
// check, and a broker that dies or freezes must end the connection.

#include "console_capture.hpp"
#include "qlab_listener.hpp"
#include "test_broker.hpp"
#include "websocket_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <stdlib.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr auto SUBSCRIBE_TIMEOUT = 15s;
constexpr auto ARRIVAL_TIMEOUT = 15s;  // for each trigger, and for the end of a connection

// The window's three handlers, as seen from the test thread.
class WindowSide {
public:
    void connected() {
        std::lock_guard lock(mutex_);
        ++connects_;
    }
    void disconnected() {
        {
            std::lock_guard lock(mutex_);
            ++disconnects_;
        }
        changed_.notify_all();
    }
    void message(const std::string& text) {
        {
            std::lock_guard lock(mutex_);
            messages_.push_back(text);
        }
        changed_.notify_all();
    }

    int connects() const {
        std::lock_guard lock(mutex_);
        return connects_;
    }
    bool waitForDisconnect(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return disconnects_ > 0; });
    }
    std::vector<std::string> waitForMessages(std::size_t count, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, timeout, [&] { return messages_.size() >= count; });
        return messages_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int connects_ = 0;
    int disconnects_ = 0;
    std::vector<std::string> messages_;
};

// The relay core, wired as the window wires it, on a broker of its own.
// Members end in reverse order: the client closes first.
struct RelayOnBroker {
    explicit RelayOnBroker(std::string show, TestBroker::Options brokerOptions = {},
                           WebsocketConnection::KeepAlive keepAlive = {})
        : showId(std::move(show)),
          broker(brokerOptions),
          client(showId, [this] { window.connected(); }, [this] { window.disconnected(); },
                 [this](const std::string& text) { window.message(text); }) {
        client.set_url(broker.url());
        client.setKeepAlive(keepAlive);
    }

    // Connects and returns once the broker holds the subscription.
    void connect() {
        client.toggleConnect(showId);
        ASSERT_EQ(window.connects(), 1);
        ASSERT_TRUE(broker.waitForSubscription("/topic/qlab/" + showId, SUBSCRIBE_TIMEOUT))
            << "the relay never subscribed to the show's topic";
    }

    std::vector<std::string> receiveAtQlab(std::size_t count) {
        std::vector<std::string> received;
        while (received.size() < count) {
            auto datagram = qlab.receive(ARRIVAL_TIMEOUT);
            if (!datagram) break;
            received.push_back(std::move(*datagram));
        }
        return received;
    }

    const std::string showId;
    ConsoleCapture console;
    TestBroker broker;
    QlabListener qlab;
    WindowSide window;
    WebsocketClient client;
};

// Names the first place where two sequences part, instead of printing a
// thousand elements.
testing::AssertionResult sameSequence(const std::vector<std::string>& actual,
                                      const std::vector<std::string>& expected) {
    for (std::size_t i = 0; i < std::min(actual.size(), expected.size()); ++i) {
        if (actual[i] != expected[i])
            return testing::AssertionFailure() << "element " << i << " is \"" << actual[i]
                                               << "\" where \"" << expected[i] << "\" was expected";
    }
    if (actual.size() != expected.size())
        return testing::AssertionFailure() << actual.size() << " elements where " << expected.size()
                                           << " were expected";
    return testing::AssertionSuccess();
}

std::vector<std::string> thousandCues() {
    std::vector<std::string> cues;
    for (int i = 1; i <= 1000; ++i)
        cues.push_back(i % 10 == 0 ? "Szene " + std::to_string(i) + " ▶" : "GO " + std::to_string(i));
    return cues;
}

struct ShowCase {
    const char* name;
    std::string showId;
    std::vector<std::string> triggers;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const ShowCase& show, std::ostream* os) { *os << show.name; }

const ShowCase SHOW_CASES[] = {
    {"PlainCue", "42", {"GO 1"}},
    {"EmptyShowId", "", {"GO 1"}},
    {"MultiLineCues", "42",
     {"GO 1\nGO 2", "cue 3\r\nfade 4", "ends with a line end\n", "\nstarts with a line end",
      "  spaces kept  "}},
    {"NonAsciiCues", "Bühne-1", {"Grüße ✓", "舞台 キュー 7", "🎭 curtain", "é"}},
    {"ThousandInARow", "42", thousandCues()},
};

class BrokerTriggers : public testing::TestWithParam<ShowCase> {};

TEST_P(BrokerTriggers, ReachQlabAndTheWindowByteExactInOrder) {
    const ShowCase& show = GetParam();
    RelayOnBroker relay(show.showId);
    ASSERT_NO_FATAL_FAILURE(relay.connect());

    relay.broker.publish(show.showId, show.triggers);

    EXPECT_TRUE(sameSequence(relay.receiveAtQlab(show.triggers.size()), show.triggers))
        << "datagrams at Qlab's port";
    EXPECT_TRUE(sameSequence(relay.window.waitForMessages(show.triggers.size(), ARRIVAL_TIMEOUT),
                             show.triggers))
        << "texts given to the window's message handler";

    std::vector<std::string> expectedLines;
    for (const auto& trigger : show.triggers) {
        expectedLines.push_back(">> Sending trigger " + trigger + " to Qlab");
        expectedLines.push_back("<< Sent trigger " + trigger + " successfully to Qlab");
    }
    ASSERT_TRUE(relay.console.waitFor(expectedLines.back(), ARRIVAL_TIMEOUT));
    std::vector<std::string> senderLines;
    for (const auto& line : relay.console.lines()) {
        if (line.starts_with(">> Sending trigger ") || line.starts_with("<< Sent trigger "))
            senderLines.push_back(line);
    }
    EXPECT_TRUE(sameSequence(senderLines, expectedLines)) << "the trigger sender's console lines";
    EXPECT_TRUE(relay.client.getIsConnected());
}

INSTANTIATE_TEST_SUITE_P(Shows, BrokerTriggers, testing::ValuesIn(SHOW_CASES),
                         [](const testing::TestParamInfo<ShowCase>& info) { return info.param.name; });

// stomp-broker-js, asked for heart-beats every 10 s, drops a client that sends
// none 20 to 30 s after it connected; the relay's own beats must keep it.
TEST(BrokerHeartbeat, ConnectionOutlivesTheBrokersSilenceLimit) {
    constexpr auto PAST_THE_LIMIT = 35s;
    RelayOnBroker relay("42", {.heartbeatMs = 10000, .serverHeartbeatMs = 10000});
    ASSERT_NO_FATAL_FAILURE(relay.connect());

    EXPECT_FALSE(relay.window.waitForDisconnect(PAST_THE_LIMIT))
        << "the broker dropped the relay: no STOMP heart-beats arrived";
    EXPECT_TRUE(relay.client.getIsConnected());

    const std::string trigger = "GO after the limit";
    relay.broker.publish("42", {trigger});
    EXPECT_EQ(relay.qlab.receive(ARRIVAL_TIMEOUT), trigger);
}

struct BrokerFault {
    const char* name;
    void (*inflict)(TestBroker&);
    WebsocketConnection::KeepAlive keepAlive;
    std::chrono::milliseconds endsWithin;  // from the fault to onDisconnected
};

void PrintTo(const BrokerFault& fault, std::ostream* os) { *os << fault.name; }

// Each bound leaves 1.5 s for a loaded machine or a sanitizer build.
const BrokerFault BROKER_FAULTS[] = {
    // The socket is reset: the read ends at once, long before a ping could tell.
    {"Killed", [](TestBroker& broker) { broker.kill(); }, {.pingInterval = 20s, .pongTimeout = 10s}, 1500ms},
    // The socket stays open and silent: only the missing pong shows it, within
    // one ping interval and one pong time-out.
    {"Frozen", [](TestBroker& broker) { broker.stop(); }, {.pingInterval = 500ms, .pongTimeout = 1000ms},
     500ms + 1000ms + 1500ms},
};

class BrokerFaults : public testing::TestWithParam<BrokerFault> {};

TEST_P(BrokerFaults, MidShowEndTheConnection) {
    const BrokerFault& fault = GetParam();
    RelayOnBroker relay("42", {}, fault.keepAlive);
    ASSERT_NO_FATAL_FAILURE(relay.connect());
    const std::string trigger = "GO 1";
    relay.broker.publish("42", {trigger});
    ASSERT_EQ(relay.qlab.receive(ARRIVAL_TIMEOUT), trigger);

    const auto faultAt = std::chrono::steady_clock::now();
    fault.inflict(relay.broker);

    EXPECT_TRUE(relay.window.waitForDisconnect(ARRIVAL_TIMEOUT)) << "onDisconnected was not called";
    EXPECT_LE(std::chrono::steady_clock::now() - faultAt, fault.endsWithin);
    EXPECT_FALSE(relay.client.getIsConnected());
    EXPECT_TRUE(relay.console.waitFor("### closed websocket ###", ARRIVAL_TIMEOUT));
}

INSTANTIATE_TEST_SUITE_P(Broker, BrokerFaults, testing::ValuesIn(BROKER_FAULTS),
                         [](const testing::TestParamInfo<BrokerFault>& info) { return info.param.name; });

// Standard output goes to a file of its own while this lives, as in a show
// whose console is logged to disk.
class StdoutToFile {
public:
    StdoutToFile() : path_((std::filesystem::temp_directory_path() / "relay-console-XXXXXX").string()) {
        const int fd = ::mkstemp(path_.data());
        if (fd < 0) throw std::runtime_error("cannot create the console file");
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        ::dup2(fd, STDOUT_FILENO);
        ::close(fd);
    }
    ~StdoutToFile() {
        restore();
        std::filesystem::remove(path_);
    }

    // Standard output as it was; then the file's lines.
    std::vector<std::string> restoreAndReadLines() {
        restore();
        std::vector<std::string> lines;
        std::ifstream file(path_, std::ios::binary);
        for (std::string line; std::getline(file, line);) lines.push_back(std::move(line));
        return lines;
    }

private:
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        saved_ = -1;
    }

    std::string path_;
    int saved_ = -1;
};

// A whole show's worth of cues as fast as the broker sends them. Slow, so it
// is disabled in the ordinary run and registered apart under the "soak" label.
TEST(BrokerSoak, DISABLED_HundredThousandTriggersReachQlabByteExactInOrder) {
    constexpr int COUNT = 100000;
    std::vector<std::string> triggers;
    triggers.reserve(COUNT);
    for (int i = 1; i <= COUNT; ++i)
        triggers.push_back(i % 7 == 0 ? "Szene " + std::to_string(i) + " \u25b6 \u821e\u53f0"
                                      : "GO " + std::to_string(i));

    // Nothing is asserted while the console goes to the file: a failure's
    // report would go there too.
    StdoutToFile console;
    RelayOnBroker relay("soak");
    relay.client.toggleConnect(relay.showId);
    const bool subscribed = relay.broker.waitForSubscription("/topic/qlab/soak", SUBSCRIBE_TIMEOUT);
    std::vector<std::string> received, handled;
    std::string publishError;
    if (subscribed) {
        // Received while being published: no socket buffer holds a hundred thousand datagrams.
        auto published = std::async(std::launch::async, [&] { relay.broker.publish("soak", triggers); });
        received = relay.receiveAtQlab(triggers.size());
        try {
            published.get();
        } catch (const std::exception& e) {
            publishError = e.what();
        }
        handled = relay.window.waitForMessages(triggers.size(), ARRIVAL_TIMEOUT);
        relay.console.waitFor("<< Sent trigger " + triggers.back() + " successfully to Qlab", ARRIVAL_TIMEOUT);
    }
    const bool stillConnected = relay.client.getIsConnected();
    const auto logged = console.restoreAndReadLines();

    ASSERT_TRUE(subscribed) << "the relay never subscribed to the show's topic";
    EXPECT_EQ(publishError, "");
    EXPECT_TRUE(sameSequence(received, triggers)) << "datagrams at Qlab's port";
    EXPECT_TRUE(sameSequence(handled, triggers)) << "texts given to the window's message handler";
    std::vector<std::string> expectedLines, loggedLines;
    for (const auto& trigger : triggers) {
        expectedLines.push_back(">> Sending trigger " + trigger + " to Qlab");
        expectedLines.push_back("<< Sent trigger " + trigger + " successfully to Qlab");
    }
    for (const auto& line : logged) {
        if (line.starts_with(">> Sending trigger ") || line.starts_with("<< Sent trigger ")) loggedLines.push_back(line);
    }
    EXPECT_TRUE(sameSequence(loggedLines, expectedLines)) << "the trigger sender's lines in the console file";
    EXPECT_TRUE(stillConnected);
}

}  // namespace
