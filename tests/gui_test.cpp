#include "gui.hpp"

#include "console_capture.hpp"
#include "gui_support.hpp"
#include "program.hpp"
#include "qlab_listener.hpp"
#include "silent_name_server.hpp"
#include "ws_test_server.hpp"

#include <QComboBox>
#include <QFontInfo>
#include <QFontMetrics>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <filesystem>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocator counts the heap in use; glibc's counters stay zero under it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

using namespace std::chrono_literals;
using namespace std::string_literals;
using ws_test::Upgrade;
using ws_test::WsTestServer;

namespace {

constexpr int eventTimeoutMs = 5000;
constexpr auto eventTimeout = 5s;
const std::string closedLine = "### closed websocket ###";

const std::string productionUrl = "wss://" RELAY_PRODUCTION_HOST "/websocket/qlab/websocket";
const std::string testUrl = "wss://" RELAY_TEST_HOST "/websocket/qlab/websocket";
const std::string localUrl = "ws://localhost:8080/websocket/qlab/websocket";

std::string subscribeFrame(const std::string& destination) {
    return "SUBSCRIBE\ndestination:" + destination + "\nid:random_user_123\nack:auto\n\n\0"s;
}

std::string messageFrame(const std::string& body) {
    return "MESSAGE\ndestination:/topic/qlab/show\nmessage-id:m-1\nsubscription:random_user_123\n\n" + body +
           "\0"s;
}

// A URL of 127.0.0.1 where nothing listens: the server that had the port is gone.
std::string unusedUrl() {
    WsTestServer gone;
    return gone.url();
}

template <class Predicate>
bool waitUntil(Predicate predicate) {
    return QTest::qWaitFor(predicate, eventTimeoutMs);
}

// Table rows show their name in test output.
template <class Case>
    requires requires(const Case& c) { c.name; }
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

bool contains(const std::vector<std::string>& printed, const std::string& line) {
    return std::find(printed.begin(), printed.end(), line) != printed.end();
}

// Markup drawn as markup is narrower than its literal text: the tags vanish.
::testing::AssertionResult drawsLiterally(const QLabel* label) {
    const int literalWidth = QFontMetrics(label->font()).boundingRect(QRect(), 0, label->text()).width();
    if (label->sizeHint().width() >= literalWidth) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "\"" << label->text().toStdString() << "\" is drawn "
                                         << label->sizeHint().width() << " px wide, its literal text needs "
                                         << literalWidth;
}

// A shown window with its client, and the console and a WebSocket server to
// watch it by.
class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        window_ = std::make_unique<ConnectWindow>();
        window_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    }

    ConnectWindow& window() { return *window_; }
    QString buttonText() { return window_->login_button()->text(); }
    QString statusText() { return window_->connection_status_label()->text(); }
    void press() { QTest::mouseClick(window_->login_button(), Qt::LeftButton); }

    // Presses Connect with the client pointed at `server`, and waits until
    // connection `index` has sent CONNECT and SUBSCRIBE.
    ::testing::AssertionResult connectTo(WsTestServer& server, std::size_t index = 0) {
        window_->client().set_url(server.url());
        press();
        if (!server.waitForTexts(index, 2, eventTimeout))
            return ::testing::AssertionFailure() << "connection " << index << " did not subscribe";
        return ::testing::AssertionSuccess();
    }

    std::size_t mark() const { return console_.lines().size(); }
    std::vector<std::string> printedSince(std::size_t start) const { return linesFrom(console_.lines(), start); }

    ConsoleCapture console_;
    WsTestServer server_;
    // Last, so that it goes first: its worker may still print and reach the server.
    std::unique_ptr<ConnectWindow> window_;
};

// ---------------------------------------------------------------------------
// The window at start

TEST_F(WindowTest, OpensAsFixedSizeConnectWindowWithFocusInTheShowIdEntry) {
    EXPECT_EQ(window().windowTitle(), "Connect");
    EXPECT_EQ(window().size(), QSize(300, 200));
    EXPECT_EQ(window().minimumSize(), QSize(300, 200));
    EXPECT_EQ(window().maximumSize(), QSize(300, 200));
    window().resize(420, 260);
    EXPECT_EQ(window().size(), QSize(300, 200));
    EXPECT_FALSE(window().client().getIsConnected());

    window().activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window()));
    ASSERT_EQ(QApplication::focusWidget(), window().show_id_entry());
    QTest::keyClicks(QApplication::focusWidget(), "act 1");
    EXPECT_EQ(window().showId(), "act 1");
}

