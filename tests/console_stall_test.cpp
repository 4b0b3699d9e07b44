// The whole program with a standard output that nobody reads, as with a paused
// terminal or a full pipe: triggers still reach Qlab, presses return at once
// and the window closes; once the output is read, its lines arrive whole and in
// order, with the count of those the stall cost. And the relay with an output
// that flows, or only pauses: however big its messages, every line arrives.
#include "child_process.hpp"
#include "console.hpp"
#include "gui.hpp"
#include "osc_client.hpp"
#include "program.hpp"
#include "qlab_listener.hpp"
#include "websocket_client.hpp"
#include "ws_test_server.hpp"

#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

using namespace std::chrono_literals;
using namespace std::string_literals;
using ::testing::MatchesRegex;

namespace {

constexpr std::chrono::milliseconds GUARD{60000};  // a hang fails the test instead of stopping the suite
constexpr int TRIGGERS = 10000;  // about 4 KB of console per trigger: far past the console's bound

std::string trigger(int i) {
    std::string number = std::to_string(i);
    return "T" + std::string(5 - number.size(), '0') + number + " " + std::string(1000, 'x');
}

std::string messageFrame(const std::string& body) {
    return "MESSAGE\ndestination:/topic/qlab/stall\nsubscription:random_user_123\n\n" + body + "\0"s;
}

long msSince(std::chrono::steady_clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// Answers the close question with OK, as the operator would.
class AnswerOk : public QObject {
protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* box = qobject_cast<QMessageBox*>(watched);
        if (box && event->type() == QEvent::Show)
            QTimer::singleShot(0, box, [box] { box->button(QMessageBox::Ok)->click(); });
        return false;
    }
};

// The child: the real program on the offscreen platform. The parent's first
// word is the server's URL; then the child reports how long each step took and
// waits for the parent's go between them.
[[noreturn]] void runProgram(const ForkedChild::Channel& channel) {
    const std::optional<std::string> url = channel.awaitGo();
    if (!url) ::_exit(10);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    int argc = 1;
    char name[] = "qlab-relay";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    AnswerOk answerer;
    app.installEventFilter(&answerer);

    std::chrono::steady_clock::time_point closeStart;
    QTimer::singleShot(0, &app, [&] {
        ConnectWindow* window = nullptr;
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (auto* w = qobject_cast<ConnectWindow*>(widget)) window = w;
        if (!window) ::_exit(11);
        window->findChild<QLineEdit*>()->setText("stall");
        window->set_websocket_url(QString::fromStdString(*url));
        auto* button = window->findChild<QPushButton*>();

        auto start = std::chrono::steady_clock::now();
        button->click();
        channel.report("connect " + std::to_string(msSince(start)));
        channel.awaitGo();  // the triggers have reached Qlab

        start = std::chrono::steady_clock::now();
        button->click();
        channel.report("disconnect " + std::to_string(msSince(start)));

        closeStart = std::chrono::steady_clock::now();
        window->close();
    });
    const int code = runRelay(app);
    const long closeMs = msSince(closeStart);
    // Returns once the writer has found the output blocked, however fast the triggers went.
    if (console::drain(GUARD)) ::_exit(13);
    channel.report("closed " + std::to_string(closeMs));

    channel.awaitGo();  // the parent reads the output from now on
    // The lines kept so far go out; the writer then tells what was dropped.
    while (!console::drain(GUARD)) {
    }
    console::printLine("output flows again");
    while (!console::drain(GUARD)) {
    }
    ::_exit(code);
}

// The child's part: this program started again runs it, so that Qt starts in
// a process of its own (macOS allows no CoreFoundation in a forked child).
TEST(ConsoleStallChild, DISABLED_RunsTheProgram) {
    ForkedChild::runPart([](const ForkedChild::Channel& channel) -> int { runProgram(channel); });
}

long reportedMs(const std::optional<std::string>& report, const std::string& step) {
    if (!report || report->rfind(step + " ", 0) != 0) return -1;
    return std::atol(report->c_str() + step.size() + 1);
}

TEST(ConsoleStall, TriggersPressesAndClosingGoOnWhileNobodyReadsTheOutput) {
    ForkedChild child("ConsoleStallChild.DISABLED_RunsTheProgram", GUARD);

    QlabListener qlab;
    ws_test::WsTestServer server;
    child.go(server.url());

    // Each press and the close return although the output is stalled.
    const long connectMs = reportedMs(child.nextReport(), "connect");
    ASSERT_GE(connectMs, 0);
    EXPECT_LT(connectMs, 1000);
    ASSERT_TRUE(server.waitForTexts(0, 2, GUARD));
    for (int i = 0; i < TRIGGERS; ++i) server.sendText(messageFrame(trigger(i)));
    for (int i = 0; i < TRIGGERS; ++i) ASSERT_EQ(qlab.receive(GUARD), trigger(i));
    child.go();
    const long disconnectMs = reportedMs(child.nextReport(), "disconnect");
    ASSERT_GE(disconnectMs, 0);
    EXPECT_LT(disconnectMs, 1000);
    const long closeMs = reportedMs(child.nextReport(), "closed");
    ASSERT_GE(closeMs, 0);
    EXPECT_LT(closeMs, 5000);

    // Now the output is read, to its end.
    child.go();
    const std::vector<std::string> lines = child.readToEnd();
    ASSERT_TRUE(child.outputEnded()) << "the output did not end";
    const std::optional<int> status = child.wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;

    // Whole lines; the window's line for each trigger in the order of the triggers.
    ASSERT_FALSE(lines.empty() && child.unfinished().empty()) << "no output";
    EXPECT_EQ(child.unfinished(), "");
    int lastShown = -1;
    for (const auto& line : lines) {
        if (line.rfind("Got message: '", 0) != 0) continue;
        const int i = std::atoi(line.c_str() + 15);
        ASSERT_EQ(line, "Got message: '" + trigger(i) + "'");
        ASSERT_GT(i, lastShown);
        lastShown = i;
    }
    EXPECT_GE(lastShown, 0);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_THAT(lines[lines.size() - 2], MatchesRegex("console: [1-9][0-9]* lines dropped while standard output was blocked"));
    EXPECT_EQ(lines.back(), "output flows again");
}

// The first place where `lines` part from `expected`, shortened; empty when they agree.
std::string firstDifference(const std::vector<std::string>& lines, const std::vector<std::string>& expected) {
    const auto shown = [](const std::string& line) {
        return line.size() > 100 ? line.substr(0, 100) + "... (" + std::to_string(line.size()) + " bytes)" : line;
    };
    for (std::size_t i = 0; i < std::min(lines.size(), expected.size()); ++i)
        if (lines[i] != expected[i]) return "line " + std::to_string(i) + ": " + shown(lines[i]) + " instead of " + shown(expected[i]);
    if (lines.size() != expected.size())
        return std::to_string(lines.size()) + " lines instead of " + std::to_string(expected.size());
    return "";
}

// The relay with an output that flows, in a forked child (forked first, before
// the server's thread): the largest trigger a message can carry, then one
// message of 50,000 frames, each message handled under one held wake of the
// console's writer. The lines of the first are eight times the console's bound
// and, with those of the second, fit within its ceiling, however late they are
// read.
class ConsoleFlowingRelay : public testing::Test {
protected:
    static int runRelayClient(const ForkedChild::Channel& channel) {
        const std::optional<std::string> url = channel.awaitGo();
        if (!url) return 10;
        std::promise<void> last;
        auto lastSeen = last.get_future();
        {
            WebsocketClient client("flow", [] {}, [] {}, [&](std::string_view trigger) {
                console::printLine("Got message: '" + std::string(trigger) + "'");  // as the window prints it
                if (trigger == "last") last.set_value();
            });
            client.set_url(*url);
            client.toggleConnect("flow");
            lastSeen.wait();
        }  // the worker has ended: every line of the last trigger is made
        while (!console::drain(GUARD)) {
        }
        return 0;
    }

