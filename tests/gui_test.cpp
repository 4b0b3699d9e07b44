#include "gui.hpp"

#include "child_process.hpp"
#include "console_capture.hpp"
#include "gui_support.hpp"
#include "program.hpp"
#include "qlab_listener.hpp"
#include "server_hosts.hpp"
#include "silent_name_server.hpp"
#include "temp_folder.hpp"
#include "ws_test_server.hpp"

#include <QComboBox>
#include <QElapsedTimer>
#include <QFontInfo>
#include <QFontMetrics>
#include <QRawFont>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#ifdef __linux__
#include <sched.h>
#include <sys/mount.h>
#endif
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using namespace std::string_literals;
using ws_test::Upgrade;
using ws_test::WsTestServer;

namespace {

constexpr int eventTimeoutMs = WINDOW_EVENT_TIMEOUT_MS;
constexpr auto eventTimeout = WINDOW_EVENT_TIMEOUT;
const std::string closedLine = "### closed websocket ###";

const std::string productionUrl = "wss://" + std::string(PRODUCTION_HOST) + "/websocket/qlab/websocket";
const std::string testUrl = "wss://" + std::string(TEST_HOST) + "/websocket/qlab/websocket";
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

// The tests' plain server speaks no STOMP and never sends CONNECTED: at the
// client's own 10 s the wait for it would end a connection that a slow machine
// holds open longer, and a ping, every 20 s, would put its trace among the
// lines a test compares. The client's and the broker's tests judge these times.
WebsocketConnection::KeepAlive patientKeepAlive() {
    WebsocketConnection::KeepAlive keepAlive;
    keepAlive.pingInterval = keepAlive.pongTimeout = keepAlive.connectedTimeout = std::chrono::hours(1);
    return keepAlive;
}

// A server that answers CONNECT with CONNECTED, offering no heart-beats, for
// the program's own course, whose client keeps its 10 s wait for CONNECTED.
ws_test::Options answeringServer() {
    ws_test::Options options;
    options.behaviour.stompHeartBeat = 0ms;
    return options;
}

// A call of the window for the operator's attention, and what its status said then.
struct AttentionCall {
    QWidget* window;
    QString status;
};

// A shown window, and the console and a WebSocket server to watch it by. The
// window's calls for attention are recorded instead of made: the offscreen
// platform has no attention of its own to look at.
class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        ConnectionSettings settings;
        settings.askForAttention = [this](QWidget& asking) { attention_.push_back({&asking, statusText()}); };
        settings.keepAlive = patientKeepAlive();
        window_ = std::make_unique<ConnectWindow>(std::move(settings));
        window_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get(), eventTimeoutMs));
    }

    ConnectWindow& window() { return *window_; }
    QLineEdit& entry() { return child<QLineEdit>(*window_, "show_id_entry"); }
    QPushButton& button() { return child<QPushButton>(*window_, "login_button"); }
    QLabel& lastTrigger() { return child<QLabel>(*window_, "last_trigger"); }
    QComboBox& menu() { return child<QComboBox>(*window_, "option_menu"); }
    QString buttonText() { return button().text(); }
    QString statusText() { return child<QLabel>(*window_, "connection_status_label").text(); }
    void press() { QTest::mouseClick(&button(), Qt::LeftButton); }
    // The next Connect goes to `url`, through the drop-down's handler.
    void pointAt(const std::string& url) { window_->set_websocket_url(QString::fromStdString(url)); }

    // Presses Connect with the window pointed at `server`, and waits until
    // connection `index` has sent CONNECT and SUBSCRIBE.
    ::testing::AssertionResult connectTo(WsTestServer& server, std::size_t index = 0) {
        pointAt(server.url());
        press();
        if (!server.waitForTexts(index, 2, eventTimeout))
            return ::testing::AssertionFailure() << "connection " << index << " did not subscribe";
        return ::testing::AssertionSuccess();
    }

    std::size_t mark() const { return console_.lines().size(); }
    std::vector<std::string> printedSince(std::size_t start) const { return linesFrom(console_.lines(), start); }

    ConsoleCapture console_;
    WsTestServer server_;
    std::vector<AttentionCall> attention_;  // the GUI thread's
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

    window().activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window(), eventTimeoutMs));
    ASSERT_EQ(QApplication::focusWidget(), &entry());
    QTest::keyClicks(QApplication::focusWidget(), "act 1");
    EXPECT_EQ(window().showId(), "act 1");
}

// The widgets in the order the operator reads them, top to bottom.
struct WidgetRow {
    const char* name;
    const char* kind;
    QString text;
    bool fullWidth;
};

const WidgetRow WIDGETS[] = {
    {"show_id_label", "QLabel", "Show ID:", true},
    {"show_id_entry", "QLineEdit", "", true},
    {"login_button", "QPushButton", "Connect", true},
    {"connection_status_label", "QLabel", "Disconnected", true},
    {"last_trigger_header", "QLabel", "Last trigger:", true},
    {"last_trigger", "QLabel", "", true},
    {"option_menu", "QComboBox", QString::fromStdString(productionUrl), false},
};

