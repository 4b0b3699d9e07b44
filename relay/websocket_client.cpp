#include "websocket_client.hpp"

#include "console.hpp"
#include "guarded.hpp"
#include "osc_client.hpp"
#include "stomp_frames.hpp"
#include "thread_name.hpp"

#include <algorithm>
#include <optional>
#include <system_error>

namespace {

constexpr const char* TOPIC_PREFIX = "/topic/qlab/";
constexpr const char* SUBSCRIPTION_ID = "random_user_123";

void printError(std::string_view error) {
    std::string block = "error\n";
    block.append(error);
    console::printLine(block);
}

}  // namespace

WebsocketClient::WebsocketClient(std::string showId, Handler onConnected, Handler onDisconnected,
                                 MessageHandler onMessage)
    : currentShowId(std::move(showId)),
      heartbeatOfferMs_(HEARTBEAT_OFFER_MS),
      onConnected(std::move(onConnected)),
      onDisconnected(std::move(onDisconnected)),
      onMessage(std::move(onMessage)) {}

void WebsocketClient::setAfterTrigger(MessageHandler afterTrigger) { afterTrigger_ = std::move(afterTrigger); }

WebsocketClient::~WebsocketClient() {
    std::shared_ptr<WebsocketConnection> connection;
    {
        std::lock_guard lock(mutex_);
        connection = std::move(ws);
        if (connection) retiredConnections_.push_back(connection.get());
        isConnected = false;
    }
    if (connection) connection->close();
    // Retired connections were told to close when they were retired.
    if (worker_.thread.joinable()) worker_.thread.join();
    for (auto& retired : retired_) retired.thread.join();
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

void WebsocketClient::setHeartbeatOffer(std::chrono::milliseconds offer) {
    std::lock_guard lock(mutex_);
    heartbeatOfferMs_ = static_cast<unsigned long>(offer.count());
}

void WebsocketClient::setTrustedRoots(std::vector<std::string> derCertificates) {
    auto trust = std::make_shared<const TlsTrust>(std::move(derCertificates));
    std::lock_guard lock(mutex_);
    trust_ = std::move(trust);
}

void WebsocketClient::setTrustedRootsWhenRead(std::shared_future<std::vector<std::string>> derCertificates) {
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
        if (connection) retiredConnections_.push_back(connection.get());
        isConnected = false;
        lock.unlock();
        if (connection) {
            console::printLine("Closing websocket...");
            connection->close();
        }
        // A trigger the retired worker is handing to the window right now goes
        // first: nothing reaches the window after its Disconnected.
        { std::lock_guard relaying(relayMutex_); }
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

    // The previous worker may still be closing its connection: it is retired
    // rather than waited for, and no longer counts as the current one.
    retireWorker();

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
    auto ended = std::make_shared<std::atomic<bool>>(false);
    worker_.ended = ended;
    worker_.thread = std::thread([this, connection, connectionUrl, ended] {
        nameThisThread("relay worker");
        // Left at the default class, a worker still relays, maybe later: said, never fatal.
        if (const int error = classifyThisThread(ThreadClass::cues); error != 0)
            console::printLine("relay worker: cannot run at the interactive scheduling class (" +
                               std::system_category().message(error) + "); triggers may start later");
        connect(connection, connectionUrl);
        ended->store(true, std::memory_order_release);
    });
}

void WebsocketClient::retireWorker() {
    // Those that have ended are joined now, which does not wait.
    std::erase_if(retired_, [](Worker& retired) {
        if (!retired.ended->load(std::memory_order_acquire)) return false;
        retired.thread.join();
        return true;
    });
    if (worker_.thread.joinable()) retired_.push_back(std::move(worker_));
    worker_ = {};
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
        // While this worker holds it, no other connection can have its address.
        std::erase(retiredConnections_, connection.get());
    }
    if (endedByItself) guarded([&] { onDisconnected(); });
}

bool WebsocketClient::isRetired(const WebsocketConnection& connection) const {
    std::lock_guard lock(mutex_);
    return std::find(retiredConnections_.begin(), retiredConnections_.end(), &connection) !=
           retiredConnections_.end();
}

