// The relay core against the real broker of tests/broker: triggers published
// by an ordinary STOMP client must reach Qlab's port and the window's handler
// byte-exact and in order, the connection must outlive the broker's heart-beat
// check, and a broker that dies or freezes must end the connection.

#include "broker_faults.hpp"
#include "console_capture.hpp"
#include "handler_calls.hpp"
#include "qlab_listener.hpp"
#include "test_broker.hpp"
#include "test_cases.hpp"
#include "websocket_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Ceilings far above what each takes, for a loaded machine and the sanitizers.
constexpr auto SUBSCRIBE_TIMEOUT = 30s;
constexpr auto ARRIVAL_TIMEOUT = 30s;  // for each trigger, and for the end of a connection

// The relay core, wired as the window wires it, on a broker of its own.
// Members end in reverse order: the client closes first.
struct RelayOnBroker {
    explicit RelayOnBroker(std::string show, TestBroker::Options brokerOptions = {},
                           WebsocketConnection::KeepAlive keepAlive = {})
        : showId(std::move(show)),
          broker(brokerOptions),
          client(showId, [this] { window.onConnected(); }, [this] { window.onDisconnected(); },
                 [this](const auto& text) { window.onMessage(text); }) {
        client.set_url(broker.url());
        client.setKeepAlive(keepAlive);
    }

    // Connects and returns once the broker holds the subscription.
    void connect() {
        client.toggleConnect(showId);
        ASSERT_EQ(window.connected(), 1);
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
    HandlerCalls window;
    WebsocketClient client;
};

// Names the first place where two sequences part, instead of printing a
// hundred thousand elements.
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

    EXPECT_THAT(relay.receiveAtQlab(show.triggers.size()), testing::ElementsAreArray(show.triggers))
        << "datagrams at Qlab's port";
    relay.window.waitForTriggers(show.triggers.size(), ARRIVAL_TIMEOUT);
    EXPECT_THAT(relay.window.triggers(), testing::ElementsAreArray(show.triggers))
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
    EXPECT_THAT(senderLines, testing::ElementsAreArray(expectedLines)) << "the trigger sender's console lines";
    EXPECT_TRUE(relay.client.getIsConnected());
}

INSTANTIATE_TEST_SUITE_P(Shows, BrokerTriggers, testing::ValuesIn(SHOW_CASES), CaseName());

// stomp-broker-js, asked for heart-beats every 10 s, drops a client that sends
// none 20 to 30 s after it connected; the relay's own beats must keep it.
TEST(BrokerHeartbeat, ConnectionOutlivesTheBrokersSilenceLimit) {
    constexpr auto PAST_THE_LIMIT = 35s;
    RelayOnBroker relay("42", {.heartbeatMs = 10000, .serverHeartbeatMs = 10000});
    ASSERT_NO_FATAL_FAILURE(relay.connect());

    EXPECT_FALSE(relay.window.waitForDisconnected(1, PAST_THE_LIMIT))
        << "the broker dropped the relay: no STOMP heart-beats arrived";
    EXPECT_TRUE(relay.client.getIsConnected());

    const std::string trigger = "GO after the limit";
    relay.broker.publish("42", {trigger});
    EXPECT_EQ(relay.qlab.receive(ARRIVAL_TIMEOUT), trigger);
}

class BrokerFaults : public testing::TestWithParam<BrokerFault> {};

// The error names what noticed the fault, so a bound that a slow machine
// missed is told apart from a relay that noticed it some other, slower way.
TEST_P(BrokerFaults, MidShowEndTheConnection) {
    const BrokerFault& fault = GetParam();
    RelayOnBroker relay("42", {}, fault.keepAlive);
    ASSERT_NO_FATAL_FAILURE(relay.connect());
    const std::string trigger = "GO 1";
    relay.broker.publish("42", {trigger});
    ASSERT_EQ(relay.qlab.receive(ARRIVAL_TIMEOUT), trigger);

    const auto faultAt = std::chrono::steady_clock::now();
    fault.inflict(relay.broker);

    ASSERT_TRUE(relay.window.waitForDisconnected(1, ARRIVAL_TIMEOUT)) << "onDisconnected was not called";
    const auto took = relay.window.disconnectedAt() - faultAt;
    EXPECT_FALSE(relay.client.getIsConnected());
    EXPECT_TRUE(relay.console.waitFor("### closed websocket ###", ARRIVAL_TIMEOUT));
    std::vector<std::string> errors;
    for (const auto& block : relay.console.lines())
        if (block.starts_with("error\n")) errors.push_back(block.substr(6));
    EXPECT_THAT(errors, testing::ElementsAre(testing::StartsWith(fault.errorStart)));
    EXPECT_LE(took, fault.endsWithin)
        << "the relay noticed the fault "
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms after it: more than its "
        << "keep-alive allows, or this machine is too slow to judge it (the bound leaves "
        << BROKER_FAULT_MARGIN.count() << " ms for that)";
}

INSTANTIATE_TEST_SUITE_P(Broker, BrokerFaults, testing::ValuesIn(BROKER_FAULTS), CaseName());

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
    ConsoleCapture console({.record = false, .toFile = true, .path = {}});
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
        relay.window.waitForTriggers(triggers.size(), ARRIVAL_TIMEOUT);
        handled = relay.window.triggers();
        relay.console.waitFor("<< Sent trigger " + triggers.back() + " successfully to Qlab", ARRIVAL_TIMEOUT);
    }
    const bool stillConnected = relay.client.getIsConnected();
    console.restore();
    std::vector<std::string> logged;
    std::istringstream file(console.contents());
    for (std::string line; std::getline(file, line);) logged.push_back(std::move(line));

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