TEST_F(WindowTest, ShowsTheNamedWidgetsWithTheirTextsAtStart) {
    QFrame* frame = window().findChild<QFrame*>("connectFrame", Qt::FindDirectChildrenOnly);
    ASSERT_NE(frame, nullptr);
    for (const WidgetRow& row : WIDGETS) {
        SCOPED_TRACE(row.name);
        QWidget* found = frame->findChild<QWidget*>(row.name, Qt::FindDirectChildrenOnly);
        ASSERT_NE(found, nullptr);
        EXPECT_TRUE(found->inherits(row.kind));
        auto* menu = qobject_cast<QComboBox*>(found);
        EXPECT_EQ(menu ? menu->currentText() : found->property("text").toString(), row.text);
    }
}

// What the operator sees of the layout: the padded frame, the widgets top to
// bottom in their order, none overlapping another, full width where the table
// says so, the drop-down at its natural size and centred.
::testing::AssertionResult laidOutInOrderWithoutOverlap(ConnectWindow& window) {
    auto* frame = window.findChild<QFrame*>("connectFrame");
    if (!frame) return ::testing::AssertionFailure() << "no connectFrame";
    if (frame->geometry() != QRect(10, 10, 280, 180))
        return ::testing::AssertionFailure() << "the frame is not padded by 10 pixels";
    int above = 0;  // the first row free of widgets so far
    for (const WidgetRow& row : WIDGETS) {
        QWidget& widget = child<QWidget>(window, row.name);
        const QRect box = widget.geometry();
        if (!widget.isVisible() || box.isEmpty()) return ::testing::AssertionFailure() << row.name << " is not shown";
        if (box.top() < above)
            return ::testing::AssertionFailure() << row.name << " starts at y " << box.top()
                                                 << ", over the widget above it, which ends at " << above;
        if (!QRect(QPoint(0, 0), frame->size()).contains(box))
            return ::testing::AssertionFailure() << row.name << " reaches outside the frame";
        if (widget.height() < widget.sizeHint().height())
            return ::testing::AssertionFailure() << row.name << " is squeezed below its natural height";
        if (row.fullWidth && (box.left() != 0 || box.width() != frame->width()))
            return ::testing::AssertionFailure() << row.name << " does not span the frame";
        if (!row.fullWidth) {
            if (box.width() != std::min(widget.sizeHint().width(), frame->width()))
                return ::testing::AssertionFailure() << row.name << " is not at its natural width";
            if (std::abs(box.left() - (frame->width() - box.right() - 1)) > 1)
                return ::testing::AssertionFailure() << row.name << " is not centred";
        }
        above = box.bottom() + 1;
    }
    return ::testing::AssertionSuccess();
}

TEST_F(WindowTest, WidgetsStandTopToBottomInTheirOrderWithoutOverlapping) {
    EXPECT_TRUE(laidOutInOrderWithoutOverlap(window()));
    // The widgets share the spare height: some space lies above the first one,
    // and the drop-down sits at the bottom of the frame.
    EXPECT_GT(child<QWidget>(window(), "show_id_label").y(), 0);
    EXPECT_EQ(menu().geometry().bottom() + 1, window().findChild<QFrame*>("connectFrame")->height());
}

TEST_F(WindowTest, DropDownListsTheThreeServersWithTheProductionServerChosen) {
    const std::vector<std::string> expected = {productionUrl, testUrl, localUrl};
    EXPECT_EQ(std::vector<std::string>(WEBSOCKET_URLS.begin(), WEBSOCKET_URLS.end()), expected);

    std::vector<std::string> listed;
    for (int i = 0; i < menu().count(); ++i) listed.push_back(menu().itemText(i).toStdString());
    EXPECT_EQ(listed, expected);
    EXPECT_EQ(menu().currentText().toStdString(), productionUrl);
    EXPECT_EQ(window().websocket_url().toStdString(), productionUrl);

    // The client was given the first URL: its worker prints the URL it opens.
    press();
    EXPECT_TRUE(console_.waitFor(productionUrl, eventTimeout));
}

// Where Helvetica is missing, the font drawn must take Helvetica's room: the
// texts were laid out for its widths.
TEST_F(WindowTest, DrawsTheTriggerTextsInHelveticaOrAFontOfItsWidths) {
    struct Row {
        const char* name;
        int pointSize;
        bool bold;
        double helveticaEms;  // "Last trigger:" in Helvetica of this weight, from Adobe's metrics
    };
    const Row rows[] = {{"last_trigger_header", 16, true, 5.834}, {"last_trigger", 10, false, 5.280}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const QFont font = child<QLabel>(window(), row.name).font();
        EXPECT_EQ(font.family(), "Helvetica");
        EXPECT_EQ(font.pointSize(), row.pointSize);
        EXPECT_EQ(font.bold(), row.bold);
        EXPECT_EQ(QFontInfo(font).bold(), row.bold);
        const double em = QRawFont::fromFont(font).pixelSize();
        const double ems = QFontMetricsF(font).horizontalAdvance(QStringLiteral("Last trigger:")) / em;
        EXPECT_NEAR(ems, row.helveticaEms, 0.03 * row.helveticaEms) << QFontInfo(font).family().toStdString();
    }
    for (const char* name : {"show_id_label", "show_id_entry", "login_button", "connection_status_label",
                             "option_menu"}) {
        QWidget& widget = child<QWidget>(window(), name);
        EXPECT_EQ(widget.font(), QApplication::font(&widget)) << name;
    }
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
    entry().setText(c.showId);
    pointAt(server_.url());

    std::size_t start = mark();
    press();
    // At once, before any network activity, and printed within the press.
    EXPECT_EQ(buttonText(), "Disconnect");
    EXPECT_EQ(statusText(), "Connected to " + c.showId);
    EXPECT_TRUE(drawsLiterally(&child<QLabel>(window(), "connection_status_label")));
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
    // The end of the closed connection changes nothing more on screen, and
    // the operator, who pressed, is not called: judged once its worker, which
    // would hand that to the window after its last line, has ended.
    ASSERT_TRUE(console_.waitFor(closedLine, eventTimeout));
    ASSERT_TRUE(relayWorkersEnded());
    EXPECT_EQ(buttonText(), "Connect");
    EXPECT_EQ(statusText(), "Disconnected");
    EXPECT_TRUE(attention_.empty());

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
    CaseName());

