/*
 * Plays the operator against a test broker: types a show ID, presses Connect, and judges what the
 * window, the console and Qlab's port then show. One test runs the whole program through
 * runProgram and follows a published trigger to the label, the datagram and the final close. The
 * other builds a ConnectWindow of its own, breaks the connection once it has subscribed, and times
 * how long the status label takes to say so.
 */
#include "gui.hpp"

#include "broker_faults.hpp"
#include "console_capture.hpp"
#include "gui_support.hpp"
#include "program.hpp"
#include "qlab_listener.hpp"
#include "test_broker.hpp"
#include "test_cases.hpp"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

using namespace std::chrono_literals;

namespace {

// A ceiling, not a pace: node and the relay share two busy cores under the sanitizers.
constexpr auto brokerTimeout = WINDOW_EVENT_TIMEOUT;

// The whole program as the operator uses it: the real window, the real broker,
// Qlab's port, and the program's end.
TEST(WindowWholeProgram, RelaysAPublishedTriggerToTheWindowAndToQlab) {
    ConsoleCapture console;
    TestBroker broker;
    QlabListener qlab;
    const std::string showId = "gala-night";
    const std::string trigger = "GO cue 12 \u2013 B\u00fchne";

    // Outcomes are noted in the callback and judged after the run: a fatal assertion inside would
    // leave the callback before the window is closed.
    bool subscribed = false;
    std::optional<std::string> datagram;
    bool labelShowsTrigger = false;
    bool closed = false;
    const ProgramRun run = runProgram(
        [&](ConnectWindow& window) {
            QTest::keyClicks(&child<QLineEdit>(window, "show_id_entry"), QString::fromStdString(showId));
            window.set_websocket_url(QString::fromStdString(broker.url()));
            QTest::mouseClick(&child<QPushButton>(window, "login_button"), Qt::LeftButton);

            // Without a subscription, the two further waits, of up to 30 s each, are skipped and
            // the window is still closed.
            subscribed = broker.waitForSubscription("/topic/qlab/" + showId, brokerTimeout);
            if (subscribed) {
                broker.publish(showId, {trigger});
                datagram = qlab.receive(brokerTimeout);
                // The label changes only in the GUI thread, which this callback occupies, so the
                // wait has to process events.
                labelShowsTrigger = QTest::qWaitFor(
                    [&] { return child<QLabel>(window, "last_trigger").text() == QString::fromStdString(trigger); },
                    static_cast<int>(std::chrono::milliseconds(brokerTimeout).count()));
            }
            // Must exist before close(), which does not return until the question is answered.
            CloseQuestionAnswerer answerer(Answer::okByReturn);
            closed = window.close();
        },
        60s);

    EXPECT_TRUE(endedByTheOperator(run));
    EXPECT_TRUE(subscribed);
    // An empty optional equals no string, so a datagram that never came fails here too.
    EXPECT_EQ(datagram, trigger);
    EXPECT_TRUE(labelShowsTrigger);
    EXPECT_TRUE(closed);
    EXPECT_THAT(console.lines(),
                PrintedInOrder({"Selected: " + broker.url(), "Connected to " + showId + " on " + WEBSOCKET_URLS[0],
                                "on_open connection", "Got message: '" + trigger + "'",
                                ">> Sending trigger " + trigger + " to Qlab",
                                "<< Sent trigger " + trigger + " successfully to Qlab",
                                "Disconnected from " + showId + " on " + WEBSOCKET_URLS[0],
                                "Finishing main program, Byeee!"}));
}

// Each fault brings its own keep-alive times, the damage to do and the time the window may take to
// show it.
class WindowBrokerFault : public ::testing::TestWithParam<BrokerFault> {};

// The operator must see a lost connection, or a show goes on without cues.
TEST_P(WindowBrokerFault, ShowsDisconnectedOnceTheConnectionIsLost) {
    const BrokerFault& fault = GetParam();
    TestBroker broker;
    ConnectionSettings settings;
    settings.keepAlive = fault.keepAlive;
    auto window = std::make_unique<ConnectWindow>(std::move(settings));
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get(), WINDOW_EVENT_TIMEOUT_MS));
    QLabel& status = child<QLabel>(*window, "connection_status_label");
    window->set_websocket_url(QString::fromStdString(broker.url()));
    QTest::keyClicks(&child<QLineEdit>(*window, "show_id_entry"), "42");
    QTest::mouseClick(&child<QPushButton>(*window, "login_button"), Qt::LeftButton);
    ASSERT_TRUE(broker.waitForSubscription("/topic/qlab/42", brokerTimeout));
    // The press itself sets this text; the subscription above is what proves the connection open.
    ASSERT_EQ(status.text(), "Connected to 42");

    SchedulingDelayProbe machine;
    // Taken before the fault, so the time inflict() itself needs counts as well.
    const auto faultAt = std::chrono::steady_clock::now();
    fault.inflict(broker);

    // This wait only caps the test at 30 s; the fault's own limit is judged below.
    EXPECT_TRUE(QTest::qWaitFor([&] { return status.text() == "Disconnected"; }, WINDOW_EVENT_TIMEOUT_MS));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - faultAt);
    // Stopped first, so the failure message covers only the measured span.
    machine.stopNow();
    EXPECT_LE(took, fault.endsWithin) << "the window showed the loss after " << took.count() << " ms; "
                                      << machine.meanwhile();
    EXPECT_EQ(child<QPushButton>(*window, "login_button").text(), "Connect");
}

INSTANTIATE_TEST_SUITE_P(Broker, WindowBrokerFault, ::testing::ValuesIn(BROKER_FAULTS), CaseName());

}  // namespace
