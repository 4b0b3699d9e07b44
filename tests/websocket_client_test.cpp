#include "websocket_client.hpp"

#include "console.hpp"

#include "answering_name_server.hpp"
#include "console_capture.hpp"
#include "dropping_listener.hpp"
#include "handler_calls.hpp"
#include "qlab_listener.hpp"
#include "silent_name_server.hpp"
#include "temp_folder.hpp"
#include "test_cases.hpp"
#include "test_certificates.hpp"
#include "ws_test_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <pthread.h>
#ifdef __APPLE__
#include <pthread/qos.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using namespace std::string_literals;
using ::testing::AllOf;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ws_test::Behaviour;
using ws_test::ConnectionRecord;
using ws_test::Upgrade;
using ws_test::WsTestServer;

namespace {

// The ceiling of every wait for an event: far above what any takes, for a
// loaded machine and the sanitizers.
constexpr auto eventTimeout = 20s;
// What a loaded machine may add to a time the relay keeps, where a test
// judges one; a failure there says so.
constexpr auto slowMachine = 3s;
// An opening limit no test reaches: an attempt that ends is ended by what the
// test did, never by the limit.
constexpr WebsocketConnection::KeepAlive openingNeverTimesOut{.openTimeout = std::chrono::hours(1)};
const std::string closedLine = "### closed websocket ###";

std::int64_t millisecondsOf(std::chrono::steady_clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// What the relay must send when a connection opens, byte for byte.
const std::string connectFrame = "CONNECT\naccept-version:1.2\nheart-beat:10000,10000\n\n\0"s;

std::string subscribeFrame(const std::string& escapedDestination) {
    return "SUBSCRIBE\ndestination:" + escapedDestination + "\nid:random_user_123\nack:auto\n\n\0"s;
}

std::string messageFrame(const std::string& body) {
    return "MESSAGE\ndestination:/topic/qlab/show\nmessage-id:m-1\nsubscription:random_user_123\n\n" + body +
           "\0"s;
}

std::string connectedFrame(const std::string& heartBeat) {
    return "CONNECTED\nversion:1.2\nheart-beat:" + heartBeat + "\n\n\0"s;
}

Behaviour upgrading(Upgrade how, std::chrono::milliseconds delay = 0ms) {
    Behaviour behaviour;
    behaviour.upgrade = how;
    behaviour.upgradeDelay = delay;
    return behaviour;
}

// A server that stops reading after the CONNECT and SUBSCRIBE frames.
Behaviour deafAfterSubscribe() {
    Behaviour behaviour;
    behaviour.stopReadingAfter = 2;
    return behaviour;
}

ws_test::Options serving(Behaviour behaviour) {
    ws_test::Options options;
    options.behaviour = behaviour;
    return options;
}

// A wss server's, with this certificate.
ws_test::Options secure(test_tls::ServerCertificate certificate = test_tls::ServerCertificate::valid) {
    ws_test::Options options;
    options.tls = true;
    options.certificate = certificate;
    return options;
}

// A URL of 127.0.0.1 where nothing listens: the server that had the port is gone.
std::string unusedUrl() {
    WsTestServer gone;
    return gone.url();
}

// The texts printed under "error", in order.
std::vector<std::string> errorsIn(const std::vector<std::string>& blocks) {
    std::vector<std::string> errors;
    for (const auto& block : blocks)
        if (block.rfind("error\n", 0) == 0) errors.push_back(block.substr(6));
    return errors;
}

// The client under test, with what its handlers saw: calls counted, triggers
// kept, the thread of the last disconnect noted.
class ClientProbe : public HandlerCalls {
public:
    explicit ClientProbe(std::string showId = "show")
        : client_(std::make_unique<WebsocketClient>(
              std::move(showId), [this] { onConnected(); }, [this] { onDisconnected(); },
              [this](const auto& trigger) { onMessage(trigger); })) {}

    WebsocketClient* operator->() { return client_.get(); }

    // Destroys the client: its worker has ended once this returns.
    void destroy() { client_.reset(); }

    bool waitForDisconnected(int count) { return HandlerCalls::waitForDisconnected(count, eventTimeout); }
    bool waitForTriggers(std::size_t count) { return HandlerCalls::waitForTriggers(count, eventTimeout); }

private:
    // Its worker may still call the handlers: it goes before the records.
    std::unique_ptr<WebsocketClient> client_;
};

// Runs `step` on a thread of its own; false when it takes longer than `limit`
// (the step is still waited for, so a hang fails the test rather than ending it).
template <class Step>
bool finishesWithin(std::chrono::milliseconds limit, Step step) {
    auto done = std::async(std::launch::async, step);
    return done.wait_for(limit) == std::future_status::ready;
}

// How long `step` took, on this thread.
template <class Step>
std::chrono::steady_clock::duration timeOf(Step step) {
    const auto start = std::chrono::steady_clock::now();
    step();
    return std::chrono::steady_clock::now() - start;
}

// Connects `probe` to `server` for `showId` and waits until the server has the
// CONNECT and SUBSCRIBE frames of its first connection.
::testing::AssertionResult openConnection(ClientProbe& probe, WsTestServer& server,
                                          const std::string& showId = "show") {
    probe->set_url(server.url());
    probe->toggleConnect(showId);
    if (!server.waitForTexts(0, 2, eventTimeout)) return ::testing::AssertionFailure() << "no subscription";
    return ::testing::AssertionSuccess();
}

// A client whose first connection to a test server is open, with the console
// captured and Qlab's port listened on. The client goes first, so its worker
// has ended before the server and the listeners go.
class OpenConnection : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(openConnection(probe, server)); }

    ConsoleCapture console;
    QlabListener qlab;
    WsTestServer server;
    ClientProbe probe;
};

// The texts printed under "error": none when `start` is empty, else exactly
// one, which begins with `start`.
::testing::Matcher<std::vector<std::string>> errorStartingWith(const std::string& start) {
    if (start.empty()) return ::testing::IsEmpty();
    return ::testing::ElementsAre(::testing::StartsWith(start));
}

// ---------------------------------------------------------------------------
// The frames sent on open

struct SubscribeCase {
    const char* name;
    std::string showId;
    std::string destinationOnTheWire;
};

class SubscribeOnOpen : public ::testing::TestWithParam<SubscribeCase> {};

TEST_P(SubscribeOnOpen, SendsConnectThenSubscribeWithoutWaitingForConnected) {
    const auto& c = GetParam();
    WsTestServer server;  // never answers CONNECT
    ClientProbe probe;
    ASSERT_TRUE(openConnection(probe, server, c.showId));

    const ConnectionRecord record = server.connections().at(0);
    EXPECT_EQ(record.target, "/ws");
    ASSERT_EQ(record.texts.size(), 2u);
    EXPECT_EQ(record.texts[0], connectFrame);
    EXPECT_EQ(record.texts[1], subscribeFrame(c.destinationOnTheWire));
}

INSTANTIATE_TEST_SUITE_P(
    ShowIds, SubscribeOnOpen,
    ::testing::Values(SubscribeCase{"Plain", "show-42", "/topic/qlab/show-42"},
                      SubscribeCase{"Empty", "", "/topic/qlab/"},
                      SubscribeCase{"Untrimmed", " act 1 ", "/topic/qlab/ act 1 "},
                      SubscribeCase{"NonAscii", "B\u00fchne \u00e9t\u00e9", "/topic/qlab/B\u00fchne \u00e9t\u00e9"},
                      // Escaped, so that an ID cannot end the header or add one.
                      SubscribeCase{"Escaped", "a:b\\c\nack:client\rx", "/topic/qlab/a\\cb\\\\c\\nack\\cclient\\rx"}),
    CaseName());

TEST(WebsocketClient, RefusesShowIdHoldingNulWithoutConnecting) {
    ConsoleCapture console;
    WsTestServer server;
    ClientProbe probe;
    probe->set_url(server.url());

    probe->toggleConnect("act\0one"s);
    EXPECT_TRUE(console.waitFor("Show ID contains a NUL character; not connecting", 0ms));
    EXPECT_FALSE(probe->getIsConnected());
    EXPECT_EQ(probe.connected(), 0);

    // The refused press left nothing behind: the next one makes the first connection.
    probe->toggleConnect("act one");
    ASSERT_TRUE(server.waitForTexts(0, 2, eventTimeout));
    EXPECT_EQ(server.connections().size(), 1u);
    EXPECT_EQ(server.connections()[0].texts[1], subscribeFrame("/topic/qlab/act one"));
}

TEST(WebsocketClient, EachConnectionSubscribesWithTheShowIdOfItsOwnPress) {
    WsTestServer server;
    ClientProbe probe("from-construction");
    ASSERT_TRUE(openConnection(probe, server, "first"));

    probe->toggleConnect("second");  // a disconnect: the open connection is left as it was
    ASSERT_TRUE(server.waitForEnd(0, eventTimeout));
    probe->toggleConnect("third");
    ASSERT_TRUE(server.waitForTexts(1, 2, eventTimeout));

    const auto records = server.connections();
    EXPECT_EQ(records[0].texts, (std::vector{connectFrame, subscribeFrame("/topic/qlab/first")}));
    EXPECT_EQ(records[0].clientCloseCode, 1000);
    EXPECT_EQ(records[1].texts, (std::vector{connectFrame, subscribeFrame("/topic/qlab/third")}));
}