TEST_F(WindowTest, ShowIdEditedWhileConnectedShowsInTheNextLinesButNotInTheOpenSubscription) {
    entry().setText("A");
    ASSERT_TRUE(connectTo(server_));
    entry().setText("B");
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
    std::size_t start = mark();
    QTest::keyClick(&menu(), Qt::Key_Down);  // the operator's choice, by keyboard
    EXPECT_EQ(menu().currentText().toStdString(), testUrl);
    EXPECT_EQ(printedSince(start), std::vector{"Selected: " + testUrl});

    entry().setText("S");
    ASSERT_TRUE(connectTo(server_));
    start = mark();
    chooseServer(menu(), 2);  // by mouse, from the opened list
    EXPECT_EQ(menu().currentText().toStdString(), localUrl);
    EXPECT_EQ(printedSince(start), std::vector{"Selected: " + localUrl});

    // The open connection goes on: it still relays.
    EXPECT_EQ(buttonText(), "Disconnect");
    server_.sendText(messageFrame("still on"));
    EXPECT_TRUE(waitUntil([&] { return lastTrigger().text() == "still on"; }));
    EXPECT_FALSE(server_.connections()[0].ended);

    start = mark();
    press();
    EXPECT_TRUE(contains(printedSince(start), "Disconnected from S on " + localUrl));
    // The retired connection's close handshake ends in its worker, at its own
    // pace: its line must be in before the last choice counts what it prints.
    ASSERT_TRUE(console_.waitFor("### closed websocket ###", eventTimeout));
    press();
    // The worker prints the URL it opens; nothing listens on the local server's port here.
    EXPECT_TRUE(console_.waitFor(localUrl, eventTimeout));
    EXPECT_TRUE(waitUntil([&] { return buttonText() == "Connect"; }));
    EXPECT_EQ(server_.connections().size(), 1u);

    start = mark();
    chooseServer(menu(), 0);
    EXPECT_EQ(menu().currentText().toStdString(), productionUrl);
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
    entry().setText("A");
    if (c.end == End::refused) {
        pointAt(unusedUrl());
        press();
        EXPECT_EQ(buttonText(), "Disconnect");
    } else if (c.end == End::handshakeRefused) {
        ws_test::Behaviour forbidden;
        forbidden.upgrade = Upgrade::refuse;
        server_.setBehaviour(forbidden);
        pointAt(server_.url());
        press();
    } else {
        ASSERT_TRUE(connectTo(server_));
    }
    // Edited while connected; the queued update cannot have run yet, as no
    // event was processed since the press.
    entry().setText("B");

    switch (c.end) {
    case End::dropped: server_.drop(); break;
    case End::closedByServer: server_.close(1001, "going away"); break;
    case End::errorFrame: server_.sendText("ERROR\nmessage:refused\n\nno such show\0"s); break;
    case End::refused:
    case End::handshakeRefused: break;
    }

    EXPECT_TRUE(waitUntil([&] { return buttonText() == "Connect"; }));
    EXPECT_EQ(statusText(), "Disconnected");
    EXPECT_THAT(console_.lines(), PrintedInOrder({closedLine, "Disconnected from B on " + productionUrl}));
    EXPECT_EQ(lastTrigger().text(), "");  // an error is no trigger
    // The operator, looking at Qlab, is called once, by the window, which
    // says "Disconnected" by then: on X11 its update sends the request.
    ASSERT_EQ(attention_.size(), 1u);
    EXPECT_EQ(attention_[0].window, &window());
    EXPECT_EQ(attention_[0].status, "Disconnected");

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
                         CaseName());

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
    EXPECT_EQ(lastTrigger().text(), "");
    EXPECT_THAT(console_.lines(), PrintedInOrder({gotLine, ">> Sending trigger " + trigger + " to Qlab"}));

    EXPECT_TRUE(waitUntil([&] { return lastTrigger().text() == QString::fromStdString(trigger); }));
    EXPECT_TRUE(drawsLiterally(&lastTrigger()));
}

INSTANTIATE_TEST_SUITE_P(Texts, WindowTrigger,
                         ::testing::Values(TriggerCase{"Plain", "GO 1"},
                                           TriggerCase{"Markup", "<b>GO</b> &amp; <i>now</i>"},
                                           TriggerCase{"NonAscii", "Cue 7 \u2013 B\u00fchne \U0001F3AD"},
                                           TriggerCase{"TwoLines", "line 1\nline 2"}),
                         CaseName());

// A trigger far longer than the label can show: "#" and then `unit` (one UTF-8
// character or a line) repeated up to `bytes`. The lone "#" puts most byte
// offsets in the middle of a multi-byte character.
struct HugeTriggerCase {
    const char* name;
    std::string unit;
    std::size_t bytes;
};