TEST_F(WindowTest, ShowsTheNamedWidgetsWithTheirTextsAtStart) {
    struct Row {
        const char* name;
        QWidget* widget;  // as the window hands it out
        const char* kind;
        QString text;
    };
    const Row rows[] = {
        {"show_id_label", window().show_id_label(), "QLabel", "Show ID:"},
        {"show_id_entry", window().show_id_entry(), "QLineEdit", ""},
        {"login_button", window().login_button(), "QPushButton", "Connect"},
        {"connection_status_label", window().connection_status_label(), "QLabel", "Disconnected"},
        {"last_trigger_header", window().last_trigger_header(), "QLabel", "Last trigger:"},
        {"last_trigger", window().last_trigger(), "QLabel", ""},
    };
    QFrame* frame = window().findChild<QFrame*>("connectFrame", Qt::FindDirectChildrenOnly);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame, window().connectFrame());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QWidget* found = frame->findChild<QWidget*>(row.name, Qt::FindDirectChildrenOnly);
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found, row.widget);
        EXPECT_TRUE(found->inherits(row.kind));
        EXPECT_EQ(found->property("text").toString(), row.text);
    }
}

TEST_F(WindowTest, DropDownListsTheThreeServersWithTheProductionServerChosen) {
    const std::vector<std::string> expected = {productionUrl, testUrl, localUrl};
    EXPECT_EQ(std::vector<std::string>(WEBSOCKET_URLS.begin(), WEBSOCKET_URLS.end()), expected);

    QComboBox* menu = window().findChild<QComboBox*>("option_menu");
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu, window().option_menu());
    std::vector<std::string> listed;
    for (int i = 0; i < menu->count(); ++i) listed.push_back(menu->itemText(i).toStdString());
    EXPECT_EQ(listed, expected);
    EXPECT_EQ(menu->currentText().toStdString(), productionUrl);
    EXPECT_EQ(window().websocket_url().toStdString(), productionUrl);

    // The client was given the first URL: its worker prints the URL it opens.
    press();
    EXPECT_TRUE(console_.waitFor(productionUrl, eventTimeout));
}

TEST_F(WindowTest, UsesHelveticaOrAMetricCloneForTheTriggerTexts) {
    struct Row {
        QLabel* label;
        int pointSize;
        bool bold;
    };
    const Row rows[] = {{window().last_trigger_header(), 16, true}, {window().last_trigger(), 10, false}};
    const QStringList helveticaOrClone = {"Helvetica", "Nimbus Sans", "Nimbus Sans L", "TeX Gyre Heros",
                                          "Liberation Sans", "Arimo"};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label->objectName().toStdString());
        EXPECT_EQ(row.label->font().family(), "Helvetica");
        EXPECT_EQ(row.label->font().pointSize(), row.pointSize);
        EXPECT_EQ(row.label->font().bold(), row.bold);
        const QFontInfo drawn(row.label->font());
        const QString drawnFamily = drawn.family().section(" [", 0, 0);  // without "[foundry]"
        EXPECT_TRUE(helveticaOrClone.contains(drawnFamily)) << drawn.family().toStdString();
        EXPECT_EQ(drawn.bold(), row.bold);
    }
    QWidget* const defaultFont[] = {window().show_id_label(), window().show_id_entry(), window().login_button(),
                                    window().connection_status_label(), window().option_menu()};
    for (QWidget* widget : defaultFont)
        EXPECT_EQ(widget->font(), QApplication::font(widget)) << widget->objectName().toStdString();
}