void WebsocketClient::on_open(WebsocketConnection& connection) {
    console::printLine("on_open connection");
    std::string destination = TOPIC_PREFIX;
    unsigned long heartbeatOfferMs = 0;
    {
        std::lock_guard lock(mutex_);
        destination += currentShowId;
        heartbeatOfferMs = heartbeatOfferMs_;
    }
    connection.send(buildConnectFrame(heartbeatOfferMs));
    connection.send(buildSubscribeFrame(destination, SUBSCRIPTION_ID, "auto"));
    // A server that upgrades but never speaks STOMP would otherwise leave the
    // window saying Connected while nothing passes. Its first CONNECTED,
    // MESSAGE or RECEIPT ends the wait.
    const auto limit = connection.keepAlive().connectedTimeout;
    connection.setDeadline(limit, "no CONNECTED within " + std::to_string(limit.count()) +
                                      " ms: the server is not answering");
}

void WebsocketClient::on_message(WebsocketConnection& connection, std::string_view message) {
    // Every trigger comes this way: read in place, the body handed on as a
    // view into the message. A message may hold several frames.
    std::string_view rest = message;
    do {
        const FrameView frame = readFrame(rest);
        handleFrame(connection, frame);
    } while (!rest.empty());
}

void WebsocketClient::handleFrame(WebsocketConnection& connection, const FrameView& frame) {
    if (frame.command == "ERROR") {
        // An error text is no trigger. The server may keep the connection open
        // after refusing the subscription, so the relay ends it itself, also
        // when the rest of the frame cannot be read.
        std::optional<std::string> message;
        if (frame.ok() && frame.body.empty()) message = headerValue(frame, "message");
        printError(frame.ok() && !frame.body.empty() ? frame.body
                   : message                         ? std::string_view(*message)
                   : frame.ok()                      ? std::string_view("the server sent an ERROR frame")
                                                     : frame.error);
        connection.close();
        return;
    }
    if (!frame.ok()) {
        printError(frame.error);
        return;
    }
    if (frame.command == "MESSAGE") {
        if (!frame.body.empty()) relayTrigger(connection, frame.body);
        // A server that sends MESSAGE frames speaks STOMP, CONNECTED or not.
        // After the trigger has gone; from the second on, no timer is armed
        // and the cancel costs next to nothing.
        connection.cancelDeadline();
        return;
    }
    if (frame.command == "RECEIPT") {
        connection.cancelDeadline();
        return;
    }
    if (frame.command == "CONNECTED") {
        connection.cancelDeadline();
        unsigned long offerMs = 0;
        {
            std::lock_guard lock(mutex_);
            offerMs = heartbeatOfferMs_;
        }
        const auto wish = headerValue(frame, "heart-beat");
        const auto interval = negotiatedHeartbeatMs(offerMs, wish ? *wish : std::string_view());
        // STOMP asks for data at least once per interval; beating a tenth early
        // keeps timer and network delays from reaching the server's limit.
        if (interval > 0) connection.sendEvery(std::chrono::milliseconds(interval - interval / 10), "\n");
        // The server's own beats tell a dead server sooner than the ping: STOMP
        // lets a client give up once nothing came within the interval and a
        // margin, here as much again.
        const auto fromServer = serverHeartbeatMs(offerMs, wish ? *wish : std::string_view());
        if (fromServer > 0) {
            const std::chrono::milliseconds limit(2 * fromServer);
            connection.setSilenceLimit(limit, "nothing from the server for " + std::to_string(limit.count()) +
                                                  " ms, twice its heart-beat interval: the server is not answering");
        }
    }
}

void WebsocketClient::relayTrigger(WebsocketConnection& connection, std::string_view trigger) {
    // After Disconnect the operator wants no more cues: a retired connection
    // that is still closing relays nothing, neither to the window nor to Qlab.
    {
        std::lock_guard relaying(relayMutex_);
        if (isRetired(connection)) return;
        guarded([&] { onMessage(trigger); });
    }
    guarded([&] { sendQlabTrigger(trigger); });
    if (afterTrigger_) guarded([&] { afterTrigger_(trigger); });
}

void WebsocketClient::on_error(WebsocketConnection&, std::string_view error) { printError(error); }

void WebsocketClient::on_close(WebsocketConnection&, int, std::string_view) {
    console::printLine("### closed websocket ###");
}