std::string repeated(const std::string& unit, std::size_t bytes) {
    std::string text = "#";
    text.reserve(bytes);
    while (text.size() + unit.size() <= bytes) text += unit;
    return text;
}

class WindowHugeTrigger : public WindowTest, public ::testing::WithParamInterface<HugeTriggerCase> {};

// A label that lays out megabytes of text froze the window for seconds, so that
// the end of the connection did not show: the loop must stay free while such
// triggers arrive, and the label shows their beginning, whole characters only.
TEST_P(WindowHugeTrigger, KeepsTheWindowResponsiveAndShowsTheBeginning) {
    const HugeTriggerCase& c = GetParam();
    const std::string trigger = repeated(c.unit, c.bytes);
    std::string frames[] = {messageFrame(trigger), messageFrame(trigger)};  // made before the clock runs
    ASSERT_TRUE(connectTo(server_));

    // The longest time the loop took to come back to a 5 ms timer, and the
    // longest processor time the GUI thread spent between two of its ticks:
    // a frozen loop is busy all the while, where a loaded machine only keeps
    // a free one waiting for the processor.
    QElapsedTimer sinceTick;
    qint64 longestGapMs = 0;
    double longestBusyMs = 0;
    double cpuAtTick = threadCpuMs();
    QTimer ticker;
    ticker.setInterval(5);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        longestGapMs = std::max(longestGapMs, sinceTick.restart());
        const double cpu = threadCpuMs();
        longestBusyMs = std::max(longestBusyMs, cpu - cpuAtTick);
        cpuAtTick = cpu;
    });
    sinceTick.start();
    ticker.start();

    for (std::string& frame : frames) server_.sendText(std::move(frame));  // the second while the first shows
    EXPECT_TRUE(waitUntil([&] { return !lastTrigger().text().isEmpty(); }));
    server_.drop();
    EXPECT_TRUE(waitUntil([&] { return statusText() == "Disconnected"; }));
    ticker.stop();
    EXPECT_LT(longestBusyMs, 100) << "the loop was busy for " << static_cast<long long>(longestBusyMs)
                                  << " ms at a stretch (the longest "
                                  << "time between two ticks was " << longestGapMs << " ms)";
    // The console has it whole and unchanged, twice.
    const std::string gotLine = "Got message: '" + trigger + "'";
    const auto printed = console_.lines();
    EXPECT_EQ(std::count(printed.begin(), printed.end(), gotLine), 2);

    const QString shown = lastTrigger().text();
    ASSERT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
    const QString beginning = shown.chopped(1);
    EXPECT_FALSE(beginning.isEmpty());
    EXPECT_FALSE(beginning.contains(QChar::ReplacementCharacter)) << "a character was cut";
    EXPECT_TRUE(QString::fromStdString(trigger).startsWith(beginning)) << shown.toStdString();
    EXPECT_LE(lastTrigger().sizeHint().width(), lastTrigger().width()) << "the text does not fit the label";
    EXPECT_TRUE(laidOutInOrderWithoutOverlap(window()));
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, WindowHugeTrigger,
    ::testing::Values(HugeTriggerCase{"Ascii64KiB", "GO 1 ", 64 * 1024},
                      HugeTriggerCase{"TwoByteCharacters1MiB", "\u00e4", 1024 * 1024},
                      HugeTriggerCase{"ThreeByteCharacters1MiB", "\u2013", 1024 * 1024},
                      HugeTriggerCase{"FourByteCharacters16MiB", "\U0001F3AD", 16 * 1024 * 1024},
                      // Nothing to elide: what the label shows is cut by bytes alone.
                      HugeTriggerCase{"ZeroWidthCharacters64KiB", "\u200B", 64 * 1024},
                      HugeTriggerCase{"ManyLines1MiB", "cue 12 \u2013 B\u00fchne\n", 1024 * 1024}),
    CaseName());

TEST_F(WindowTest, LabelKeepsTheNewestTriggerUntilTheNextOne) {
    ASSERT_TRUE(connectTo(server_));
    constexpr int burst = 300;
    for (int i = 1; i <= burst; ++i) server_.sendText(messageFrame("cue " + std::to_string(i)));
    ASSERT_TRUE(console_.waitFor("Got message: 'cue " + std::to_string(burst) + "'", eventTimeout));
    EXPECT_TRUE(waitUntil([&] { return lastTrigger().text() == "cue 300"; }));

    // Across a disconnect and a new connection.
    press();
    press();
    ASSERT_TRUE(server_.waitForTexts(1, 2, eventTimeout));
    QCoreApplication::processEvents();
    EXPECT_EQ(lastTrigger().text(), "cue 300");

    server_.sendText(messageFrame("next"));
    EXPECT_TRUE(waitUntil([&] { return lastTrigger().text() == "next"; }));
}