TEST(WebsocketClient, NewUrlLeavesTheOpenConnectionAndServesTheNextOne) {
    WsTestServer first, second;
    ClientProbe probe;
    ASSERT_TRUE(openConnection(probe, first));

    probe->set_url(second.url());
    first.sendText(messageFrame("still on the first server"));
    ASSERT_TRUE(probe.waitForTriggers(1));
    EXPECT_EQ(probe.triggers()[0], "still on the first server");
    EXPECT_TRUE(second.connections().empty());

    probe->toggleConnect("show");
    ASSERT_TRUE(first.waitForEnd(0, eventTimeout));
    probe->toggleConnect("show");
    ASSERT_TRUE(second.waitForTexts(0, 2, eventTimeout));
    EXPECT_EQ(first.connections().size(), 1u);
}

// ---------------------------------------------------------------------------
// What arrives on an open connection

struct IncomingCase {
    const char* name;
    enum class Kind { text, binary, ping } kind;
    std::string message;
    std::vector<std::string> toWindow;  // what onMessage gets from it
    std::string errorStart;             // how the printed error begins; empty when none
    std::vector<std::string> toQlab = {};  // the datagrams it sends, before the trigger that follows
    // When set, the message is a MESSAGE whose body is this many 'y's, for the
    // window whole; made when the row runs, since every test's process builds
    // the whole table and copies it several times.
    std::size_t bodyOfSize = 0;
};

class Incoming : public OpenConnection, public ::testing::WithParamInterface<IncomingCase> {};

// Each row is followed by a trigger: it must arrive as the first datagram, so
// the row sent nothing to Qlab, and the connection must still be open.
TEST_P(Incoming, RelaysOnlyMessageBodiesAndGoesOn) {
    IncomingCase c = GetParam();
    if (c.bodyOfSize) {
        const std::string body(c.bodyOfSize, 'y');
        c.message = messageFrame(body);
        c.toWindow = {body};
    }
    switch (c.kind) {
    case IncomingCase::Kind::text: server.sendText(c.message); break;
    case IncomingCase::Kind::binary: server.sendBinary(c.message); break;
    case IncomingCase::Kind::ping: server.sendPing(c.message); break;
    }
    server.sendText(messageFrame("after"));

    auto expected = c.toWindow;
    expected.push_back("after");
    ASSERT_TRUE(probe.waitForTriggers(expected.size()));
    EXPECT_EQ(probe.triggers(), expected);
    for (const auto& datagram : c.toQlab) EXPECT_EQ(qlab.receive(eventTimeout), datagram);
    EXPECT_EQ(qlab.receive(eventTimeout), "after");

    EXPECT_THAT(errorsIn(console.lines()), errorStartingWith(c.errorStart));
    EXPECT_TRUE(probe->getIsConnected());
    EXPECT_FALSE(server.connections()[0].ended);
    EXPECT_EQ(probe.disconnected(), 0);
}

using Kind = IncomingCase::Kind;
INSTANTIATE_TEST_SUITE_P(
    Messages, Incoming,
    ::testing::Values(
        IncomingCase{"Connected", Kind::text, connectedFrame("0,0"), {}, ""},
        IncomingCase{"HeartBeat", Kind::text, "\n", {}, ""},
        IncomingCase{"HeartBeatCrLf", Kind::text, "\r\n", {}, ""},
        IncomingCase{"MessageWithoutBody", Kind::text, messageFrame(""), {}, ""},
        IncomingCase{"Receipt", Kind::text, "RECEIPT\nreceipt-id:7\n\n\0"s, {}, ""},
        IncomingCase{"ServerPing", Kind::ping, "are you there", {}, ""},
        IncomingCase{"NotAFrame", Kind::text, "hello", {}, "not a STOMP frame"},
        IncomingCase{"FrameWithoutNul", Kind::text, "MESSAGE\n\nGO", {}, "not a STOMP frame"},
        // Headers the relay does not use never cost the trigger.
        IncomingCase{"UndefinedEscapeInAHeader", Kind::text, "MESSAGE\nd:a\\tb\n\nGO\0"s, {"GO"}, "", {"GO"}},
        IncomingCase{"HeaderLineWithoutColon", Kind::text, "MESSAGE\ndestination\n\nGO\0"s, {"GO"}, "", {"GO"}},
        // Several frames in one message: each is relayed, in order.
        IncomingCase{"TwoFramesInOneMessage", Kind::text,
                     "MESSAGE\ncontent-length:4\n\nGO 1\0MESSAGE\ncontent-length:4\n\nGO 2\0"s, {"GO 1", "GO 2"}, "",
                     {"GO 1", "GO 2"}},
        // The window gets it; Qlab cannot take a datagram that large.
        IncomingCase{"TooLargeForOneDatagram", Kind::text, messageFrame(std::string(70000, 'x')),
                     {std::string(70000, 'x')}, "trigger of 70000 bytes is larger than one UDP datagram can carry"},
        // Half the client's read limit: read whole, and the next trigger still comes.
        IncomingCase{"SixteenMebibytes", Kind::text, "", {},
                     "trigger of 16777216 bytes is larger than one UDP datagram can carry", {}, 16 << 20}),
    CaseName());

TEST(WebsocketClient, RelaysTriggersInOrderToWindowAndQlab) {
    QlabListener qlab;
    WsTestServer server;
    ClientProbe probe;
    ASSERT_TRUE(openConnection(probe, server));

    const std::vector<std::string> triggers{"GO cue 1", "Cue \u00ab2\u00bb\nsecond line\r\n"};
    server.sendText(connectedFrame("0,0"));
    for (const auto& t : triggers) server.sendText(messageFrame(t));

    ASSERT_TRUE(probe.waitForTriggers(triggers.size()));
    EXPECT_EQ(probe.triggers(), triggers);
    for (const auto& t : triggers) EXPECT_EQ(qlab.receive(eventTimeout), t);
}

// The hook after each trigger runs on the worker with the trigger, once the
// message handler has had it and its datagram has gone: a wake-up of another
// thread made there (the window's label update) never holds up a cue. Frames
// that carry no trigger bring no call.
TEST(WebsocketClient, AfterTriggerComesOncePerTriggerWithItsDatagramGone) {
    QlabListener qlab;
    WsTestServer server;
    ClientProbe probe;
    struct Seen {
        std::string trigger;
        std::size_t handled;                   // triggers the message handler had by then
        std::optional<std::string> datagram;  // sent before the hook
    };
    std::vector<Seen> seen;  // the worker's until it has ended
    std::promise<void> secondSeen;
    // A busy kernel may queue a sent datagram at the listener a moment after
    // the send returned, so the hook waits for it, far longer than that takes.
    // A hook called before the send holds the worker that would send it: its
    // wait ends empty.
    constexpr auto queuedAtTheListener = 5s;
    probe->setAfterTrigger([&](std::string_view trigger) {
        seen.push_back({std::string(trigger), probe.triggers().size(), qlab.receive(queuedAtTheListener)});
        if (seen.size() == 2) secondSeen.set_value();
    });
    ASSERT_TRUE(openConnection(probe, server));

    server.sendText(connectedFrame("0,0"));
    server.sendText(messageFrame("GO 1"));
    server.sendText(messageFrame(""));  // no trigger
    server.sendText(messageFrame("GO 2"));
    ASSERT_EQ(secondSeen.get_future().wait_for(eventTimeout), std::future_status::ready);
    server.sendText(messageFrame("GO 3"));
    ASSERT_TRUE(probe.waitForTriggers(3));
    probe.destroy();

    ASSERT_EQ(seen.size(), 3u);
    const std::vector<std::string> triggers{"GO 1", "GO 2", "GO 3"};
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].trigger, triggers[i]);
        EXPECT_EQ(seen[i].handled, i + 1);
        EXPECT_EQ(seen[i].datagram, triggers[i]);
    }
}

// One server asks for heart-beats, the other for none. With an offer of 100 ms
// the client beats every 90 ms (a tenth early), counted from the CONNECTED it
// got; the silent server gets none meanwhile.
TEST(WebsocketClient, SendsHeartBeatsAtTheNegotiatedIntervalOnly) {
    constexpr auto OFFER = 100ms;
    constexpr auto EXPECTED_GAP = OFFER - OFFER / 10;
    constexpr std::size_t BEATS = 10;
    WsTestServer asking, silent;
    ClientProbe askingProbe, silentProbe;
    askingProbe->setHeartbeatOffer(OFFER);
    silentProbe->setHeartbeatOffer(OFFER);
    ASSERT_TRUE(openConnection(askingProbe, asking));
    ASSERT_TRUE(openConnection(silentProbe, silent));
    EXPECT_EQ(asking.connections()[0].texts[0], "CONNECT\naccept-version:1.2\nheart-beat:100,100\n\n\0"s);

    silent.sendText(connectedFrame("0,0"));
    const auto connectedSent = std::chrono::steady_clock::now();
    asking.sendText(connectedFrame("0,1"));  // the client's offer is the larger: it wins
    ASSERT_TRUE(asking.waitForTexts(0, 2 + BEATS, eventTimeout));

    const ConnectionRecord record = asking.connections()[0];
    EXPECT_THAT(std::vector(record.texts.begin() + 2, record.texts.end()), Each(Eq("\n")));
    // Beat k cannot reach the server before k gaps have passed since CONNECTED
    // was handed over, however late anything runs: the client beats no faster.
    for (std::size_t k = 1; k <= BEATS; ++k) {
        const auto after = record.textsReadAt[1 + k] - connectedSent;
        if (after >= k * EXPECTED_GAP) continue;
        ADD_FAILURE() << "beat " << k << " came " << millisecondsOf(after) << " ms after CONNECTED, before "
                      << millisecondsOf(k * EXPECTED_GAP) << " ms: the client beats too often";
        break;
    }
    // Each gap's lateness adds up; a client beating at a longer interval (the
    // default offer's 9 s, a server's wish of 1 ms read as seconds) is far past this.
    const auto lastBeat = record.textsReadAt[1 + BEATS] - connectedSent;
    EXPECT_LT(lastBeat, BEATS * EXPECTED_GAP + slowMachine)
        << "beat " << BEATS << " came " << millisecondsOf(lastBeat) << " ms after CONNECTED, where "
        << millisecondsOf(BEATS * EXPECTED_GAP) << " ms were due: the client beats too seldom, or this machine is "
        << "too slow to judge it (its timers " << millisecondsOf(slowMachine) << " ms late in all)";
    EXPECT_EQ(silent.connections()[0].texts.size(), 2u);
}