TEST_F(WindowTest, ColumnFillsThePaddedFrameAndSharesTheSpareHeight) {
    QFrame* frame = window().connectFrame();
    EXPECT_EQ(frame->geometry(), QRect(10, 10, 280, 180));

    QWidget* const fullWidth[] = {window().show_id_label(),           window().show_id_entry(),
                                  window().login_button(),            window().connection_status_label(),
                                  window().last_trigger_header(),     window().last_trigger()};
    std::vector<int> gaps;  // free height above each widget, the button's own space taken off
    int above = 0;
    for (QWidget* widget : fullWidth) {
        SCOPED_TRACE(widget->objectName().toStdString());
        EXPECT_EQ(widget->x(), 0);
        EXPECT_EQ(widget->width(), frame->width());
        EXPECT_EQ(widget->height(), std::max(widget->sizeHint().height(), widget->minimumHeight()));
        int gap = widget->y() - above;
        if (widget == window().login_button()) gap -= 10;
        if (!gaps.empty() && fullWidth[gaps.size() - 1] == window().login_button()) gap -= 10;
        EXPECT_GE(gap, 0);
        gaps.push_back(gap);
        above = widget->geometry().bottom() + 1;
    }

    // The drop-down: natural size, centred, last, no spare height.
    QComboBox* menu = window().option_menu();
    EXPECT_EQ(menu->width(), std::min(menu->sizeHint().width(), frame->width()));
    EXPECT_NEAR(menu->x(), (frame->width() - menu->width()) / 2, 1);
    EXPECT_EQ(menu->height(), menu->sizeHint().height());
    EXPECT_EQ(menu->geometry().bottom() + 1, frame->height());
    gaps.push_back(menu->y() - above);

    // Six equal shares of the spare height, each centred on its widget: half a
    // share at either end, a whole one between neighbours.
    const int spare = std::accumulate(gaps.begin(), gaps.end(), 0);
    ASSERT_GT(spare, 0) << "nothing to share: the column no longer fits the window";
    const double share = spare / 6.0;
    EXPECT_NEAR(gaps.front(), share / 2, 1);
    EXPECT_NEAR(gaps.back(), share / 2, 1);
    for (std::size_t i = 1; i + 1 < gaps.size(); ++i) EXPECT_NEAR(gaps[i], share, 1) << "gap " << i;
}

// ---------------------------------------------------------------------------
// The button

struct ToggleCase {
    const char* name;
    QString showId;
    std::string destination;  // subscribed to
};

class WindowButtonPress : public WindowTest, public ::testing::WithParamInterface<ToggleCase> {};

TEST_P(WindowButtonPress, ConnectsThenDisconnectsThenConnectsAgain) {
    const ToggleCase& c = GetParam();
    const std::string id = c.showId.toStdString();
    window().show_id_entry()->setText(c.showId);
    window().client().set_url(server_.url());

    std::size_t start = mark();
    press();
    // At once, before any network activity, and printed within the press.
    EXPECT_EQ(buttonText(), "Disconnect");
    EXPECT_EQ(statusText(), "Connected to " + c.showId);
    EXPECT_TRUE(drawsLiterally(window().connection_status_label()));
    EXPECT_THAT(printedSince(start),
                PrintedInOrder({"Connecting to websocket for ID: " + id, "Toggling websocket connection",
                                "Starting new websocket Thread", "Connected to " + id + " on " + productionUrl}));
    ASSERT_TRUE(server_.waitForTexts(0, 2, eventTimeout));
    EXPECT_EQ(server_.connections()[0].texts[1], subscribeFrame(c.destination));

    start = mark();
    press();
    EXPECT_EQ(buttonText(), "Connect");
    EXPECT_EQ(statusText(), "Disconnected");
    EXPECT_THAT(printedSince(start),
                PrintedInOrder({"Connecting to websocket for ID: " + id, "Toggling websocket connection",
                                "Closing websocket...", "Disconnected from " + id + " on " + productionUrl}));
    ASSERT_TRUE(server_.waitForEnd(0, eventTimeout));
    EXPECT_EQ(server_.connections()[0].clientCloseCode, 1000);
    // The end of the closed connection changes nothing more on screen.
    ASSERT_TRUE(console_.waitFor(closedLine, eventTimeout));
    QCoreApplication::processEvents();
    EXPECT_EQ(buttonText(), "Connect");
    EXPECT_EQ(statusText(), "Disconnected");

    press();
    EXPECT_EQ(buttonText(), "Disconnect");
    EXPECT_TRUE(server_.waitForTexts(1, 2, eventTimeout));
}