TEST_F(WindowTest, DestroyingTheWindowWhileTriggersArriveTouchesNothingAfterIt) {
    QlabListener qlab;
    ASSERT_TRUE(connectTo(server_));
    QPointer<QLabel> label = &lastTrigger();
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
    entry().setText("Finale");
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
#ifdef Q_OS_MACOS
        // macOS shows no title on a message box: both texts are in the box itself.
        EXPECT_EQ(asked.text, "Disconnect and quit");
        EXPECT_EQ(asked.informativeText, "Are you sure you want to disconnect from Velloran?");
#else
        EXPECT_EQ(asked.text, "Are you sure you want to disconnect from Velloran?");
        EXPECT_EQ(asked.informativeText, "");
#endif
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
        EXPECT_EQ(buttonText(), "Connect");
        EXPECT_TRUE(server_.waitUntil(
            [](const auto& records) { return records[0].clientCloseCode == 1000; }, eventTimeout));
    } else {
        EXPECT_FALSE(contains(printed, "Toggling websocket connection"));
        EXPECT_EQ(buttonText(), c.connected ? "Disconnect" : "Connect");
    }
    // Neither the question nor its disconnect calls the operator, who is there;
    // after a disconnect, judged once the closed connection's worker has ended.
    if (c.closes && c.connected) {
        EXPECT_TRUE(relayWorkersEnded());
    } else {
        QCoreApplication::processEvents();
    }
    EXPECT_TRUE(attention_.empty());
    if (c.connected && !c.closes) {
        // Nothing changed: the connection still relays.
        EXPECT_EQ(buttonText(), "Disconnect");
        server_.sendText(messageFrame("still on"));
        EXPECT_TRUE(waitUntil([&] { return lastTrigger().text() == "still on"; }));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, WindowCloseRequest,
    ::testing::Values(CloseCase{"DisconnectedOk", false, Answer::okByReturn, true},
                      CloseCase{"DisconnectedCancel", false, Answer::cancelByEscape, false},
                      CloseCase{"ConnectedOk", true, Answer::okByReturn, true},
                      CloseCase{"ConnectedCancel", true, Answer::cancelByEscape, false},
                      CloseCase{"ConnectedDismissed", true, Answer::dismissed, false}),
    CaseName());

// ---------------------------------------------------------------------------
// The program's course

// The program's window set to show "Finale" on `server`.
void showFinaleOn(ConnectWindow& window, WsTestServer& server) {
    child<QLineEdit>(window, "show_id_entry").setText("Finale");
    window.set_websocket_url(QString::fromStdString(server.url()));
}

// Presses Connect in the program's window: true once the server holds CONNECT
// and SUBSCRIBE.
[[nodiscard]] bool connectProgram(ConnectWindow& window, WsTestServer& server) {
    QTest::mouseClick(&child<QPushButton>(window, "login_button"), Qt::LeftButton);
    return server.waitForTexts(0, 2, eventTimeout);
}

TEST(WindowProgram, OkOnTheCloseQuestionDisconnectsSaysGoodbyeAndWaitsForTheWorker) {
    ConsoleCapture console;
    WsTestServer server(answeringServer());
    bool closed = false;
    const ProgramRun run = runProgram(
        [&](ConnectWindow& window) {
            showFinaleOn(window, server);
            ASSERT_TRUE(connectProgram(window, server));
            CloseQuestionAnswerer answerer(Answer::okByReturn);
            closed = window.close();
        },
        30s);

    EXPECT_TRUE(endedByTheOperator(run));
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

// The platform's request to quit (Cmd+Q, the Dock's Quit, a logout or restart
// on macOS) reaches the application as the event Qt's Cocoa delegate sends it.
// Whether it was accepted is what the delegate answers the system with.
bool requestQuit() {
    QEvent quit(QEvent::Quit);
    QCoreApplication::sendEvent(qApp, &quit);
    return quit.isAccepted();
}

struct QuitCase {
    const char* name;
    bool connected;
    Answer answer;
};

class WindowQuitRequest : public ::testing::TestWithParam<QuitCase> {};

TEST_P(WindowQuitRequest, AsksTheCloseQuestionAndQuitsOnlyOnOk) {
    const QuitCase& c = GetParam();
    const bool ok = c.answer == Answer::okByReturn;
    ConsoleCapture console;
    WsTestServer server(answeringServer());
    bool firstAccepted = false;
    int timesAsked = 0;
    std::vector<std::string> afterFirst;
    const ProgramRun run = runProgram(
        [&](ConnectWindow& window) {
            showFinaleOn(window, server);
            if (c.connected) {
                ASSERT_TRUE(connectProgram(window, server));
            }
            {
                CloseQuestionAnswerer answerer(c.answer);
                firstAccepted = requestQuit();
                timesAsked = answerer.timesAsked();
            }
            afterFirst = console.lines();
            if (ok) return;
            // Refused: the window and its connection go on as before.
            EXPECT_TRUE(window.isVisible());
            if (c.connected) {
                server.sendText(messageFrame("still on"));
                EXPECT_TRUE(waitUntil([&] { return child<QLabel>(window, "last_trigger").text() == "still on"; }));
            }
            CloseQuestionAnswerer answerer(Answer::okByReturn);
            EXPECT_TRUE(requestQuit()) << "a quit answered with OK after a refused one";
        },
        30s);

    EXPECT_EQ(timesAsked, 1);
    EXPECT_EQ(firstAccepted, ok);
    EXPECT_FALSE(contains(afterFirst, "Finishing main program, Byeee!"));
    // A refused quit leaves the connection alone (the press that connected it
    // also prints "Toggling websocket connection", so the close is the mark).
    if (!ok) {
        EXPECT_FALSE(contains(afterFirst, "Closing websocket..."));
    }
    EXPECT_TRUE(endedByTheOperator(run));
    EXPECT_EQ(findConnectWindow(), nullptr);
    const auto printed = console.lines();
    if (c.connected) {
        EXPECT_THAT(printed, PrintedInOrder({"Toggling websocket connection", "Closing websocket...",
                                             "Disconnected from Finale on " + productionUrl,
                                             "Finishing main program, Byeee!"}));
        EXPECT_EQ(std::count(printed.begin(), printed.end(), "Closing websocket..."), 1);
        EXPECT_EQ(server.connections().at(0).clientCloseCode, 1000);
        EXPECT_EQ(server.connections().size(), 1u);
    } else {
        EXPECT_FALSE(contains(printed, "Toggling websocket connection"));
        EXPECT_EQ(printed.back(), "Finishing main program, Byeee!");
    }
}

INSTANTIATE_TEST_SUITE_P(Answers, WindowQuitRequest,
                         ::testing::Values(QuitCase{"DisconnectedOk", false, Answer::okByReturn},
                                           QuitCase{"DisconnectedCancel", false, Answer::cancelByEscape},
                                           QuitCase{"ConnectedOk", true, Answer::okByReturn},
                                           QuitCase{"ConnectedCancel", true, Answer::cancelByEscape}),
                         CaseName());

// While the close question is up, a second quit request (Cmd+Q again, a logout
// that follows) is refused and leaves the question standing: nothing quits past
// the operator's answer.
class QuitWhileAsked : public QObject {
public:
    QuitWhileAsked() { qApp->installEventFilter(this); }
    ~QuitWhileAsked() override { qApp->removeEventFilter(this); }

    int timesAsked = 0;
    bool secondAccepted = true;
    bool questionStood = false;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* box = qobject_cast<QMessageBox*>(watched);
        if (!box || event->type() != QEvent::Show) return false;
        ++timesAsked;
        QTimer::singleShot(0, box, [this, box] {
            secondAccepted = requestQuit();
            questionStood = box->isVisible();
            QTest::keyClick(box, Qt::Key_Escape);
        });
        return false;
    }
};