// ---------------------------------------------------------------------------
// A connection that ends by itself returns the client to Disconnected

struct SelfEndCase {
    const char* name;
    enum class How {
        nothingListens,
        notAWebsocketUrl,
        upgradeRefused,
        serverCloses,
        serverClosesAndLeaves,
        serverDrops,
        tooLarge
    } how;
    std::string errorStart;  // empty when no error is printed
    std::string lineSeen = {};  // a console line that must tell what happened
};

class EndsByItself : public ::testing::TestWithParam<SelfEndCase> {};

TEST_P(EndsByItself, PrintsTheEndReportsDisconnectedAndConnectsAgain) {
    using How = SelfEndCase::How;
    const auto& c = GetParam();
    ConsoleCapture console;
    WsTestServer server, next;
    ClientProbe probe;

    switch (c.how) {
    case How::nothingListens: probe->set_url(unusedUrl()); break;
    case How::notAWebsocketUrl: probe->set_url("http://127.0.0.1:" + std::to_string(server.port()) + "/ws"); break;
    case How::upgradeRefused:
        server.setBehaviour(upgrading(Upgrade::refuse));
        probe->set_url(server.url());
        break;
    case How::serverCloses:
    case How::serverClosesAndLeaves:
    case How::serverDrops:
    case How::tooLarge: probe->set_url(server.url()); break;
    }
    probe->toggleConnect("show");
    if (c.how == How::serverCloses || c.how == How::serverClosesAndLeaves || c.how == How::serverDrops ||
        c.how == How::tooLarge) {
        ASSERT_TRUE(server.waitForTexts(0, 2, eventTimeout));
        if (c.how == How::serverCloses) {
            server.close(1001, "going away");
        } else if (c.how == How::serverClosesAndLeaves) {
            server.closeAndLeave(1001, "Shutdown");
        } else if (c.how == How::serverDrops) {
            server.drop();
        } else {
            // Beyond the client's 32 MiB read limit, which WebSocket answers with close code 1009.
            server.sendText(messageFrame(std::string(33 << 20, 'z')));
        }
    }

    ASSERT_TRUE(probe.waitForDisconnected(1));
    EXPECT_FALSE(probe->getIsConnected());
    EXPECT_NE(probe.disconnectThread(), std::this_thread::get_id());
    const auto blocks = console.lines();
    const auto errors = errorsIn(blocks);
    EXPECT_THAT(errors, errorStartingWith(c.errorStart));
    if (!c.errorStart.empty() && !errors.empty()) {
        EXPECT_THAT(blocks, PrintedInOrder({"error\n" + errors[0], closedLine}));
    }
    EXPECT_THAT(blocks, testing::Contains(closedLine));
    if (!c.lineSeen.empty()) {
        EXPECT_TRUE(console.waitFor(c.lineSeen, 0ms)) << "no line \"" << c.lineSeen << "\"";
    }

    // One press connects again, and the ended connection reports nothing more.
    probe->set_url(next.url());
    probe->toggleConnect("show");
    EXPECT_TRUE(probe->getIsConnected());
    ASSERT_TRUE(next.waitForTexts(0, 2, eventTimeout));
    EXPECT_EQ(probe.connected(), 2);
    EXPECT_EQ(probe.disconnected(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, EndsByItself,
    ::testing::Values(SelfEndCase{"NothingListens", SelfEndCase::How::nothingListens,
                                  "connect: Connection refused (127.0.0.1:"},
                      SelfEndCase{"NotAWebsocketUrl", SelfEndCase::How::notAWebsocketUrl, "bad URL http://"},
                      // The answer that came is traced.
                      SelfEndCase{"UpgradeRefused", SelfEndCase::How::upgradeRefused,
                                  "WebSocket handshake: The WebSocket handshake was declined", "HTTP/1.1 403 Forbidden"},
                      SelfEndCase{"ServerCloses", SelfEndCase::How::serverCloses, "", "< close 1001 going away"},
                      // The close is the cause, not the reset that meets the client's answer.
                      SelfEndCase{"ServerClosesAndLeaves", SelfEndCase::How::serverClosesAndLeaves, "",
                                  "< close 1001 Shutdown"},
                      SelfEndCase{"ServerDrops", SelfEndCase::How::serverDrops, "read: "},
                      SelfEndCase{"TooLarge", SelfEndCase::How::tooLarge,
                                  "read: The WebSocket message exceeded the locally configured limit"}),
    CaseName());

struct ErrorFrameCase {
    const char* name;
    std::string frame;
    std::string printed;
    bool serverClosesToo = false;  // as brokers do right after an ERROR
};

class ErrorFrame : public OpenConnection, public ::testing::WithParamInterface<ErrorFrameCase> {};

TEST_P(ErrorFrame, IsPrintedNotRelayedAndEndsTheConnection) {
    const auto& c = GetParam();
    server.sendText(c.frame);
    if (c.serverClosesToo) server.close(1002, "protocol error");
    ASSERT_TRUE(probe.waitForDisconnected(1));
    EXPECT_FALSE(probe->getIsConnected());
    EXPECT_NE(probe.disconnectThread(), std::this_thread::get_id());
    EXPECT_EQ(errorsIn(console.lines()), std::vector{c.printed});
    EXPECT_TRUE(probe.triggers().empty());
    // A relay would have sent its datagram before the connection ended.
    EXPECT_EQ(qlab.receive(0ms), std::nullopt);

    ASSERT_TRUE(server.waitForEnd(0, eventTimeout));
    // Unless the server was quicker, the client ended the connection itself, with a close handshake.
    if (!c.serverClosesToo) {
        EXPECT_EQ(server.connections()[0].clientCloseCode, 1000);
    }
    EXPECT_TRUE(console.waitFor(closedLine, eventTimeout));
    EXPECT_EQ(probe.disconnected(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, ErrorFrame,
    ::testing::Values(ErrorFrameCase{"WithBody", "ERROR\nmessage:malformed\ncontent-type:text/plain\n\nno such show\0"s,
                                     "no such show"},
                      ErrorFrameCase{"MessageHeaderOnly", "ERROR\nmessage:subscription refused\n\n\0"s,
                                     "subscription refused"},
                      ErrorFrameCase{"ThenServerCloses", "ERROR\nmessage:bad frame\n\nno such show\0"s,
                                     "no such show", true},
                      ErrorFrameCase{"UndefinedEscapeInTheMessage", "ERROR\nmessage:a\\tb\n\n\0"s, "a\\tb"},
                      // Even an ERROR frame that cannot be read ends the connection.
                      ErrorFrameCase{"HeadersNotEnded", "ERROR\nmessage:refused\n",
                                     "not a STOMP frame: headers not ended by an empty line"}),
    CaseName());

// ---------------------------------------------------------------------------
// Keep-alive

// Pings go out no faster than their interval, so by the time the server has
// read this many, the first pong time-out has passed twice over: a pong that
// did not count would have ended the connection by then.
TEST(WebsocketClient, KeepsAConnectionWhoseServerAnswersPings) {
    constexpr WebsocketConnection::KeepAlive keepAlive{.pingInterval = 50ms, .pongTimeout = 1000ms};
    constexpr std::size_t pingsPastTwoTimeouts = 2 * keepAlive.pongTimeout / keepAlive.pingInterval + 1;
    ConsoleCapture console;
    WsTestServer server;
    ClientProbe probe;
    probe->setKeepAlive(keepAlive);
    ASSERT_TRUE(openConnection(probe, server));

    ASSERT_TRUE(server.waitUntil([](const auto& r) { return r[0].pingsReceived >= pingsPastTwoTimeouts; },
                                 eventTimeout))
        << "the pings stopped before two pong time-outs had passed";
    EXPECT_TRUE(probe->getIsConnected());
    EXPECT_EQ(probe.disconnected(), 0);
    EXPECT_TRUE(errorsIn(console.lines()).empty());
}

TEST(WebsocketClient, MissingPongEndsTheConnection) {
    ConsoleCapture console;
    WsTestServer server(serving(deafAfterSubscribe()));
    ClientProbe probe;
    probe->setKeepAlive({.pingInterval = 50ms, .pongTimeout = 300ms});
    ASSERT_TRUE(openConnection(probe, server));

    ASSERT_TRUE(probe.waitForDisconnected(1));
    EXPECT_FALSE(probe->getIsConnected());
    EXPECT_THAT(errorsIn(console.lines()), errorStartingWith("no pong within 300 ms"));
    EXPECT_TRUE(console.waitFor(closedLine, 0ms));
}

// The server's own heart-beats, as CONNECTED agrees them with the client's
// offer of 100 ms both ways.
struct ServerBeatCase {
    const char* name;
    Behaviour server;
    std::optional<std::string> connected;  // sent by the test, where the server does not play STOMP
    std::string errorStart;                // empty: the connection lives
};

class ServerHeartBeats : public ::testing::TestWithParam<ServerBeatCase> {};

constexpr auto BEAT_OFFER = 100ms;

std::string silenceError(std::chrono::milliseconds interval) {
    return "nothing from the server for " + std::to_string(2 * interval.count()) +
           " ms, twice its heart-beat interval: the server is not answering";
}

// Agreed, they end a silent server after twice their interval, well before the
// ping (20 s here) would. Not agreed, the silence is left to the ping, which
// the rows without beats make short: a silence limit armed without an
// agreement would end them sooner, with its own line.
TEST_P(ServerHeartBeats, EndASilentServerAfterTwiceTheirIntervalOnlyWhenAgreed) {
    const auto& c = GetParam();
    ConsoleCapture console;
    WsTestServer server(serving(c.server));
    ClientProbe probe;
    probe->setHeartbeatOffer(BEAT_OFFER);
    const bool agreed = c.server.stompHeartBeat && c.server.stompHeartBeat->count() > 0;
    if (!agreed) probe->setKeepAlive({.pingInterval = 300ms, .pongTimeout = 300ms});
    ASSERT_TRUE(openConnection(probe, server));
    if (c.connected) server.sendText(*c.connected);

    if (c.errorStart.empty()) {
        // Six beats are three limits: a client that did not count them would
        // have ended the connection, and with it the beats, after two.
        ASSERT_TRUE(server.waitUntil([](const auto& r) { return r[0].beatsSent >= 6; }, eventTimeout))
            << "the beats stopped before three limits had passed";
        EXPECT_TRUE(probe->getIsConnected());
        EXPECT_EQ(probe.disconnected(), 0);
        EXPECT_THAT(errorsIn(console.lines()), testing::IsEmpty());
        return;
    }
    ASSERT_TRUE(probe.waitForDisconnected(1));
    const auto endedBy = probe.disconnectedAt();
    EXPECT_FALSE(probe->getIsConnected());
    ASSERT_TRUE(console.waitFor(closedLine, eventTimeout));
    EXPECT_THAT(errorsIn(console.lines()), ElementsAre(StartsWith(c.errorStart)));
    if (agreed) {
        const ConnectionRecord record = server.connections().at(0);
        const auto limit = 2 * *c.server.stompHeartBeat;
        EXPECT_EQ(record.beatsSent, c.server.beatsBeforeSilence.value_or(0));
        // The client heard the last beat after it was handed to the writer, so
        // it cannot give up sooner than the limit after that, however late
        // anything runs.
        const auto silence = endedBy - record.lastBeatAt;
        EXPECT_GE(silence, limit);
        EXPECT_LT(silence, limit + slowMachine)
            << "ended " << millisecondsOf(silence) << " ms after the last beat, where the limit is " << limit.count()
            << " ms: the client waited for something else, or this machine is too slow to judge it (its timers "
            << millisecondsOf(slowMachine) << " ms late)";
    }
}

Behaviour beatingStomp(std::chrono::milliseconds interval, std::optional<std::size_t> beatsBeforeSilence = {}) {
    Behaviour behaviour;
    behaviour.stompHeartBeat = interval;
    behaviour.beatsBeforeSilence = beatsBeforeSilence;
    // Deaf after SUBSCRIBE: no pong comes back either.
    if (beatsBeforeSilence) behaviour.stopReadingAfter = 2;
    return behaviour;
}

// The beating server beats every half second, which the client's offer agrees
// to: a limit of a second, which a loaded machine's late beat does not reach.
constexpr auto SLOW_BEATS = 500ms;

INSTANTIATE_TEST_SUITE_P(
    Agreements, ServerHeartBeats,
    ::testing::Values(
        ServerBeatCase{"AgreedThenFrozen", beatingStomp(BEAT_OFFER, 3), std::nullopt, silenceError(BEAT_OFFER)},
        ServerBeatCase{"AgreedAndFrozenAtOnce", beatingStomp(BEAT_OFFER, 0), std::nullopt, silenceError(BEAT_OFFER)},
        ServerBeatCase{"AgreedAndBeating", beatingStomp(SLOW_BEATS), std::nullopt, ""},
        ServerBeatCase{"AgreedToNone", [] {
                           Behaviour none = beatingStomp(0ms);
                           none.stopReadingAfter = 2;
                           return none;
                       }(),
                       std::nullopt, "no pong within 300 ms"},
        ServerBeatCase{"OnlyAsksForBeats", deafAfterSubscribe(), connectedFrame("0,100"), "no pong within 300 ms"},
        ServerBeatCase{"NoHeartBeatHeader", deafAfterSubscribe(), "CONNECTED\nversion:1.2\n\n\0"s,
                       "no pong within 300 ms"}),
    CaseName());

// ---------------------------------------------------------------------------
// Presses while the connection is being set up

// The handshake's own limit is out of reach here: whatever ends the attempt
// within the ceilings, the press did.
TEST(WebsocketClient, PressDuringAnUnansweredHandshakeEndsTheAttemptAtOnce) {
    ConsoleCapture console;
    WsTestServer server(serving(upgrading(Upgrade::never)));
    ClientProbe probe;
    probe->setKeepAlive(openingNeverTimesOut);
    probe->set_url(server.url());
    probe->toggleConnect("show");
    ASSERT_TRUE(server.waitUntil([](const auto& r) { return !r.empty() && !r[0].target.empty(); }, eventTimeout));

    probe->toggleConnect("show");
    EXPECT_FALSE(probe->getIsConnected());
    EXPECT_EQ(probe.disconnected(), 1);
    EXPECT_EQ(probe.disconnectThread(), std::this_thread::get_id());
    EXPECT_TRUE(console.waitFor(closedLine, eventTimeout));
    EXPECT_TRUE(server.waitForEnd(0, eventTimeout));
    EXPECT_TRUE(finishesWithin(eventTimeout, [&] { probe.destroy(); }));
    EXPECT_EQ(probe.disconnected(), 1);
}

// A name server that never answers holds getaddrinfo for ten seconds (the
// resolver's two tries of five); what must not wait for it is done in half that.
constexpr auto lookupHangs = 10s;

::testing::AssertionResult beforeTheLookupCouldEnd(std::chrono::steady_clock::time_point queried) {
    const auto took = std::chrono::steady_clock::now() - queried;
    if (took < lookupHangs / 2) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "done " << millisecondsOf(took) << " ms after the hanging lookup began, which ends after "
           << lookupHangs.count() << " s: it waited for the lookup, or this machine is too slow to judge it";
}

// Neither the next press nor the end of the client may wait for it.
TEST(WebsocketClient, PressDuringAHangingNameLookupEndsTheAttemptAtOnce) {
    SilentNameServer nameServer;
    if (!nameServer.available()) GTEST_SKIP() << nameServer.whyNotAvailable();
    ConsoleCapture console;
    WsTestServer server;
    ClientProbe probe;
    probe->set_url("ws://"s + SilentNameServer::hangingHost + "/ws");
    probe->toggleConnect("show");
    ASSERT_TRUE(nameServer.waitForQuery(eventTimeout));
    const auto queried = std::chrono::steady_clock::now();

    probe->toggleConnect("show");
    EXPECT_FALSE(probe->getIsConnected());
    EXPECT_TRUE(console.waitFor(closedLine, eventTimeout));
    probe->set_url(server.url());
    EXPECT_TRUE(finishesWithin(eventTimeout, [&] { probe->toggleConnect("show"); }));
    EXPECT_TRUE(server.waitForTexts(0, 2, eventTimeout));
    EXPECT_TRUE(finishesWithin(eventTimeout, [&] { probe.destroy(); }));
    EXPECT_TRUE(beforeTheLookupCouldEnd(queried));
    EXPECT_EQ(probe.connected(), 2);
}

// A lookup's thread waits for the next lookup once it is done; a lookup that
// hangs on it must hold up no later one.
TEST(WebsocketClient, AHangingNameLookupHoldsUpNoLaterOne) {
    SilentNameServer nameServer;
    if (!nameServer.available()) GTEST_SKIP() << nameServer.whyNotAvailable();
    ConsoleCapture console;
    WsTestServer server;
    ClientProbe probe;
    const std::string byName = "ws://localhost:" + std::to_string(server.port()) + "/ws";
    probe->set_url(byName);
    probe->toggleConnect("show");
    ASSERT_TRUE(server.waitForTexts(0, 2, eventTimeout));
    probe->toggleConnect("show");

    probe->set_url("ws://"s + SilentNameServer::hangingHost + "/ws");
    probe->toggleConnect("show");
    ASSERT_TRUE(nameServer.waitForQuery(eventTimeout));
    const auto queried = std::chrono::steady_clock::now();
    probe->toggleConnect("show");

    probe->set_url(byName);
    probe->toggleConnect("show");
    EXPECT_TRUE(server.waitForTexts(1, 2, eventTimeout));
    EXPECT_TRUE(beforeTheLookupCouldEnd(queried));
}

struct DoublePressCase {
    const char* name;
    Behaviour behaviour;
    bool pressAgainOnceTheServerHasTheRequest;  // else at once
};

class DoublePress : public ::testing::TestWithParam<DoublePressCase> {};

// connect, disconnect while still connecting, connect: one open connection in
// the end, and the abandoned attempt never reports.
TEST_P(DoublePress, NeverLeavesTwoConnections) {
    const auto& c = GetParam();
    WsTestServer server(serving(c.behaviour));
    ClientProbe probe;
    probe->set_url(server.url());

    probe->toggleConnect("show");
    if (c.pressAgainOnceTheServerHasTheRequest) {
        ASSERT_TRUE(server.waitUntil([](const auto& r) { return !r.empty() && !r[0].target.empty(); }, eventTimeout));
    }
    probe->toggleConnect("show");
    EXPECT_FALSE(probe->getIsConnected());
    server.setBehaviour({});
    // It retires the abandoned attempt's worker without waiting for it.
    EXPECT_TRUE(finishesWithin(eventTimeout, [&] { probe->toggleConnect("show"); }));
    EXPECT_TRUE(probe->getIsConnected());

    const auto oneOpenRestEnded = [](const std::vector<ConnectionRecord>& records) {
        if (records.empty() || records.back().texts.size() < 2) return false;
        return std::all_of(records.begin(), records.end() - 1, [](const auto& r) { return r.ended; });
    };
    ASSERT_TRUE(server.waitUntil(oneOpenRestEnded, eventTimeout));
    const auto records = server.connections();
    EXPECT_LE(records.size(), 2u);
    EXPECT_FALSE(records.back().ended);
    EXPECT_EQ(probe.connected(), 2);
    EXPECT_EQ(probe.disconnected(), 1);
    EXPECT_TRUE(probe->getIsConnected());
}

INSTANTIATE_TEST_SUITE_P(
    Presses, DoublePress,
    ::testing::Values(DoublePressCase{"AtOnce", {}, false},
                      DoublePressCase{"DuringDelayedUpgrade", upgrading(Upgrade::delay, 300ms), true},
                      DoublePressCase{"DuringUnansweredUpgrade", upgrading(Upgrade::never), true}),
    CaseName());

// ---------------------------------------------------------------------------
// No press waits for a worker that is still closing

// Why an end took longer than the close time-out and a loaded machine's margin.
std::string closeTimeoutMissed(std::chrono::steady_clock::duration took) {
    return "the end took " + std::to_string(millisecondsOf(took)) +
           " ms: the close time-out did not bound it, or this machine is too slow to judge it";
}

// A server that ignores the close holds the retired worker for the whole close
// time-out; the next press must not wait for it, and the new connection works.
// The retired worker prints its end only once the time-out has passed: a
// press that waited for it would return after that line.
TEST(WebsocketClient, ConnectRightAfterDisconnectDoesNotWaitForTheClosingWorker) {
    ConsoleCapture console;
    QlabListener qlab;
    WsTestServer deaf(serving(deafAfterSubscribe()));
    WsTestServer next;
    ClientProbe probe;
    ASSERT_TRUE(openConnection(probe, deaf));

    probe->toggleConnect("show");  // the close goes unanswered
    probe->set_url(next.url());
    const auto press = timeOf([&] { probe->toggleConnect("show"); });
    EXPECT_FALSE(console.waitFor(closedLine, 0ms))
        << "the press returned after the closing worker had ended, " << millisecondsOf(press)
        << " ms after it began"
        << (press < WebsocketConnection::CLOSE_TIMEOUT
                ? ""
                : ", longer than the close time-out: it waited, or this machine is too slow to judge it");
    EXPECT_TRUE(probe->getIsConnected());
    ASSERT_TRUE(next.waitForTexts(0, 2, eventTimeout));

    next.sendText(messageFrame("fresh"));
    ASSERT_TRUE(probe.waitForTriggers(1));
    EXPECT_EQ(probe.triggers(), std::vector<std::string>{"fresh"});
    EXPECT_EQ(qlab.receive(eventTimeout), "fresh");
    EXPECT_EQ(probe.connected(), 2);
    EXPECT_EQ(probe.disconnected(), 1);
    EXPECT_TRUE(probe->getIsConnected());
    // The end joins the retired worker too, bounded by its close time-out, and
    // that worker reported nothing.
    const auto end = timeOf([&] { probe.destroy(); });
    EXPECT_LT(end, WebsocketConnection::CLOSE_TIMEOUT + slowMachine) << closeTimeoutMissed(end);
    EXPECT_EQ(probe.disconnected(), 1);
}

// ---------------------------------------------------------------------------
// Ending an open connection from this side

struct EndCase {
    const char* name;
    bool serverAnswersClose;
    bool byDestruction;  // else by a press
};

class EndOpenConnection : public ::testing::TestWithParam<EndCase> {};

// Beast's own limit of a close handshake is the opening's, put out of reach
// here: an end within the bound is the close time-out's.
TEST_P(EndOpenConnection, IsBoundedByTheCloseTimeout) {
    const auto& c = GetParam();
    ConsoleCapture console;
    WsTestServer server(serving(c.serverAnswersClose ? Behaviour{} : deafAfterSubscribe()));
    ClientProbe probe;
    probe->setKeepAlive(openingNeverTimesOut);
    ASSERT_TRUE(openConnection(probe, server));

    const auto bound = WebsocketConnection::CLOSE_TIMEOUT + slowMachine;
    if (c.byDestruction) {
        const auto took = timeOf([&] { probe.destroy(); });
        EXPECT_LT(took, bound) << closeTimeoutMissed(took);
        // A destroyed client calls none of its handlers.
        EXPECT_EQ(probe.disconnected(), 0);
    } else {
        const auto pressed = std::chrono::steady_clock::now();
        probe->toggleConnect("show");
        EXPECT_FALSE(probe->getIsConnected());
        EXPECT_TRUE(console.waitFor("Closing websocket...", 0ms));
        ASSERT_TRUE(console.waitFor(closedLine, bound + eventTimeout));
        const auto took = std::chrono::steady_clock::now() - pressed;
        EXPECT_LT(took, bound) << closeTimeoutMissed(took);
        // The worker ends with it: destruction joins it at once.
        ASSERT_TRUE(finishesWithin(eventTimeout, [&] { probe.destroy(); }));
        EXPECT_EQ(probe.disconnected(), 1);
    }
    if (c.serverAnswersClose) {
        ASSERT_TRUE(server.waitForEnd(0, eventTimeout));
        EXPECT_EQ(server.connections()[0].clientCloseCode, 1000);
    }
}

INSTANTIATE_TEST_SUITE_P(Ends, EndOpenConnection,
                         ::testing::Values(EndCase{"PressAnswered", true, false},
                                           EndCase{"PressUnanswered", false, false},
                                           EndCase{"DestructionAnswered", true, true},
                                           EndCase{"DestructionUnanswered", false, true}),
                         CaseName());

// ---------------------------------------------------------------------------
// wss

struct TlsCase {
    const char* name;
    test_tls::ServerCertificate certificate;
    bool trustTestAuthority;
    const char* host;
    std::string errorHas;  // empty when the connection must open
};

class Tls : public ::testing::TestWithParam<TlsCase> {};

TEST_P(Tls, VerifiesTheServerCertificate) {
    const auto& c = GetParam();
    ConsoleCapture console;
    std::optional<test_tls::TrustTestAuthority> trust;
    if (c.trustTestAuthority) trust.emplace();
    WsTestServer server(secure(c.certificate));
    ClientProbe probe;
    probe->set_url("wss://"s + c.host + ":" + std::to_string(server.port()) + "/ws");
    probe->toggleConnect("show");

    if (c.errorHas.empty()) {
        ASSERT_TRUE(server.waitForTexts(0, 2, eventTimeout));
        EXPECT_EQ(server.connections()[0].texts[0], connectFrame);
        EXPECT_TRUE(probe->getIsConnected());
        return;
    }
    ASSERT_TRUE(probe.waitForDisconnected(1));
    EXPECT_THAT(errorsIn(console.lines()),
                ElementsAre(AllOf(StartsWith("TLS handshake: "), HasSubstr(c.errorHas))));
    EXPECT_FALSE(server.connections().at(0).upgraded);
}

using test_tls::ServerCertificate;
INSTANTIATE_TEST_SUITE_P(
    Certificates, Tls,
    ::testing::Values(TlsCase{"Trusted", ServerCertificate::valid, true, "127.0.0.1", ""},
                      TlsCase{"TrustedByName", ServerCertificate::valid, true, "localhost", ""},
                      TlsCase{"AuthorityNotTrusted", ServerCertificate::valid, false, "127.0.0.1",
                              "unable to get local issuer certificate"},
                      TlsCase{"Expired", ServerCertificate::expired, true, "127.0.0.1", "certificate has expired"},
                      TlsCase{"OtherHost", ServerCertificate::otherHost, true, "127.0.0.1", "IP address mismatch"},
                      TlsCase{"OtherHostByName", ServerCertificate::otherHost, true, "localhost", "hostname mismatch"},
                      TlsCase{"SelfSigned", ServerCertificate::selfSigned, true, "127.0.0.1", "self-signed certificate"}),
    CaseName());

// ---------------------------------------------------------------------------
// Opening steps that get no answer

struct OpenTimeoutCase {
    const char* name;
    bool tls;
    Upgrade upgrade;
    std::string step;  // named in the error line
    bool requestSent;  // the upgrade request went out (and is traced)
};

class OpenTimeout : public ::testing::TestWithParam<OpenTimeoutCase> {};

// A server that takes the connection and then answers nothing ends the
// attempt at the opening's limit, with the step that got no answer named. The
// steps before it must be done within the same limit (connect and TLS share
// one), so it leaves a loaded machine ample time for them.
TEST_P(OpenTimeout, EndsTheAttemptNamingTheStep) {
    const auto& c = GetParam();
    constexpr auto limit = 2s;
    ConsoleCapture console;
    test_tls::TrustTestAuthority trust;
    auto options = c.tls ? secure() : ws_test::Options{};
    options.behaviour = upgrading(c.upgrade);
    WsTestServer server(options);
    ClientProbe probe;
    probe->setKeepAlive({.openTimeout = limit});
    probe->set_url(server.url());
    probe->toggleConnect("show");

    ASSERT_TRUE(probe.waitForDisconnected(1));
    EXPECT_FALSE(probe->getIsConnected());
    const auto errors = errorsIn(console.lines());
    EXPECT_THAT(errors, ElementsAre(c.step + ": The socket was closed due to a timeout"))
        << (errors.size() == 1 && !errors[0].starts_with(c.step) && errors[0].ends_with("due to a timeout")
                ? "an earlier step took the whole limit of " + std::to_string(limit.count()) +
                      " s: this machine is too slow to judge the step"
                : "");
    EXPECT_TRUE(console.waitFor(closedLine, eventTimeout));
    EXPECT_TRUE(server.waitForEnd(0, eventTimeout));
    EXPECT_FALSE(server.connections().at(0).upgraded);
    // The trace shows what went over the wire: no answer, so no response header.
    const auto blocks = console.lines();
    const auto traced = [&](const std::string& title) {
        return std::any_of(blocks.begin(), blocks.end(), [&](const auto& b) { return b.rfind(title, 0) == 0; });
    };
    EXPECT_FALSE(traced("--- response header ---"));
    EXPECT_EQ(traced("--- request header ---"), c.requestSent);
    EXPECT_FALSE(traced("-----------------------"));
}

INSTANTIATE_TEST_SUITE_P(
    Steps, OpenTimeout,
    ::testing::Values(
        OpenTimeoutCase{"TlsHello", true, Upgrade::silent, "TLS handshake", false},
        OpenTimeoutCase{"Upgrade", false, Upgrade::never, "WebSocket handshake", true},
        OpenTimeoutCase{"UpgradeOverTls", true, Upgrade::never, "WebSocket handshake", true}),
    CaseName());

// An address that drops every packet is no answer either: the connect is the step named.
TEST(OpenTimeoutOfTheConnect, EndsTheAttemptNamingTheStep) {
    ConsoleCapture console;
    DroppingListener dead("127.0.0.1");
    ClientProbe probe;
    probe->setKeepAlive({.openTimeout = 200ms});
    probe->set_url("ws://127.0.0.1:" + std::to_string(dead.port()) + "/ws");
    probe->toggleConnect("show");

    ASSERT_TRUE(probe.waitForDisconnected(1));
    EXPECT_THAT(errorsIn(console.lines()), ElementsAre("connect: The socket was closed due to a timeout"));
    EXPECT_TRUE(console.waitFor(closedLine, eventTimeout));
}

// ---------------------------------------------------------------------------
// A server name with several addresses, the first of which drops every packet

// The addresses of `host`, in the order the resolver gives them.
std::vector<std::string> resolve(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::vector<std::string> addresses;
    if (::getaddrinfo(host.c_str(), "80", &hints, &found) != 0) return addresses;
    for (auto* entry = found; entry; entry = entry->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        const void* raw = entry->ai_family == AF_INET6
                              ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(entry->ai_addr)->sin6_addr)
                              : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(entry->ai_addr)->sin_addr);
        ::inet_ntop(entry->ai_family, raw, text, sizeof text);
        addresses.emplace_back(text);
    }
    ::freeaddrinfo(found);
    return addresses;
}

// How long the connect race waits on one address before it tries the next
// (ConnectRace::STAGGER, whose header brings Asio along).
constexpr auto raceStagger = 250ms;

struct AddressesCase {
    const char* name;
    std::vector<std::string> answer;  // the name server's, for both families
    bool secondServes;                // else it drops every packet too
};

class SeveralAddresses : public ::testing::TestWithParam<AddressesCase> {};

// Whatever the resolver puts first is made the dead address. Connected once
// the race's stagger has passed, not at the opening's limit of 30 s; with every
// address dead, that limit ends the attempt as before.
TEST_P(SeveralAddresses, TheFirstDroppingCostsLessThanASecond) {
    const auto& c = GetParam();
    const std::string host = "relay-race.test";
    AnsweringNameServer names(host, c.answer);
    if (!names.available()) GTEST_SKIP() << names.whyNotAvailable();
    const auto addresses = resolve(host);
    ASSERT_EQ(addresses.size(), 2u);

    ConsoleCapture console;
    // Both addresses share one port, free on the second; on the first, a
    // socket of another test may hold it, so another port is tried then.
    std::optional<WsTestServer> live;
    std::optional<DroppingListener> deadSecond;
    std::optional<DroppingListener> deadFirst;
    for (int attempt = 1; !deadFirst; ++attempt) {
        live.reset();
        deadSecond.reset();
        if (c.secondServes) {
            ws_test::Options options;
            options.address = addresses[1];
            live.emplace(options);
        } else {
            deadSecond.emplace(addresses[1]);
        }
        try {
            deadFirst.emplace(addresses[0], live ? live->port() : deadSecond->port());
        } catch (const std::runtime_error&) {
            if (attempt == 10) throw;
        }
    }
    const auto port = deadFirst->port();

    ClientProbe probe;
    if (!c.secondServes) probe->setKeepAlive({.openTimeout = 300ms});
    probe->set_url("ws://" + host + ":" + std::to_string(port) + "/ws");
    const auto pressed = std::chrono::steady_clock::now();
    probe->toggleConnect("show");

    if (c.secondServes) {
        ASSERT_TRUE(live->waitForTexts(0, 2, eventTimeout)) << "tried in order: " << addresses[0] << ", " << addresses[1];
        const auto took = std::chrono::steady_clock::now() - pressed;
        EXPECT_LT(took, raceStagger + slowMachine)
            << "subscribed " << millisecondsOf(took) << " ms after the press, the second address due after "
            << raceStagger.count() << " ms: the dead one held it up, or this machine is too slow to judge it";
        EXPECT_THAT(live->connections(), testing::SizeIs(1));
    } else {
        ASSERT_TRUE(probe.waitForDisconnected(1));
        EXPECT_THAT(errorsIn(console.lines()), ElementsAre("connect: The socket was closed due to a timeout"));
        EXPECT_TRUE(console.waitFor(closedLine, eventTimeout));
    }
}

// A press while the connect hangs on a dead address ends the attempt at once:
// the attempts still racing are called off with it, not left to the kernel,
// which gives up on them only after minutes.
// The opening's limit is out of reach here: an end within the ceilings is the press's.
TEST(WebsocketClient, PressWhileTheConnectHangsEndsTheAttemptAtOnce) {
    ConsoleCapture console;
    DroppingListener dead("127.0.0.1");
    const auto url = "ws://127.0.0.1:" + std::to_string(dead.port()) + "/ws";
    ClientProbe probe;
    probe->setKeepAlive(openingNeverTimesOut);
    probe->set_url(url);
    probe->toggleConnect("show");
    ASSERT_TRUE(dead.waitForConnectAttempt(eventTimeout));

    probe->toggleConnect("show");
    EXPECT_TRUE(console.waitFor(closedLine, eventTimeout));
    EXPECT_TRUE(finishesWithin(eventTimeout, [&] { probe.destroy(); }));
    EXPECT_THAT(errorsIn(console.lines()), testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Connect, SeveralAddresses,
    ::testing::Values(AddressesCase{"TwoFamilies", {"::1", "127.0.0.1"}, true},
                      AddressesCase{"OneFamily", {"127.0.0.2", "127.0.0.1"}, true},
                      AddressesCase{"EveryAddressDrops", {"::1", "127.0.0.1"}, false}),
    CaseName());

// ===========================================================================
// Connection layer: TLS set-up, trusted roots, what arrives and when the
// connection gives up. (Kept apart from the client's own cases above.)

// SSL_CERT_FILE names a FIFO while this lives: whoever loads OpenSSL's default
// verify paths blocks until serveOnce() feeds it. After that one read the
// bundle is an empty file, so a second load would trust nothing.
class CaBundleFifo {
public:
    CaBundleFifo() : path_(dir_.path() / "bundle.pem") {
        if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
        if (const char* current = std::getenv("SSL_CERT_FILE")) previous_ = current;
        ::setenv("SSL_CERT_FILE", path_.c_str(), 1);
    }
    ~CaBundleFifo() {
        stop_ = true;
        // Lets a feeder that still waits for its reader go.
        const int reader = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK);
        if (feeder_.joinable()) feeder_.join();
        if (reader >= 0) ::close(reader);
        if (previous_) ::setenv("SSL_CERT_FILE", previous_->c_str(), 1);
        else ::unsetenv("SSL_CERT_FILE");
    }
    CaBundleFifo(const CaBundleFifo&) = delete;
    CaBundleFifo& operator=(const CaBundleFifo&) = delete;

    // The first reader from now on gets `pem`; the path then holds an empty file.
    void serveOnce(std::string pem) {
        feeder_ = std::thread([this, pem = std::move(pem)] {
            const int fd = ::open(path_.c_str(), O_WRONLY);  // waits for a reader
            if (fd < 0) return;
            if (!stop_) {
                [[maybe_unused]] auto written = ::write(fd, pem.data(), pem.size());
            }
            ::close(fd);
            const auto empty = dir_.path() / "empty.pem";
            std::ofstream{empty};
            std::filesystem::rename(empty, path_);
        });
    }
    // Waits until the one read was served.
    void waitServed() {
        if (feeder_.joinable()) feeder_.join();
    }

private:
    TempFolder dir_{"relay-ca"};
    std::filesystem::path path_;
    std::optional<std::string> previous_;
    std::atomic<bool> stop_{false};
    std::thread feeder_;
};

// A press never loads the CA bundle (tens of milliseconds, more on a slow
// disk): the worker does, once for all the connections of one client.
TEST(WebsocketConnectionTls, TheCaBundleIsLoadedOnTheWorkerOnceNotByAPress) {
    CaBundleFifo bundle;
    WsTestServer server(secure());
    ClientProbe probe;
    probe->set_url(server.url());

    // A press that loaded the bundle would wait for it until it is served, after this.
    auto press = std::async(std::launch::async, [&] { probe->toggleConnect("show"); });
    const bool pressReturned = press.wait_for(eventTimeout) == std::future_status::ready;
    bundle.serveOnce(test_tls::authorityPem());
    press.wait();
    EXPECT_TRUE(pressReturned) << "the press waited for the CA bundle";
    // Verified against what the worker read.
    ASSERT_TRUE(server.waitForTexts(0, 2, eventTimeout));
    bundle.waitServed();

    // The next connection of the same client trusts what was read then.
    probe->toggleConnect("show");
    ASSERT_TRUE(server.waitForEnd(0, eventTimeout));
    probe->toggleConnect("show");
    EXPECT_TRUE(server.waitForTexts(1, 2, eventTimeout));
}

// The DER bytes of the first certificate in `pem`.
std::string derOf(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!certificate) throw std::runtime_error("not a PEM certificate");
    unsigned char* der = nullptr;
    const int size = i2d_X509(certificate, &der);
    X509_free(certificate);
    std::string bytes(reinterpret_cast<const char*>(der), static_cast<std::size_t>(size));
    OPENSSL_free(der);
    return bytes;
}

const std::string noTrustedRoots = "no trusted root certificates were found on this system";

struct TrustedRootsCase {
    const char* name;
    std::function<std::vector<std::string>()> roots;
    std::string error;  // how the one printed error begins; empty when the connection must open
};

class TrustedRoots : public ::testing::TestWithParam<TrustedRootsCase> {};

// The default verify paths trust the test authority throughout: handed roots
// replace them, never add to them.
TEST_P(TrustedRoots, AreWhatAWssServerIsVerifiedAgainst) {
    const auto& c = GetParam();
    ConsoleCapture console;
    test_tls::TrustTestAuthority defaultPathsTrustIt;
    WsTestServer server(secure());
    ClientProbe probe;
    probe->setTrustedRoots(c.roots());
    probe->set_url("wss://localhost:" + std::to_string(server.port()) + "/ws");
    probe->toggleConnect("show");

    if (c.error.empty()) {
        ASSERT_TRUE(server.waitForTexts(0, 2, eventTimeout));
        EXPECT_TRUE(probe->getIsConnected());
        EXPECT_TRUE(errorsIn(console.lines()).empty());
        return;
    }
    ASSERT_TRUE(probe.waitForDisconnected(1));
    EXPECT_FALSE(probe->getIsConnected());
    EXPECT_TRUE(console.waitFor(closedLine, eventTimeout));
    EXPECT_THAT(errorsIn(console.lines()), errorStartingWith(c.error));
}

std::string authorityPem() { return test_tls::authorityPem(); }
std::string otherRootPem() {
    return test_tls::serverCertificate(test_tls::ServerCertificate::selfSigned).certificatePem;
}

INSTANTIATE_TEST_SUITE_P(
    Roots, TrustedRoots,
    ::testing::Values(
        TrustedRootsCase{"AuthorityAsDer", [] { return std::vector{derOf(authorityPem())}; }, ""},
        TrustedRootsCase{"AuthorityAsPem", [] { return std::vector{authorityPem()}; }, ""},
        TrustedRootsCase{"AuthorityInOnePemWithAnother", [] { return std::vector{otherRootPem() + authorityPem()}; },
                         ""},
        TrustedRootsCase{"AuthorityAmongOthersAndJunk",
                         [] { return std::vector<std::string>{"junk", derOf(otherRootPem()), derOf(authorityPem())}; },
                         ""},
        TrustedRootsCase{"AnotherRootOnly", [] { return std::vector{derOf(otherRootPem())}; },
                         "TLS handshake: "},
        TrustedRootsCase{"None", [] { return std::vector<std::string>{}; }, noTrustedRoots},
        TrustedRootsCase{"NoneReadable", [] { return std::vector<std::string>{"", "not a certificate"}; },
                         noTrustedRoots}),
    CaseName());

// A failed set-up is no press's business either: the next press with usable
// roots connects.
TEST(TrustedRoots, NewRootsServeTheNextConnection) {
    WsTestServer server(secure());
    ClientProbe probe;
    probe->set_url(server.url());
    probe->setTrustedRoots({});
    probe->toggleConnect("show");
    ASSERT_TRUE(probe.waitForDisconnected(1));

    probe->setTrustedRoots({test_tls::authorityPem()});
    probe->toggleConnect("show");
    EXPECT_TRUE(server.waitForTexts(0, 2, eventTimeout));
}

// The program reads the system's roots on a thread of its own while the window
// opens: a press that comes first must not wait for them, the worker does.
TEST(TrustedRoots, StillBeingReadHoldTheWorkerNotThePress) {
    WsTestServer server(secure());
    ClientProbe probe;
    probe->set_url(server.url());
    std::promise<std::vector<std::string>> reading;
    probe->setTrustedRootsWhenRead(reading.get_future().share());

    // A press that waited for the roots would return only once they are read:
    // then they are, so that the test ends.
    auto press = std::async(std::launch::async, [&] { probe->toggleConnect("show"); });
    const bool pressReturned = press.wait_for(eventTimeout) == std::future_status::ready;
    if (!pressReturned) reading.set_value({test_tls::authorityPem()});
    press.wait();
    ASSERT_TRUE(pressReturned) << "the press waited for the roots";
    EXPECT_EQ(probe.connected(), 1);
    EXPECT_FALSE(server.waitForConnections(1, 200ms)) << "connected before the roots were read";

    reading.set_value({test_tls::authorityPem()});
    EXPECT_TRUE(server.waitForTexts(0, 2, eventTimeout));
    EXPECT_EQ(probe.disconnected(), 0);
}

// ---------------------------------------------------------------------------
// Connection layer: binary messages, the wait for CONNECTED, a stalled loop

class WebsocketConnectionMessages : public OpenConnection {};

TEST_F(WebsocketConnectionMessages, BinaryMessagesAreStompFramesRelayedByteForByte) {
    // Bytes that no text message may carry: not UTF-8.
    const std::string body = "GO \xff\xfe cue \x80"s;
    server.sendBinary(messageFrame(body));
    server.sendText(messageFrame("after"));

    ASSERT_TRUE(probe.waitForTriggers(2));
    EXPECT_EQ(probe.triggers(), (std::vector<std::string>{body, "after"}));
    EXPECT_EQ(qlab.receive(eventTimeout), body);
    EXPECT_EQ(qlab.receive(eventTimeout), "after");
    // The trace tells which kind each was.
    const auto blocks = console.lines();
    const auto tracedAs = [&](const std::string& start) {
        return std::count_if(blocks.begin(), blocks.end(), [&](const auto& b) { return b.rfind(start, 0) == 0; });
    };
    EXPECT_EQ(tracedAs("< binary (" + std::to_string(messageFrame(body).size()) + " bytes): MESSAGE\\n"), 1);
    EXPECT_EQ(tracedAs("< text (" + std::to_string(messageFrame("after").size()) + " bytes): MESSAGE\\n"), 1);
    EXPECT_TRUE(errorsIn(blocks).empty());
}

struct ConnectedWaitCase {
    const char* name;
    // The server's first message, if any: a STOMP frame ends the wait.
    std::optional<std::string> firstFrame;
    bool endsTheWait;
};

class ConnectedWait : public ::testing::TestWithParam<ConnectedWaitCase> {};

// A server that upgrades and answers pings but never speaks STOMP must not
// leave the window saying Connected while nothing passes. One that sends
// MESSAGE or RECEIPT frames without a CONNECTED speaks it all the same. The
// server's first message follows its upgrade at once, so that it is in time
// however slowly the test's own thread runs.
TEST_P(ConnectedWait, NoStompFrameInTimeEndsTheConnection) {
    const auto& c = GetParam();
    ConsoleCapture console;
    Behaviour behaviour;
    behaviour.greeting = c.firstFrame;
    WsTestServer server(serving(behaviour));
    ClientProbe probe;
    probe->setKeepAlive({.pingInterval = 50ms, .pongTimeout = 5000ms, .connectedTimeout = 100ms});
    ASSERT_TRUE(openConnection(probe, server));
    // Sent at once, byte for byte, without waiting for the answer.
    EXPECT_EQ(server.connections()[0].texts, (std::vector{connectFrame, subscribeFrame("/topic/qlab/show")}));

    if (c.endsTheWait) {
        // Ten pings are well past the limit.
        ASSERT_TRUE(server.waitUntil([](const auto& r) { return r[0].pingsReceived >= 10; }, eventTimeout));
        EXPECT_TRUE(probe->getIsConnected());
        EXPECT_EQ(probe.disconnected(), 0);
        EXPECT_TRUE(errorsIn(console.lines()).empty());
        return;
    }
    ASSERT_TRUE(probe.waitForDisconnected(1));
    EXPECT_FALSE(probe->getIsConnected());
    ASSERT_TRUE(console.waitFor(closedLine, eventTimeout));
    const auto blocks = console.lines();
    EXPECT_EQ(errorsIn(blocks), std::vector<std::string>{"no CONNECTED within 100 ms: the server is not answering"});
    EXPECT_THAT(blocks,
                PrintedInOrder({"error\nno CONNECTED within 100 ms: the server is not answering", closedLine}));
    // Closed with a close handshake, as a press would.
    ASSERT_TRUE(server.waitForEnd(0, eventTimeout));
    EXPECT_EQ(server.connections()[0].clientCloseCode, 1000);
}

INSTANTIATE_TEST_SUITE_P(
    Servers, ConnectedWait,
    ::testing::Values(ConnectedWaitCase{"NeverAnswers", std::nullopt, false},
                      ConnectedWaitCase{"AnswersInTime", connectedFrame("0,0"), true},
                      ConnectedWaitCase{"SendsAMessageFirst", messageFrame("GO"), true},
                      ConnectedWaitCase{"SendsAnEmptyMessageFirst", messageFrame(""), true},
                      ConnectedWaitCase{"SendsAReceiptFirst", "RECEIPT\nreceipt-id:77\n\n\0"s, true},
                      // Line ends alone tell nothing of STOMP.
                      ConnectedWaitCase{"SendsOnlyAHeartBeat", "\n"s, false}),
    CaseName());

// How the server ends an open connection, and what the connection reports.
struct ServerEndCase {
    const char* name;
    enum class How { close, closeAndLeave, drop } how;
    bool tls;
    std::uint16_t code;  // sent in the close frame; 0 sends none
    std::string reason;
    int reportedCode;         // given to on_close
    std::string tracedClose;  // the trace's line for the close frame; empty: none
    std::string errorStart;   // empty when no error is reported
};

class ServerEnds : public ::testing::TestWithParam<ServerEndCase> {};

// A close frame that arrived is the end's cause, whatever the socket does
// after it; a transport error without one stays an error.
TEST_P(ServerEnds, AreReportedAsTheCloseFrameThatCameOrAsTheError) {
    const auto& c = GetParam();
    ConsoleCapture console;
    std::optional<test_tls::TrustTestAuthority> trust;
    if (c.tls) trust.emplace();
    WsTestServer server(c.tls ? secure() : ws_test::Options{});
    // Written on the loop's thread, read once run() has returned.
    std::vector<std::string> errors;
    std::optional<std::pair<int, std::string>> closed;
    auto connection = WebsocketConnection::create(
        server.url(), {[](WebsocketConnection&) {}, [](WebsocketConnection&, std::string_view) {},
                       [&](WebsocketConnection&, std::string_view error) { errors.emplace_back(error); },
                       [&](WebsocketConnection&, int code, std::string_view reason) {
                           closed.emplace(code, std::string(reason));
                       }});
    WebsocketConnection::enableTrace();
    auto ran = std::async(std::launch::async, [&] { connection->run(); });

    const bool upgraded =
        server.waitUntil([](const auto& r) { return !r.empty() && r[0].upgraded; }, eventTimeout);
    EXPECT_TRUE(upgraded);
    switch (c.how) {
    case ServerEndCase::How::close: server.close(c.code, c.reason); break;
    case ServerEndCase::How::closeAndLeave: server.closeAndLeave(c.code, c.reason); break;
    case ServerEndCase::How::drop: server.drop(); break;
    }
    const bool ended = ran.wait_for(eventTimeout) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the connection did not end";
    if (!ended) connection->close();
    ran.wait();

    EXPECT_THAT(errors, errorStartingWith(c.errorStart));
    ASSERT_TRUE(closed.has_value());
    EXPECT_EQ(closed->first, c.reportedCode);
    EXPECT_EQ(closed->second, c.reason);
    const auto blocks = console.lines();
    const auto tracedCloses =
        std::count_if(blocks.begin(), blocks.end(), [](const auto& b) { return b.rfind("< close", 0) == 0; });
    if (c.tracedClose.empty()) {
        EXPECT_EQ(tracedCloses, 0);
    } else {
        EXPECT_EQ(tracedCloses, 1);
        EXPECT_THAT(blocks, testing::Contains(c.tracedClose));
    }
}

using End = ServerEndCase::How;
INSTANTIATE_TEST_SUITE_P(
    Ends, ServerEnds,
    ::testing::Values(
        ServerEndCase{"Close", End::close, false, 1001, "going away", 1001, "< close 1001 going away", ""},
        ServerEndCase{"CloseThenLeave", End::closeAndLeave, false, 1001, "Shutdown", 1001, "< close 1001 Shutdown", ""},
        ServerEndCase{"CloseThenLeaveOverTls", End::closeAndLeave, true, 1001, "Shutdown", 1001,
                      "< close 1001 Shutdown", ""},
        // RFC 6455 names a close frame without a code 1005, no status received.
        ServerEndCase{"CloseWithoutCode", End::close, false, 0, "", 1005, "< close 1005", ""},
        ServerEndCase{"CloseWithoutCodeThenLeave", End::closeAndLeave, false, 0, "", 1005, "< close 1005", ""},
        ServerEndCase{"ReasonWithALineEnd", End::close, false, 4000, "two\nlines", 4000, "< close 4000 two\\nlines",
                      ""},
        ServerEndCase{"Drop", End::drop, false, 0, "", 0, "", "read: "}),
    CaseName());

// Watches the console and stalls the thread that prints `line`, once: the
// connection's loop stands still as on a loaded machine or a napping laptop.
class StallAtLine {
public:
    StallAtLine(std::string line, std::chrono::milliseconds stall) : line_(std::move(line)), stall_(stall) {
        console::setObserver([this](std::string_view block) {
            bool stallNow = false;
            {
                std::lock_guard lock(mutex_);
                blocks_.emplace_back(block);
                stallNow = block == line_ && !stalled_;
                stalled_ = stalled_ || stallNow;
            }
            if (stallNow) std::this_thread::sleep_for(stall_);  // the stall under test, not a wait
        });
    }
    ~StallAtLine() { console::setObserver({}); }
    StallAtLine(const StallAtLine&) = delete;
    StallAtLine& operator=(const StallAtLine&) = delete;

    bool stalled() const {
        std::lock_guard lock(mutex_);
        return stalled_;
    }
    std::vector<std::string> blocks() const {
        std::lock_guard lock(mutex_);
        return blocks_;
    }

private:
    const std::string line_;
    const std::chrono::milliseconds stall_;
    mutable std::mutex mutex_;
    bool stalled_ = false;
    std::vector<std::string> blocks_;
};

// The loop stands still for four pong time-outs right after a ping went out;
// meanwhile the server's pong arrives and the time-out's completion is queued
// beside it. The pong counts: the connection lives on. The time-out leaves a
// loaded machine's server ample time for the pongs of the other pings.
TEST(WebsocketConnectionKeepAlive, ALoopStalledAfterAPingKeepsAConnectionWhoseServerAnswered) {
    constexpr auto pongTimeout = 500ms;
    StallAtLine console("> ping", 4 * pongTimeout);
    WsTestServer server;
    ClientProbe probe;
    probe->setKeepAlive({.pingInterval = 50ms, .pongTimeout = pongTimeout});
    ASSERT_TRUE(openConnection(probe, server));

    ASSERT_TRUE(server.waitUntil([](const auto& r) { return r[0].pingsReceived >= 5; }, eventTimeout));
    EXPECT_TRUE(console.stalled());
    EXPECT_TRUE(probe->getIsConnected());
    EXPECT_EQ(probe.disconnected(), 0);
    EXPECT_TRUE(errorsIn(console.blocks()).empty()) << errorsIn(console.blocks()).front();
}

// ---------------------------------------------------------------------------
// The threads' scheduling classes, read from inside each thread

// A thread as it sees itself: its name and, on Apple, its QoS class.
struct ThreadSeen {
    std::string name;
    int qosClass = -1;
};

ThreadSeen thisThread() {
    char name[64] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    ThreadSeen seen{name};
#ifdef __APPLE__
    qos_class_t qos = QOS_CLASS_UNSPECIFIED;
    int relative = 0;
    if (::pthread_get_qos_class_np(::pthread_self(), &qos, &relative) == 0) seen.qosClass = static_cast<int>(qos);
#endif
    return seen;
}

// The console's writer renders a line's tail on its own thread: there it notes itself.
std::mutex tailRenderersMutex;
std::vector<ThreadSeen> tailRenderers;

void noteTailRenderer(std::string& out, std::string_view tail) {
    out.append(tail);
    std::lock_guard lock(tailRenderersMutex);
    tailRenderers.push_back(thisThread());
}

// The worker runs onMessage; the writer, a line's tail (no capture lives here,
// so no observer renders it on the printing thread as well).
TEST(ThreadClasses, WorkerRunsAtInteractiveAndConsoleWriterAtUtility) {
    std::promise<ThreadSeen> workerSeen;
    std::atomic<bool> noted{false};
    WsTestServer server;
    WebsocketClient client("show", [] {}, [] {}, [&](std::string_view) {
        if (!noted.exchange(true)) workerSeen.set_value(thisThread());
    });
    client.set_url(server.url());
    client.toggleConnect("show");
    ASSERT_TRUE(server.waitForTexts(0, 2, eventTimeout));
    server.sendText(messageFrame("GO"));
    auto worker = workerSeen.get_future();
    ASSERT_EQ(worker.wait_for(eventTimeout), std::future_status::ready);
    const ThreadSeen relayWorker = worker.get();

    console::printLine("the writer's class: ", "noted", &noteTailRenderer);
    ASSERT_TRUE(console::drain(eventTimeout));
    std::vector<ThreadSeen> renderers;
    {
        std::lock_guard lock(tailRenderersMutex);
        renderers = tailRenderers;
    }
    client.toggleConnect("show");

    // The probes ran on the threads meant: proven on every platform.
    EXPECT_EQ(relayWorker.name, "relay worker");
    ASSERT_EQ(renderers.size(), 1u);
    EXPECT_EQ(renderers[0].name, "console writer");
#ifdef __APPLE__
    EXPECT_EQ(relayWorker.qosClass, static_cast<int>(QOS_CLASS_USER_INTERACTIVE));
    EXPECT_EQ(renderers[0].qosClass, static_cast<int>(QOS_CLASS_UTILITY));
#else
    GTEST_SKIP() << "QoS classes are Apple's; Linux has no such class for a thread, so only the threads' names are checked";
#endif
}

}  // namespace
