#include "websocket_client.hpp"

#include "console.hpp"
#include "osc_client.hpp"
#include "stomp_frames.hpp"

#include <exception>

namespace {

constexpr const char* TOPIC_PREFIX = "/topic/qlab/";
constexpr const char* SUBSCRIPTION_ID = "random_user_123";
constexpr unsigned long HEARTBEAT_OFFER_MS = 10000;  // as offered in the CONNECT frame

void printError(std::string_view error) {
    std::string block = "error\n";
    block.append(error);
    console::printLine(block);
}

// A handler's failure is printed; it never stops the relay.
template <class F>
void guarded(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        printError(e.what());
    } catch (...) {
        printError("unknown failure");
    }
}

}  // namespace

WebsocketClient::WebsocketClient(std::string showId, Handler onConnected, Handler onDisconnected,
                                 MessageHandler onMessage)
    : currentShowId(std::move(showId)),
      onConnected(std::move(onConnected)),
      onDisconnected(std::move(onDisconnected)),
      onMessage(std::move(onMessage)) {}

WebsocketClient::~WebsocketClient() {
    std::shared_ptr<WebsocketConnection> connection;
    {
        std::lock_guard lock(mutex_);
        connection = std::move(ws);
        isConnected = false;
    }
    if (connection) connection->close();
    if (worker_.joinable()) worker_.join();
}

void WebsocketClient::set_url(std::string newUrl) {
    std::lock_guard lock(mutex_);
    url = std::move(newUrl);
}

bool WebsocketClient::getIsConnected() const {
    std::lock_guard lock(mutex_);
    return isConnected;
}

void WebsocketClient::setKeepAlive(WebsocketConnection::KeepAlive keepAlive) {
    std::lock_guard lock(mutex_);
    keepAlive_ = keepAlive;
}

void WebsocketClient::setTrustedRoots(std::vector<std::string> derCertificates) {
    auto trust = std::make_shared<const TlsTrust>(std::move(derCertificates));
    std::lock_guard lock(mutex_);
    trust_ = std::move(trust);
}

void WebsocketClient::toggleConnect(const std::string& showId) {
    console::printLine("Toggling websocket connection");
    std::unique_lock lock(mutex_);
    currentShowId = showId;

    if (isConnected) {
        std::shared_ptr<WebsocketConnection> connection = std::move(ws);
        isConnected = false;
        lock.unlock();
        if (connection) {
            console::printLine("Closing websocket...");
            connection->close();
        }
        guarded([&] { onDisconnected(); });
        return;
    }

    // STOMP cannot carry a NUL in a header: such an ID could never subscribe.
    if (showId.find('\0') != std::string::npos) {
        lock.unlock();
        console::printLine("Show ID contains a NUL character; not connecting");
        return;
    }
    const std::string connectionUrl = url;
    const auto keepAlive = keepAlive_;
    const auto trust = trust_;
    lock.unlock();

    // The previous worker was told to close (or has ended by itself); its
    // close handshake is bounded, so this wait is short.
    if (worker_.joinable()) worker_.join();

    // The connection exists from this press on, so that a second press while
    // the worker is still setting up closes it instead of starting another.
    WebsocketConnection::Callbacks callbacks{
        [this](WebsocketConnection& c) { on_open(c); },
        [this](WebsocketConnection& c, std::string_view message) { on_message(c, message); },
        [this](WebsocketConnection& c, std::string_view error) { on_error(c, error); },
        [this](WebsocketConnection& c, int code, std::string_view reason) { on_close(c, code, reason); },
    };
    auto connection = WebsocketConnection::create(connectionUrl, std::move(callbacks), keepAlive, trust);
    lock.lock();
    ws = connection;
    isConnected = true;
    lock.unlock();

    console::printLine("Starting new websocket Thread");
    guarded([&] { onConnected(); });
    worker_ = std::thread([this, connection, connectionUrl] { connect(connection, connectionUrl); });
}

void WebsocketClient::connect(std::shared_ptr<WebsocketConnection> connection, std::string connectionUrl) {
    console::printLine(connectionUrl);
    WebsocketConnection::enableTrace();
    connection->run();

    // The connection ended by itself unless a disconnect toggle already took it
    // away; a newer connection is never touched.
    bool endedByItself = false;
    {
        std::lock_guard lock(mutex_);
        if (ws == connection) {
            ws.reset();
            isConnected = false;
            endedByItself = true;
        }
    }
    if (endedByItself) guarded([&] { onDisconnected(); });
}

void WebsocketClient::on_open(WebsocketConnection& connection) {
    console::printLine("on_open connection");
    std::string destination = TOPIC_PREFIX;
    {
        std::lock_guard lock(mutex_);
        destination += currentShowId;
    }
    connection.send(buildConnectFrame());
    connection.send(buildSubscribeFrame(destination, SUBSCRIPTION_ID, "auto"));
    // A server that upgrades but never speaks STOMP would otherwise leave the
    // window saying Connected while nothing passes.
    const auto limit = connection.keepAlive().connectedTimeout;
    connection.setDeadline(limit, "no CONNECTED within " + std::to_string(limit.count()) +
                                      " ms: the server is not answering");
}

void WebsocketClient::on_message(WebsocketConnection& connection, std::string_view message) {
    // Every trigger comes this way: it is read in place, and its body copied
    // once, into a buffer that stays, for the handlers.
    const FrameView view = splitFrame(message);
    if (!view.ok()) {
        printError(view.error);
        return;
    }
    if (view.command == "MESSAGE") {
        if (!view.body.empty()) {
            thread_local std::string trigger;
            trigger.assign(view.body);
            relayTrigger(trigger);
        }
        return;
    }
    if (view.command != "CONNECTED" && view.command != "ERROR") return;

    const Frame frame = parseFrame(message).frame;  // splitFrame has read it: it parses
    if (frame.command == "CONNECTED") {
        connection.cancelDeadline();
        const std::string* offer = frame.header("heart-beat");
        auto interval = negotiatedHeartbeatMs(HEARTBEAT_OFFER_MS, offer ? *offer : "");
        // STOMP asks for data at least once per interval; beating a tenth early
        // keeps timer and network delays from reaching the server's limit.
        if (interval > 0) connection.sendEvery(std::chrono::milliseconds(interval - interval / 10), "\n");
    } else if (frame.command == "ERROR") {
        // An error text is no trigger. The server may keep the connection open
        // after refusing the subscription, so the relay ends it itself.
        const std::string* message = frame.header("message");
        printError(!frame.body.empty() ? frame.body
                   : message          ? *message
                                      : std::string("the server sent an ERROR frame"));
        connection.close();
    }
}

void WebsocketClient::relayTrigger(const std::string& trigger) {
    guarded([&] { onMessage(trigger); });
    guarded([&] { sendQlabTrigger(trigger); });
}

void WebsocketClient::on_error(WebsocketConnection&, std::string_view error) { printError(error); }

void WebsocketClient::on_close(WebsocketConnection&, int, std::string_view) {
    console::printLine("### closed websocket ###");
}