TEST(WindowQuitWhileAsked, ASecondRequestLeavesTheQuestionToTheOperator) {
    ConsoleCapture console;
    WsTestServer server(answeringServer());
    const ProgramRun run = runProgram(
        [&](ConnectWindow& window) {
            showFinaleOn(window, server);
            ASSERT_TRUE(connectProgram(window, server));
            {
                QuitWhileAsked asker;
                EXPECT_FALSE(requestQuit());
                EXPECT_EQ(asker.timesAsked, 1);
                EXPECT_FALSE(asker.secondAccepted);
                EXPECT_TRUE(asker.questionStood);
            }
            EXPECT_TRUE(window.isVisible());
            EXPECT_FALSE(contains(console.lines(), "Closing websocket..."));
            server.sendText(messageFrame("still on"));
            EXPECT_TRUE(waitUntil([&] { return child<QLabel>(window, "last_trigger").text() == "still on"; }));
            CloseQuestionAnswerer answerer(Answer::okByReturn);
            window.close();
        },
        30s);
    EXPECT_TRUE(endedByTheOperator(run));
    EXPECT_THAT(console.lines(), PrintedInOrder({"Toggling websocket connection", "Closing websocket...",
                                                 "Finishing main program, Byeee!"}));
}

// ---------------------------------------------------------------------------
// The platform's trusted roots

#ifdef __linux__
// The folder of certificates that the system store is read from here.
constexpr const char* SYSTEM_CERTIFICATE_FOLDER = "/etc/ssl/certs";
constexpr int NO_MOUNT_NAMESPACE = 77;
#endif
constexpr const char* ROOTS_URL_VARIABLE = "RELAY_TEST_ROOTS_URL";
constexpr const char* ROOTS_EXPECT_VARIABLE = "RELAY_TEST_ROOTS_EXPECT";
const std::string noRootsLine = "no trusted root certificates were found on this system";
const std::string rootsTrigger = "roots checked";

struct RootsCase {
    const char* name;
    bool authorityInFolder;  // the folder holds the test authority, else nothing
};

class WindowSystemRoots : public ::testing::TestWithParam<RootsCase> {};

#ifdef __linux__
// The program in a process of its own whose system certificate folder is
// `folder` (a mount namespace of its own): this test program again, running
// only the child's half below. Returns its exit status, or NO_MOUNT_NAMESPACE.
int runProgramOverCertificateFolder(const std::filesystem::path& folder, const std::string& url, bool expectConnect) {
    const std::string folderText = folder.string();  // made before fork
    ChildProcess child({.argv = {"/proc/self/exe", "--gtest_also_run_disabled_tests",
                                 "--gtest_filter=WindowSystemRootsChild.DISABLED_RunsTheProgram"},
                        .env = {{ROOTS_URL_VARIABLE, url}, {ROOTS_EXPECT_VARIABLE, expectConnect ? "connect" : "none"}},
                        .beforeExec = [&folderText] {
                            const bool mounted =
                                ::unshare(CLONE_NEWNS) == 0 &&
                                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                                ::mount(folderText.c_str(), SYSTEM_CERTIFICATE_FOLDER, nullptr, MS_BIND, nullptr) == 0;
                            return mounted ? 0 : NO_MOUNT_NAMESPACE;
                        }});
    return child.wait();
}
#endif

