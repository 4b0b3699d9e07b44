#pragma once

#include "stomp_frames.hpp"
#include "websocket_connection.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// The relay's connection to the server, driven by one toggle. Each connection
// runs on a worker thread of its own; every MESSAGE body that arrives goes to
// the message handler and then to Qlab.
//
// Threads: construction, set_url, getIsConnected and toggleConnect belong to
// the caller's (GUI) thread. onMessage always runs on the worker. onConnected
// runs inside a connecting toggle; onDisconnected inside a disconnecting toggle,
// or on the worker when a connection ends by itself (refused, lost, closed by
// the server, ERROR frame), so the handlers must hand work to their own thread.
//
// No press waits for a worker. A disconnected connection's worker is retired:
// it may still be closing (a server that ignores the close holds it for up to
// WebsocketConnection::CLOSE_TIMEOUT), but it calls no handler any more and
// relays nothing; it is joined once it has ended, by a later press or by the
// destructor. Only the current connection's worker calls the handlers.
class WebsocketClient {
public:
    using Handler = std::function<void()>;
    // The trigger lives for the call only.
    using MessageHandler = std::function<void(std::string_view trigger)>;

    WebsocketClient(std::string showId, Handler onConnected, Handler onDisconnected,
                    MessageHandler onMessage);
    // Closes a connection still open and waits for every worker to end (each
    // bounded by the close time-out).
    ~WebsocketClient();
    WebsocketClient(const WebsocketClient&) = delete;
    WebsocketClient& operator=(const WebsocketClient&) = delete;

    // Takes effect at the next connection; an open one keeps its URL.
    void set_url(std::string url);
    bool getIsConnected() const;
    // Connects when disconnected, disconnects otherwise. Never waits for the network.
    void toggleConnect(const std::string& showId);

    // Ping interval and pong time-out of the next connection (20 s and 10 s by default).
    void setKeepAlive(WebsocketConnection::KeepAlive keepAlive);
    // The STOMP heart-beat offered in the CONNECT frame of the next connection
    // (HEARTBEAT_OFFER_MS, the fixed frame, by default).
    void setHeartbeatOffer(std::chrono::milliseconds offer);

    // The roots that wss servers are verified against from the next connection
    // on, each DER or PEM; the TLS context is built from them once, on a worker.
    // Never called: OpenSSL's default verify paths. Called with no usable root:
    // a wss attempt fails, saying that no trusted root certificates were found.
    void setTrustedRoots(std::vector<std::string> derCertificates);
    // The same for roots still being read: the next worker waits for them, the
    // caller does not.
    void setTrustedRootsWhenRead(std::shared_future<std::vector<std::string>> derCertificates);

    // Called on the worker with each trigger that reached the message handler,
    // once its datagram has gone to Qlab (or failed to). Work that wakes
    // another thread, or that the cue does not need, belongs here rather than
    // in the message handler: a thread woken before the send may run first,
    // on the worker's own processor, or the wake-up of an idle one holds the
    // worker while the cue waits. Set it before the first toggleConnect.
    void setAfterTrigger(MessageHandler afterTrigger);

    // Transport callbacks, called by the connection on the worker thread.
    void on_open(WebsocketConnection& connection);
    void on_message(WebsocketConnection& connection, std::string_view message);
    void on_error(WebsocketConnection& connection, std::string_view error);
    void on_close(WebsocketConnection& connection, int code, std::string_view reason);

private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> ended;  // set as the thread's last step
    };

    void connect(std::shared_ptr<WebsocketConnection> connection, std::string connectionUrl);
    bool isRetired(const WebsocketConnection& connection) const;
    void handleFrame(WebsocketConnection& connection, const FrameView& frame);
    void relayTrigger(WebsocketConnection& connection, std::string_view trigger);
    void retireWorker();

    // One lock for the fields that the GUI thread and the worker share.
    mutable std::mutex mutex_;
    bool isConnected = false;
    std::shared_ptr<WebsocketConnection> ws;
    // Let go by a press or the destructor, their workers still running.
    std::vector<const WebsocketConnection*> retiredConnections_;
    std::string currentShowId;
    std::string url;
    WebsocketConnection::KeepAlive keepAlive_;
    unsigned long heartbeatOfferMs_;
    std::shared_ptr<const TlsTrust> trust_ = std::make_shared<const TlsTrust>();

    // Held while a trigger is handed to the window, so that a disconnecting
    // press can wait for that one call before it reports.
    std::mutex relayMutex_;

    Handler onConnected;
    Handler onDisconnected;
    MessageHandler onMessage;
    MessageHandler afterTrigger_;

    // Touched by the caller's thread only.
    Worker worker_;
    std::vector<Worker> retired_;
};