    static constexpr std::size_t MAX_MESSAGE_BYTES = std::size_t{32} << 20;  // the most the relay reads as one message
    static constexpr int FRAMES = 50000;

    static std::string small(int i) { return "F" + std::to_string(100000 + i) + std::string(60, '.'); }

    void SetUp() override {
        child_.go(server_.url());
        ASSERT_TRUE(server_.waitForTexts(0, 2, GUARD));
        std::string many;
        for (int i = 0; i < FRAMES; ++i) many += messageFrame(small(i));
        server_.sendText(messageFrame(huge_));
        server_.sendText(std::move(many));
        server_.sendText(messageFrame("last"));
    }

    // The whole output: every line of the triggers arrives whole and in
    // order, and none is reported dropped.
    void expectEveryLine(std::vector<std::string> output) {
        ASSERT_TRUE(child_.outputEnded()) << "the output did not end";
        const std::optional<int> status = child_.wait();
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
        EXPECT_EQ(child_.unfinished(), "");
        const auto report = std::find_if(output.begin(), output.end(), [](const std::string& line) {
            return line.rfind("console: ", 0) == 0 && line.find(" lines dropped ") != std::string::npos;
        });
        EXPECT_EQ(report == output.end() ? "" : *report, "");

        // The lines of the triggers, and any line about lost ones, in order.
        std::vector<std::string> lines;
        for (auto& line : output)
            for (const char* start : {"Got message: ", ">> Sending trigger ", "<< Sent trigger ", "error", "trigger of ", "console: "})
                if (line.rfind(start, 0) == 0) {
                    lines.push_back(std::move(line));
                    break;
                }
        const auto linesOf = [](const std::string& trigger) {
            return std::vector<std::string>{"Got message: '" + trigger + "'", ">> Sending trigger " + trigger + " to Qlab",
                                            "<< Sent trigger " + trigger + " successfully to Qlab"};
        };
        // Too large for a datagram: the error is the huge trigger's last line.
        const std::system_error tooLarge(std::make_error_code(std::errc::message_size),
                                         "trigger of " + std::to_string(huge_.size()) +
                                             " bytes is larger than one UDP datagram can carry (" +
                                             std::to_string(MAX_TRIGGER_BYTES) + " bytes)");
        std::vector<std::string> expected = {"Got message: '" + huge_ + "'", ">> Sending trigger " + huge_ + " to Qlab",
                                             "error", tooLarge.what()};
        for (int i = 0; i < FRAMES; ++i)
            for (auto& line : linesOf(small(i))) expected.push_back(std::move(line));
        for (auto& line : linesOf("last")) expected.push_back(std::move(line));
        EXPECT_EQ(firstDifference(lines, expected), "");
    }

    ForkedChild child_{&runRelayClient, GUARD};
    ws_test::WsTestServer server_;
    // Its frame fills the largest message.
    const std::string huge_ = "H" + std::string(MAX_MESSAGE_BYTES - messageFrame("").size() - 1, 'x');
};

// Read as fast as the test can.
TEST_F(ConsoleFlowingRelay, EveryLineOfItsBiggestMessagesArrives) { expectEveryLine(child_.readToEnd()); }

// A reader that keeps reading but stops for a second at a time, as Terminal
// does while it draws a line of megabytes: once before it reads anything,
// while the relay makes its lines, then after every 8 MiB. Such pauses are no
// block: nothing is lost. The pauses are the reader's behaviour, not a wait
// for anything.
TEST_F(ConsoleFlowingRelay, EveryLineArrivesThoughTheReaderPausesForASecondAtATime) {
    constexpr std::size_t PAUSE_EVERY = std::size_t{8} << 20;
    std::size_t nextPause = 0;
    expectEveryLine(child_.readToEnd([&](std::size_t read) {
        if (read < nextPause) return;
        std::this_thread::sleep_for(1s);
        nextPause = read + PAUSE_EVERY;
    }));
}

}  // namespace