// The program's own path to the roots: gathered from the system by the
// program, handed to the client, and used for wss.
TEST_P(WindowSystemRoots, ProgramVerifiesWssAgainstTheSystemsCertificateFolder) {
#ifndef __linux__
    GTEST_SKIP() << "the system's certificate folder is replaced through a mount namespace, which only Linux has; "
                    "on macOS trusted_roots_probe proves that the keychain's roots are read";
#else
    const RootsCase& c = GetParam();
    ws_test::Options wss;
    wss.tls = true;
    WsTestServer server(wss);
    TempFolder folder("relay-roots");
    if (c.authorityInFolder) {
        std::ofstream((folder.path() / "relay-test-authority.pem").string()) << test_tls::authorityPem();
    }

    // The child closes its window once a trigger has come, and the server
    // sends it only after the SUBSCRIBE checked below: a close right after the
    // open could go out before SUBSCRIBE. The child's end stops the wait too.
    std::atomic<bool> childEnded{false};
    std::thread triggerOnceSubscribed;
    if (c.authorityInFolder) {
        triggerOnceSubscribed = std::thread([&] {
            while (!childEnded.load()) {
                if (server.waitForTexts(0, 2, 100ms)) return server.sendText(messageFrame(rootsTrigger));
            }
        });
    }
    const int status = runProgramOverCertificateFolder(folder.path(), server.url(), c.authorityInFolder);
    childEnded.store(true);
    if (triggerOnceSubscribed.joinable()) triggerOnceSubscribed.join();
    if (status == NO_MOUNT_NAMESPACE)
        GTEST_SKIP() << "no mount namespace can be made here (it needs root): the system's certificate folder "
                        "cannot be replaced for one process";
    EXPECT_EQ(status, 0) << "the program's run failed; its output is above";

    const auto records = server.connections();
    if (c.authorityInFolder) {
        ASSERT_FALSE(records.empty());
        EXPECT_TRUE(records[0].upgraded);
        ASSERT_GE(records[0].texts.size(), 2u);
        EXPECT_EQ(records[0].texts[1], subscribeFrame("/topic/qlab/roots"));
    } else {
        // Refused before any TLS: no root, no handshake to try.
        for (const auto& record : records) EXPECT_FALSE(record.upgraded);
    }
#endif
}

INSTANTIATE_TEST_SUITE_P(Folders, WindowSystemRoots,
                         ::testing::Values(RootsCase{"AuthorityInTheFolder", true},
                                           RootsCase{"EmptyFolder", false}),
                         CaseName());

// The child's half of the test above, run only by it.
TEST(WindowSystemRootsChild, DISABLED_RunsTheProgram) {
    const char* url = std::getenv(ROOTS_URL_VARIABLE);
    const char* expect = std::getenv(ROOTS_EXPECT_VARIABLE);
    ASSERT_TRUE(url && expect) << "run by WindowSystemRoots only";
    const bool expectConnect = std::string(expect) == "connect";

    ConsoleCapture console;
    bool sawOutcome = false;
    QString statusAfter;
    const ProgramRun run = runProgram(
        [&](ConnectWindow& window) {
            child<QLineEdit>(window, "show_id_entry").setText("roots");
            window.set_websocket_url(QString::fromLatin1(url));
            QTest::mouseClick(&child<QPushButton>(window, "login_button"), Qt::LeftButton);
            QLabel& status = child<QLabel>(window, "connection_status_label");
            if (expectConnect) {
                sawOutcome = console.waitFor("Got message: '" + rootsTrigger + "'", eventTimeout);
            } else {
                sawOutcome = console.waitFor(noRootsLine, eventTimeout);
                waitUntil([&] { return status.text() == "Disconnected"; });
            }
            statusAfter = status.text();
            CloseQuestionAnswerer answerer(Answer::okByReturn);
            window.close();
        },
        30s);

    EXPECT_TRUE(endedByTheOperator(run));
    EXPECT_TRUE(sawOutcome) << (expectConnect ? "no trigger came: the connection did not open, or did not subscribe"
                                              : "no line said there were no roots");
    if (expectConnect) {
        EXPECT_EQ(statusAfter, "Connected to roots");
    } else {
        EXPECT_EQ(statusAfter, "Disconnected");
        EXPECT_THAT(console.lines(), PrintedInOrder({"error\n" + noRootsLine}));
        EXPECT_FALSE(contains(console.lines(), "on_open connection"));
    }
}

// ---------------------------------------------------------------------------
// An operator in a hurry

std::size_t liveSessions(const std::vector<ws_test::ConnectionRecord>& records) {
    return static_cast<std::size_t>(
        std::count_if(records.begin(), records.end(), [](const auto& r) { return !r.ended; }));
}