INSTANTIATE_TEST_SUITE_P(
    ShowIds, WindowButtonPress,
    ::testing::Values(ToggleCase{"Plain", "Show 42", "/topic/qlab/Show 42"},
                      ToggleCase{"Empty", "", "/topic/qlab/"},
                      ToggleCase{"MarkupAndNonAscii", QString::fromUtf8("<b>B\u00fchne</b> & 2"),
                                 "/topic/qlab/<b>B\u00fchne</b> & 2"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WindowTest, ShowIdEditedWhileConnectedShowsInTheNextLinesButNotInTheOpenSubscription) {
    window().show_id_entry()->setText("A");
    ASSERT_TRUE(connectTo(server_));
    window().show_id_entry()->setText("B");
    EXPECT_EQ(statusText(), "Connected to A");  // the status follows the presses

    const std::size_t start = mark();
    press();
    EXPECT_THAT(printedSince(start),
                PrintedInOrder({"Connecting to websocket for ID: B", "Toggling websocket connection",
                                "Closing websocket...", "Disconnected from B on " + productionUrl}));

    press();
    EXPECT_EQ(statusText(), "Connected to B");
    ASSERT_TRUE(server_.waitForTexts(1, 2, eventTimeout));
    const auto records = server_.connections();
    EXPECT_EQ(records[0].texts.size(), 2u);
    EXPECT_EQ(records[0].texts[1], subscribeFrame("/topic/qlab/A"));
    EXPECT_EQ(records[1].texts[1], subscribeFrame("/topic/qlab/B"));
}

// ---------------------------------------------------------------------------
// The drop-down

TEST_F(WindowTest, ChosenServerIsPrintedAndServesTheNextConnectionOnly) {
    QComboBox* menu = window().option_menu();
    std::size_t start = mark();
    QTest::keyClick(menu, Qt::Key_Down);  // the operator's choice, by keyboard
    EXPECT_EQ(menu->currentText().toStdString(), testUrl);
    EXPECT_EQ(printedSince(start), std::vector{"Selected: " + testUrl});

    window().show_id_entry()->setText("S");
    ASSERT_TRUE(connectTo(server_));
    start = mark();
    QTest::keyClick(menu, Qt::Key_Down);
    EXPECT_TRUE(contains(printedSince(start), "Selected: " + localUrl));

    // The open connection goes on: it still relays.
    EXPECT_EQ(buttonText(), "Disconnect");
    server_.sendText(messageFrame("still on"));
    EXPECT_TRUE(waitUntil([&] { return window().last_trigger()->text() == "still on"; }));
    EXPECT_FALSE(server_.connections()[0].ended);

    start = mark();
    press();
    EXPECT_TRUE(contains(printedSince(start), "Disconnected from S on " + localUrl));
    press();
    // The worker prints the URL it opens; nothing listens on the local server's port here.
    EXPECT_TRUE(console_.waitFor(localUrl, eventTimeout));
    EXPECT_TRUE(waitUntil([&] { return buttonText() == "Connect"; }));
    EXPECT_EQ(server_.connections().size(), 1u);

    start = mark();
    window().chooseServer(0);
    EXPECT_EQ(menu->currentText().toStdString(), productionUrl);
    EXPECT_EQ(printedSince(start), std::vector{"Selected: " + productionUrl});
}

// ---------------------------------------------------------------------------
// A connection that ends by itself

enum class End { refused, handshakeRefused, dropped, closedByServer, errorFrame };

struct EndCase {
    const char* name;
    End end;
};

class WindowConnectionEnd : public WindowTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(WindowConnectionEnd, BringsTheWindowBackToDisconnectedShowingTheCurrentShowId) {
    const EndCase& c = GetParam();
    window().show_id_entry()->setText("A");
    if (c.end == End::refused) {
        window().client().set_url(unusedUrl());
        press();
        EXPECT_EQ(buttonText(), "Disconnect");
    } else if (c.end == End::handshakeRefused) {
        ws_test::Behaviour forbidden;
        forbidden.upgrade = Upgrade::refuse;
        server_.setBehaviour(forbidden);
        window().client().set_url(server_.url());
        press();
    } else {
        ASSERT_TRUE(connectTo(server_));
    }
    // Edited while connected; the queued update cannot have run yet, as no
    // event was processed since the press.
    window().show_id_entry()->setText("B");

    switch (c.end) {
    case End::dropped: server_.drop(); break;
    case End::closedByServer: server_.close(1001, "going away"); break;
    case End::errorFrame: server_.sendText("ERROR\nmessage:refused\n\nno such show\0"s); break;
    case End::refused:
    case End::handshakeRefused: break;
    }

    EXPECT_TRUE(waitUntil([&] { return buttonText() == "Connect"; }));
    EXPECT_EQ(statusText(), "Disconnected");
    EXPECT_FALSE(window().client().getIsConnected());
    EXPECT_THAT(console_.lines(), PrintedInOrder({closedLine, "Disconnected from B on " + productionUrl}));
    EXPECT_EQ(window().last_trigger()->text(), "");  // an error is no trigger

    // One press connects again.
    const std::size_t start = mark();
    press();
    EXPECT_EQ(buttonText(), "Disconnect");
    EXPECT_EQ(statusText(), "Connected to B");
    EXPECT_TRUE(contains(printedSince(start), "Starting new websocket Thread"));
}

INSTANTIATE_TEST_SUITE_P(Ends, WindowConnectionEnd,
                         ::testing::Values(EndCase{"Refused", End::refused},
                                           EndCase{"HandshakeRefused", End::handshakeRefused},
                                           EndCase{"Dropped", End::dropped},
                                           EndCase{"ClosedByServer", End::closedByServer},
                                           EndCase{"ErrorFrame", End::errorFrame}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Triggers

struct TriggerCase {
    const char* name;
    std::string trigger;
};

class WindowTrigger : public WindowTest, public ::testing::WithParamInterface<TriggerCase> {};

TEST_P(WindowTrigger, ReachesTheLabelThroughTheGuiThreadAndThenQlab) {
    const std::string& trigger = GetParam().trigger;
    QlabListener qlab;
    ASSERT_TRUE(connectTo(server_));

    server_.sendText(messageFrame(trigger));
    const std::string gotLine = "Got message: '" + trigger + "'";
    // Waiting here processes no GUI event: the worker prints and sends, and the
    // label must wait for the GUI thread.
    ASSERT_TRUE(console_.waitFor(gotLine, eventTimeout));
    const auto datagram = qlab.receive(eventTimeout);
    ASSERT_TRUE(datagram.has_value());
    EXPECT_EQ(*datagram, trigger);
    EXPECT_EQ(window().last_trigger()->text(), "");
    EXPECT_THAT(console_.lines(), PrintedInOrder({gotLine, ">> Sending trigger " + trigger + " to Qlab"}));

    EXPECT_TRUE(waitUntil([&] { return window().last_trigger()->text() == QString::fromStdString(trigger); }));
    EXPECT_TRUE(drawsLiterally(window().last_trigger()));
}

INSTANTIATE_TEST_SUITE_P(Texts, WindowTrigger,
                         ::testing::Values(TriggerCase{"Plain", "GO 1"},
                                           TriggerCase{"Markup", "<b>GO</b> &amp; <i>now</i>"},
                                           TriggerCase{"NonAscii", "Cue 7 \u2013 B\u00fchne \U0001F3AD"},
                                           TriggerCase{"TwoLines", "line 1\nline 2"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WindowTest, LabelKeepsTheNewestTriggerUntilTheNextOne) {
    ASSERT_TRUE(connectTo(server_));
    constexpr int burst = 300;
    for (int i = 1; i <= burst; ++i) server_.sendText(messageFrame("cue " + std::to_string(i)));
    ASSERT_TRUE(console_.waitFor("Got message: 'cue " + std::to_string(burst) + "'", eventTimeout));
    EXPECT_TRUE(waitUntil([&] { return window().last_trigger()->text() == "cue 300"; }));

    // Across a disconnect and a new connection.
    press();
    press();
    ASSERT_TRUE(server_.waitForTexts(1, 2, eventTimeout));
    QCoreApplication::processEvents();
    EXPECT_EQ(window().last_trigger()->text(), "cue 300");

    server_.sendText(messageFrame("next"));
    EXPECT_TRUE(waitUntil([&] { return window().last_trigger()->text() == "next"; }));
}

TEST_F(WindowTest, DestroyingTheWindowWhileTriggersArriveTouchesNothingAfterIt) {
    QlabListener qlab;
    ASSERT_TRUE(connectTo(server_));
    QPointer<QLabel> label = window().last_trigger();
    for (int i = 1; i <= 200; ++i) server_.sendText(messageFrame("cue " + std::to_string(i)));
    ASSERT_TRUE(console_.waitFor("Got message: 'cue 1'", eventTimeout));

    window_.reset();  // the worker may be inside onMessage right now

    // The window waited for its worker: the connection's end is printed already.
    EXPECT_TRUE(console_.waitFor(closedLine, 0ms));
    EXPECT_TRUE(label.isNull());
    // Label updates the worker posted went with the window.
    QCoreApplication::processEvents();
    EXPECT_EQ(qlab.receive(eventTimeout), "cue 1");
}

// ---------------------------------------------------------------------------
// The close question

struct CloseCase {
    const char* name;
    bool connected;
    Answer answer;
    bool closes;
};

class WindowCloseRequest : public WindowTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(WindowCloseRequest, AsksFirstAndDisconnectsOnlyOnOk) {
    const CloseCase& c = GetParam();
    window().show_id_entry()->setText("Finale");
    if (c.connected) {
        ASSERT_TRUE(connectTo(server_));
    }

    const std::size_t start = mark();
    bool closed = false;
    {
        CloseQuestionAnswerer answerer(c.answer);
        closed = window().close();
        ASSERT_EQ(answerer.timesAsked(), 1);
        const auto& asked = *answerer.asked();
        EXPECT_EQ(asked.title, "Disconnect and quit");
        EXPECT_EQ(asked.text, "Are you sure you want to disconnect from Velloran?");
        EXPECT_EQ(asked.buttons, QMessageBox::Ok | QMessageBox::Cancel);
        EXPECT_TRUE(asked.modal);
    }
    EXPECT_EQ(closed, c.closes);
    EXPECT_EQ(window().isVisible(), !c.closes);

    const auto printed = printedSince(start);
    EXPECT_FALSE(contains(printed, "Connecting to websocket for ID: Finale"));  // the button is not involved
    if (c.closes && c.connected) {
        EXPECT_THAT(printed, PrintedInOrder({"Toggling websocket connection", "Closing websocket...",
                                             "Disconnected from Finale on " + productionUrl}));
        EXPECT_FALSE(window().client().getIsConnected());
        EXPECT_TRUE(server_.waitUntil(
            [](const auto& records) { return records[0].clientCloseCode == 1000; }, eventTimeout));
    } else {
        EXPECT_FALSE(contains(printed, "Toggling websocket connection"));
        EXPECT_EQ(window().client().getIsConnected(), c.connected);
    }
    if (c.connected && !c.closes) {
        // Nothing changed: the connection still relays.
        EXPECT_EQ(buttonText(), "Disconnect");
        server_.sendText(messageFrame("still on"));
        EXPECT_TRUE(waitUntil([&] { return window().last_trigger()->text() == "still on"; }));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, WindowCloseRequest,
    ::testing::Values(CloseCase{"DisconnectedOk", false, Answer::okByReturn, true},
                      CloseCase{"DisconnectedCancel", false, Answer::cancelByEscape, false},
                      CloseCase{"ConnectedOk", true, Answer::okByReturn, true},
                      CloseCase{"ConnectedCancel", true, Answer::cancelByEscape, false},
                      CloseCase{"ConnectedDismissed", true, Answer::dismissed, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The program's course

TEST(WindowProgram, OkOnTheCloseQuestionDisconnectsSaysGoodbyeAndWaitsForTheWorker) {
    ConsoleCapture console;
    WsTestServer server;
    bool closed = false;
    QObject scope;  // no timer of this test outlives it
    QTimer::singleShot(0, &scope, [&] {
        ConnectWindow* window = findConnectWindow();
        ASSERT_NE(window, nullptr);
        window->show_id_entry()->setText("Finale");
        window->client().set_url(server.url());
        QTest::mouseClick(window->login_button(), Qt::LeftButton);
        ASSERT_TRUE(server.waitForTexts(0, 2, eventTimeout));
        CloseQuestionAnswerer answerer(Answer::okByReturn);
        closed = window->close();
    });
    // Should the window not close, the loop still ends and the test fails.
    bool gaveUp = false;
    QTimer::singleShot(30s, &scope, [&] {
        gaveUp = true;
        QCoreApplication::quit();
    });

    EXPECT_EQ(runRelay(*qApp), 0);
    EXPECT_FALSE(gaveUp);
    EXPECT_TRUE(closed);
    EXPECT_EQ(findConnectWindow(), nullptr);

    const auto printed = console.lines();
    EXPECT_THAT(printed, PrintedInOrder({"Connecting to websocket for ID: Finale", "Toggling websocket connection",
                                         "Closing websocket...", "Disconnected from Finale on " + productionUrl,
                                         "Finishing main program, Byeee!"}));
    EXPECT_EQ(std::count(printed.begin(), printed.end(), "Connecting to websocket for ID: Finale"), 1);
    // The worker had ended by the time the program's course returned.
    EXPECT_TRUE(contains(printed, closedLine));
    EXPECT_EQ(server.connections().at(0).clientCloseCode, 1000);
}

// ---------------------------------------------------------------------------
// An operator in a hurry

// What the process holds: its threads, its open file descriptors and the heap
// bytes in use (as the sanitizer's allocator counts them, where there is one).
struct Footprint {
    std::size_t threads;
    std::size_t descriptors;
    std::size_t heapBytes;
};

std::size_t entriesIn(const char* directory) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(directory)) ++count;
    return count;
}

Footprint footprint() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    const std::size_t heap = __sanitizer_get_current_allocated_bytes();
#else
    const std::size_t heap = mallinfo2().uordblks;
#endif
    return {entriesIn("/proc/self/task"), entriesIn("/proc/self/fd"), heap};
}

// Threads end a moment after their work: the count is read once it has
// stayed the same for a while.
Footprint settledFootprint() {
    Footprint last = footprint();
    for (int same = 0, round = 0; same < 10 && round < 250; ++round) {
        QTest::qWait(20);
        const Footprint now = footprint();
        same = now.threads == last.threads ? same + 1 : 0;
        last = now;
    }
    return last;
}

// No console recorder here: its growing record would hide the window's own.
TEST(WindowPresses, TwoHundredQuickPressesLeaveAtMostOneConnectionAndNothingBehind) {
    ws_test::Behaviour slowUpgrade;
    slowUpgrade.upgrade = Upgrade::delay;
    slowUpgrade.upgradeDelay = 5ms;
    WsTestServer server;
    server.setBehaviour(slowUpgrade);
    auto window = std::make_unique<ConnectWindow>();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    window->client().set_url(server.url());
    const auto press = [&] { QTest::mouseClick(window->login_button(), Qt::LeftButton); };
    const auto allEnded = [](const std::vector<ws_test::ConnectionRecord>& records) {
        return std::all_of(records.begin(), records.end(), [](const auto& r) { return r.ended; });
    };

    // One connection first, so that what the first one makes once (the TLS and
    // resolver set-up, Qt's caches) is in the baseline.
    press();
    ASSERT_TRUE(server.waitForTexts(0, 2, eventTimeout));
    press();
    ASSERT_TRUE(server.waitUntil(allEnded, eventTimeout));
    const Footprint before = settledFootprint();

    int connectPresses = 0;
    for (int i = 0; i < 200; ++i) {
        const bool connecting = !window->client().getIsConnected();
        const std::size_t accepted = server.connections().size();
        press();
        QCoreApplication::processEvents();
        if (connecting) ++connectPresses;
        // Now and then the connection gets to open before the next press.
        if (connecting && i % 8 == 0) {
            ASSERT_TRUE(server.waitUntil(
                [&](const auto& r) { return r.size() > accepted && r.back().texts.size() >= 2; }, eventTimeout))
                << "press " << i;
        }
        // One worker at the most, with room for one short-lived thread of the toolkit's own.
        ASSERT_LE(footprint().threads, before.threads + 2) << "after press " << i;
        // The window tells the client's state, whatever the pace.
        ASSERT_EQ(window->login_button()->text(), window->client().getIsConnected() ? "Disconnect" : "Connect")
            << "after press " << i;
    }
    if (window->client().getIsConnected()) press();
    ASSERT_FALSE(window->client().getIsConnected());
    EXPECT_EQ(window->connection_status_label()->text(), "Disconnected");

    ASSERT_TRUE(server.waitUntil(allEnded, eventTimeout));
    EXPECT_LE(server.connections().size(), static_cast<std::size_t>(connectPresses) + 1);
    EXPECT_TRUE(waitUntil([&] { return footprint().threads <= before.threads; }))
        << footprint().threads << " threads, " << before.threads << " before";
    // Sockets are closed a moment after their connection counts as ended; a leak stays.
    EXPECT_TRUE(waitUntil([&] { return footprint().descriptors <= before.descriptors; }))
        << footprint().descriptors << " descriptors, " << before.descriptors << " before";
    const Footprint after = footprint();
    // The server's records of a hundred connections take some 40 KiB; one
    // connection's state left behind per press would be megabytes.
    EXPECT_LT(after.heapBytes, before.heapBytes + 1024 * 1024)
        << after.heapBytes << " heap bytes, " << before.heapBytes << " before";
}

// A TCP port that takes connections and never says a word: a TLS handshake
// with it waits for the server's hello for ever.
class SilentListener {
public:
    SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = 0;
        ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
        socklen_t size = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            throw std::runtime_error("cannot open the silent listener");
        port_ = ntohs(address.sin_port);
    }
    ~SilentListener() {
        if (client_ >= 0) ::close(client_);
        ::close(fd_);
    }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    std::string url() const { return "wss://127.0.0.1:" + std::to_string(port_) + "/ws"; }

    // True once a client has connected and sent its first bytes (the TLS
    // hello): from then on it waits for an answer that never comes.
    bool waitForHello(std::chrono::milliseconds timeout) {
        pollfd waiting{fd_, POLLIN, 0};
        if (::poll(&waiting, 1, static_cast<int>(timeout.count())) != 1) return false;
        client_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        pollfd hello{client_, POLLIN, 0};
        return client_ >= 0 && ::poll(&hello, 1, static_cast<int>(timeout.count())) == 1;
    }

private:
    int fd_;
    int client_ = -1;
    unsigned short port_ = 0;
};

struct PhaseCase {
    const char* name;
    // Brings the window's connection into the phase; the window is shown and
    // its client still disconnected.
    std::function<void(ConnectWindow&, WsTestServer&, SilentListener&)> enter;
};

class WindowClosedInPhase : public ::testing::TestWithParam<PhaseCase> {};

// Destroying the window is what ends the program: it must not wait for the network.
TEST_P(WindowClosedInPhase, EndsWithinFiveSeconds) {
    WsTestServer server;
    SilentListener silent;
    auto window = std::make_unique<ConnectWindow>();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    GetParam().enter(*window, server, silent);
    if (HasFatalFailure() || IsSkipped()) return;

    const auto start = std::chrono::steady_clock::now();
    window.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

void pressConnect(ConnectWindow& window) { QTest::mouseClick(window.login_button(), Qt::LeftButton); }

INSTANTIATE_TEST_SUITE_P(
    Phases, WindowClosedInPhase,
    ::testing::Values(
        PhaseCase{"Idle", [](ConnectWindow&, WsTestServer&, SilentListener&) {}},
        // The name server takes the query and never answers.
        PhaseCase{"Resolving",
                  [](ConnectWindow& window, WsTestServer&, SilentListener&) {
                      static SilentNameServer nameServer;
                      if (!nameServer.available()) GTEST_SKIP() << nameServer.whyNotAvailable();
                      window.client().set_url("wss://"s + SilentNameServer::hangingHost + "/websocket/qlab/websocket");
                      pressConnect(window);
                      ASSERT_TRUE(nameServer.waitForQuery(eventTimeout));
                  }},
        PhaseCase{"TlsHandshake",
                  [](ConnectWindow& window, WsTestServer&, SilentListener& silent) {
                      window.client().set_url(silent.url());
                      pressConnect(window);
                      ASSERT_TRUE(silent.waitForHello(eventTimeout));
                  }},
        PhaseCase{"Open",
                  [](ConnectWindow& window, WsTestServer& server, SilentListener&) {
                      window.client().set_url(server.url());
                      pressConnect(window);
                      ASSERT_TRUE(server.waitForTexts(0, 2, eventTimeout));
                  }},
        // The server stops reading after SUBSCRIBE, so the close handshake of
        // the press before the window goes is never answered.
        PhaseCase{"Closing",
                  [](ConnectWindow& window, WsTestServer& server, SilentListener&) {
                      ws_test::Behaviour deaf;
                      deaf.stopReadingAfter = 2;
                      server.setBehaviour(deaf);
                      window.client().set_url(server.url());
                      pressConnect(window);
                      ASSERT_TRUE(server.waitForTexts(0, 2, eventTimeout));
                      pressConnect(window);
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
