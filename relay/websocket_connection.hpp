#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "tls_trust.hpp"

// A ping every pingInterval; a pong missing for pongTimeout ends the connection.
// Also the client's limit for the server's first answer (STOMP's CONNECTED)
// after the open, and the limits of the opening steps (connect and TLS
// handshake together, then the WebSocket handshake), injected with the others
// for tests.
struct WebsocketKeepAlive {
    std::chrono::milliseconds pingInterval{20000};
    std::chrono::milliseconds pongTimeout{10000};
    std::chrono::milliseconds connectedTimeout{10000};
    std::chrono::milliseconds openTimeout{30000};
};

// One WebSocket connection (ws or wss) whose loop runs on the thread that calls
// run(). Beast and OpenSSL stay inside the source file: this header is all the
// client sees of them.
class WebsocketConnection {
public:
    struct Callbacks {
        std::function<void(WebsocketConnection&)> on_open;
        std::function<void(WebsocketConnection&, std::string_view message)> on_message;
        std::function<void(WebsocketConnection&, std::string_view error)> on_error;
        // Called once, as the loop ends. code is 0 when no close frame was received,
        // and 1005 (RFC 6455: no status received) for one that carried no code.
        std::function<void(WebsocketConnection&, int code, std::string_view reason)> on_close;
    };

    using KeepAlive = WebsocketKeepAlive;

    // Opens nothing and loads nothing; run() does. A wss connection verifies
    // the server against `trust`, or OpenSSL's default verify paths when null.
    static std::shared_ptr<WebsocketConnection> create(std::string url, Callbacks callbacks,
                                                       KeepAlive keepAlive = {},
                                                       std::shared_ptr<const TlsTrust> trust = nullptr);
    virtual ~WebsocketConnection() = default;

    // Resolves, connects, shakes hands (TLS for wss, verified against the
    // trusted roots with host name check and SNI) and reads until the connection
    // ends. Returns once every callback has run. Call it once.
    virtual void run() = 0;

    // Sends one text message, in order with the others. Safe from any thread.
    virtual void send(std::string text) = 0;

    // Sends `text` every `interval` while the connection is open (0 stops it).
    // Safe from any thread.
    virtual void sendEvery(std::chrono::milliseconds interval, std::string text) = 0;

    // Unless cancelDeadline() comes first, `limit` from now an open connection
    // fails with `error` (on_error) and is closed with a close handshake. One
    // deadline at a time: a new one replaces the last. Safe from any thread.
    virtual void setDeadline(std::chrono::milliseconds limit, std::string error) = 0;
    virtual void cancelDeadline() = 0;

    // From now on, once `limit` passes with nothing at all from the server (a
    // message or a piece of one, a ping, a pong), an open connection fails
    // with `error` (on_error) and ends without a close handshake, which a
    // silent server would not answer. 0 turns it off. Safe from any thread.
    virtual void setSilenceLimit(std::chrono::milliseconds limit, std::string error) = 0;

    // The timings it was made with.
    virtual const KeepAlive& keepAlive() const = 0;

    // Ends the connection: a close handshake when open (bounded in time), an
    // abandoned attempt otherwise. Safe from any thread, at any moment, also
    // before run() or after the end, where it does nothing.
    virtual void close() = 0;

    // The handshake and every frame are traced on the console once this is on.
    static void enableTrace();

    // How long a close handshake may take before the socket is simply closed.
    static constexpr std::chrono::seconds CLOSE_TIMEOUT{3};
};