// No console recorder here: its growing record would hide the window's own.
TEST(WindowPresses, TwoHundredQuickPressesLeaveAtMostOneConnectionAndNothingBehind) {
    ws_test::Behaviour slowUpgrade;
    slowUpgrade.upgrade = Upgrade::delay;
    slowUpgrade.upgradeDelay = 5ms;
    WsTestServer server;
    server.setBehaviour(slowUpgrade);
    // A connection that ended by itself (at the client's 10 s wait for the
    // CONNECTED this server never sends, while a slow machine held a wait
    // below) turns the button back only once the loop runs; a press before
    // that would connect where it means to disconnect.
    ConnectionSettings settings;
    settings.keepAlive = patientKeepAlive();
    auto window = std::make_unique<ConnectWindow>(std::move(settings));
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get(), eventTimeoutMs));
    window->set_websocket_url(QString::fromStdString(server.url()));
    QPushButton& button = child<QPushButton>(*window, "login_button");
    QLabel& status = child<QLabel>(*window, "connection_status_label");

    int connectPresses = 0;
    for (int i = 0; i < 200; ++i) {
        const bool connecting = button.text() == "Connect";
        const std::size_t accepted = server.connections().size();
        QTest::mouseClick(&button, Qt::LeftButton);
        QCoreApplication::processEvents();
        if (connecting) ++connectPresses;
        // Now and then the connection gets to open before the next press.
        // A guard, not a limit: under ThreadSanitizer beside other suites, a
        // whole opening behind the last one's close once took over 5 s. On a
        // loaded machine an attempt that an earlier press dropped may still
        // reach the server after this one, so any newer connection counts:
        // none of those subscribes, as each was dropped before it opened.
        if (connecting && i % 8 == 0) {
            ASSERT_TRUE(server.waitUntil(
                [&](const auto& r) {
                    return std::any_of(r.begin() + std::min(accepted, r.size()), r.end(),
                                       [](const auto& c) { return c.texts.size() >= 2; });
                },
                eventTimeout))
                << "press " << i << ": no connection newer than the press subscribed";
        }
        // Each press toggles, whatever the pace, and the status agrees with the button.
        ASSERT_EQ(button.text(), connecting ? "Disconnect" : "Connect") << "after press " << i;
        ASSERT_EQ(status.text(), connecting ? "Connected to " : "Disconnected") << "after press " << i;
        // Every session a press left behind ends: at most the newest one stays.
        ASSERT_TRUE(server.waitUntil([](const auto& r) { return liveSessions(r) <= 1; }, eventTimeout))
            << liveSessions(server.connections()) << " sessions live after press " << i;
    }
    if (button.text() == "Disconnect") QTest::mouseClick(&button, Qt::LeftButton);
    EXPECT_EQ(status.text(), "Disconnected");

    EXPECT_TRUE(server.waitUntil([](const auto& r) { return liveSessions(r) == 0; }, eventTimeout))
        << liveSessions(server.connections()) << " sessions still live";
    EXPECT_LE(server.connections().size(), static_cast<std::size_t>(connectPresses) + 1);
}

// A wss server that takes the connection and never answers the client's hello.
ws_test::Options silentTlsServer() {
    ws_test::Options options;
    options.tls = true;
    options.behaviour.upgrade = Upgrade::silent;
    return options;
}

struct PhaseCase {
    const char* name;
    // Brings the window's connection into the phase; the window is shown and
    // its client still disconnected.
    std::function<void(ConnectWindow&, WsTestServer&)> enter;
    ws_test::Options server = {};
};

class WindowClosedInPhase : public ::testing::TestWithParam<PhaseCase> {};

// Destroying the window is what ends the program: it must not wait for the network.
TEST_P(WindowClosedInPhase, EndsWithinFiveSeconds) {
    WsTestServer server(GetParam().server);
    auto window = std::make_unique<ConnectWindow>();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get(), eventTimeoutMs));
    GetParam().enter(*window, server);
    if (HasFatalFailure() || IsSkipped()) return;

    SchedulingDelayProbe machine;
    const auto start = std::chrono::steady_clock::now();
    window.reset();
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    machine.stopNow();
    // A close that the server does not answer takes the close time-out, 3 s;
    // a wait for the network (the resolver's time-out, the opening's limit) far longer.
    EXPECT_LT(took, 5s) << "the window took " << took.count() << " ms to go; " << machine.meanwhile();
}

void pressConnect(ConnectWindow& window) { QTest::mouseClick(&child<QPushButton>(window, "login_button"), Qt::LeftButton); }

INSTANTIATE_TEST_SUITE_P(
    Phases, WindowClosedInPhase,
    ::testing::Values(
        PhaseCase{"Idle", [](ConnectWindow&, WsTestServer&) {}},
        // The name server takes the query and never answers.
        PhaseCase{"Resolving",
                  [](ConnectWindow& window, WsTestServer&) {
                      static SilentNameServer nameServer;
                      if (!nameServer.available()) GTEST_SKIP() << nameServer.whyNotAvailable();
                      window.set_websocket_url(
                          QString::fromStdString("wss://"s + SilentNameServer::hangingHost + WS_URL));
                      pressConnect(window);
                      ASSERT_TRUE(nameServer.waitForQuery(eventTimeout));
                  }},
        PhaseCase{"TlsHandshake",
                  [](ConnectWindow& window, WsTestServer& server) {
                      window.set_websocket_url(QString::fromStdString(server.url()));
                      pressConnect(window);
                      ASSERT_TRUE(server.waitForUnansweredBytes(0, eventTimeout));
                  },
                  silentTlsServer()},
        PhaseCase{"Open",
                  [](ConnectWindow& window, WsTestServer& server) {
                      window.set_websocket_url(QString::fromStdString(server.url()));
                      pressConnect(window);
                      ASSERT_TRUE(server.waitForTexts(0, 2, eventTimeout));
                  }},
        // The server stops reading after SUBSCRIBE, so the close handshake of
        // the press before the window goes is never answered.
        PhaseCase{"Closing",
                  [](ConnectWindow& window, WsTestServer& server) {
                      ws_test::Behaviour deaf;
                      deaf.stopReadingAfter = 2;
                      server.setBehaviour(deaf);
                      window.set_websocket_url(QString::fromStdString(server.url()));
                      pressConnect(window);
                      ASSERT_TRUE(server.waitForTexts(0, 2, eventTimeout));
                      pressConnect(window);
                  }}),
    CaseName());

}  // namespace
