#pragma once

#include "test_certificates.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A small WebSocket server (ws or wss) that a test drives to play the broker's
// part, and to misbehave on command. It runs its own loop on a thread of its
// own, listens on 127.0.0.1 (or ::1) on a free port and records what the
// client sends. Every operation is safe from any thread; the destructor stops
// the loop and joins its thread.
namespace ws_test {

// How the server answers a connection's opening handshake.
enum class Upgrade {
    accept,  // at once
    delay,   // after Behaviour::upgradeDelay
    never,   // reads the request and keeps the connection open without an answer
    refuse,  // answers 403 Forbidden and closes
    // Answers nothing at all, not even TLS's hello: reads what the client
    // sends (ConnectionRecord::unansweredBytes) and keeps the connection open.
    silent,
};

// How the server treats the connections it accepts; a row of a test table.
struct Behaviour {
    Upgrade upgrade = Upgrade::accept;
    std::chrono::milliseconds upgradeDelay{0};
    // Once this many text messages were read, the server reads nothing more on
    // that connection, so it answers no ping and no close frame.
    std::optional<std::size_t> stopReadingAfter;
    // Plays a STOMP broker for the benchmark: answers CONNECT with CONNECTED at
    // once, offering this heart-beat both ways, and keeps to it; once SUBSCRIBE
    // follows, writeMessages() writes MESSAGE frames to the subscriber.
    // 0 offers none and beats never.
    std::optional<std::chrono::milliseconds> stompHeartBeat;
    // With stompHeartBeat: once this many heart-beats went out, the server
    // sends nothing more of its own. With stopReadingAfter it answers no
    // ping either: a server frozen after agreeing to beat.
    std::optional<std::size_t> beatsBeforeSilence;
    // A text message sent as soon as the upgrade is answered, ahead of any
    // command: it reaches the client with the handshake's answer, however
    // slowly the test's own thread runs.
    std::optional<std::string> greeting;
};

struct Options {
    bool tls = false;  // wss
    test_tls::ServerCertificate certificate = test_tls::ServerCertificate::valid;
    Behaviour behaviour;
    unsigned short port = 0;  // 0: a free one
    std::string address = "127.0.0.1";  // or "::1"
};

// What the server saw of one accepted TCP connection.
struct ConnectionRecord {
    std::string target;                  // of the opening handshake request, once read
    bool upgraded = false;               // the handshake was answered with 101
    bool ended = false;                  // the server saw it end or ended it
    std::optional<int> clientCloseCode;  // the code of a close frame the client sent
    std::size_t pingsReceived = 0;       // pings read (each answered by a pong)
    // With a STOMP behaviour: the heart-beats sent, and when the last of them
    // (before the first, CONNECTED) was handed to the writer.
    std::size_t beatsSent = 0;
    std::chrono::steady_clock::time_point lastBeatAt{};
    std::size_t unansweredBytes = 0;     // read while keeping silent (Upgrade::never or silent)
    std::vector<std::string> texts;      // every text message, exact bytes, in order
    // When each of them was read, on the server's loop: no earlier than the
    // client sent it, however late the test looks.
    std::vector<std::chrono::steady_clock::time_point> textsReadAt;
    // With a STOMP behaviour, once CONNECTED went out: SUBSCRIBE's headers.
    bool subscribed = false;
    std::chrono::steady_clock::time_point subscribedAt{};  // when that SUBSCRIBE was read
    std::string destination;
    std::string subscriptionId;
};

// How writeMessages() spaces its frames.
struct Pace {
    double perSecond = 0;  // 0: each frame written as soon as the previous one is
    bool burst = false;    // every frame handed to the loop at once
};

class WsTestServer {
public:
    explicit WsTestServer(Options options = {});
    ~WsTestServer();
    WsTestServer(const WsTestServer&) = delete;
    WsTestServer& operator=(const WsTestServer&) = delete;

    unsigned short port() const;
    // "ws://127.0.0.1:<port><target>" (or [::1]), or wss://.
    std::string url(std::string_view target = "/ws") const;

    // For connections accepted from now on.
    void setBehaviour(Behaviour behaviour);

    // Commands to the most recently accepted connection, carried out in the
    // order given; those given before the upgrade wait for it. Ignored when
    // there is no connection or it has ended.
    void sendText(std::string message);
    void sendBinary(std::string message);
    void sendPing(std::string payload = {});
    void close(std::uint16_t code, std::string reason = {});  // a close handshake; code 0 sends none
    // Sends a close frame and closes the TCP connection at once, without
    // waiting for the client's answer, as a server already gone does: the
    // answer then meets a closed socket, which the kernel resets (RST).
    void closeAndLeave(std::uint16_t code, std::string reason = {});
    void drop();  // closes the TCP connection at once, without a close frame

    // A copy of every connection's record, in the order they were accepted.
    std::vector<ConnectionRecord> connections() const;

    using Condition = std::function<bool(const std::vector<ConnectionRecord>&)>;
    // Waits until `condition` holds for the records; false on time-out.
    bool waitUntil(const Condition& condition, std::chrono::milliseconds timeout) const;

    bool waitForConnections(std::size_t count, std::chrono::milliseconds timeout) const;
    bool waitForTexts(std::size_t connection, std::size_t count, std::chrono::milliseconds timeout) const;
    bool waitForEnd(std::size_t connection, std::chrono::milliseconds timeout) const;
    // Until the client's first bytes on a connection that gets no answer arrived.
    bool waitForUnansweredBytes(std::size_t connection, std::chrono::milliseconds timeout) const;

    // The index of the first connection from `from` on that subscribed and has
    // not ended; nothing on time-out.
    std::optional<std::size_t> waitForSubscriber(std::size_t from, std::chrono::milliseconds timeout) const;

    // The burst writer: one MESSAGE per body, with the headers a broker sends,
    // to the most recent subscriber, in order. Returns, per frame, the time
    // taken just before its write began, on the system clock (the one the
    // kernel stamps received datagrams with). Throws when the connection ends
    // before every frame was written.
    std::vector<std::chrono::system_clock::time_point> writeMessages(const std::vector<std::string>& bodies,
                                                                     Pace pace);

    // The same messages as a prepared burst, so that the server's own work
    // does not pace them: each is rendered ahead exactly as writeMessages()
    // would write it (one WebSocket message; over TLS one record, the next
    // of the session), held in memory, and all are then written in large
    // writes. Nothing else goes out in between: a pong that falls due
    // follows the burst. Returns the time just before the first byte was
    // written, on the system clock. Throws as writeMessages() does.
    std::chrono::system_clock::time_point writePreparedMessages(const std::vector<std::string>& bodies);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::uint64_t messageId_ = 0;
};

}  // namespace ws_test
