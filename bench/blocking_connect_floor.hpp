#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace boost::asio::ssl {
class context;
}

// The floor of a connect: a blocking Beast client on the caller's thread that
// takes the steps the relay must take to subscribe, and nothing else: name
// lookup, TCP connect, for wss a TLS handshake verified as the relay verifies
// (verify_peer, the host name, SNI, against the same roots), the WebSocket
// upgrade, CONNECT and SUBSCRIBE, then the read of CONNECTED.
class BlockingConnectFloor {
public:
    using Clock = std::chrono::steady_clock;

    // When each step was done. tlsDone equals connected over ws.
    struct Steps {
        Clock::time_point start, resolved, connected, tlsDone, upgraded, subscribeSent, connectedRead;
    };

    // `roots` (PEM or DER) for wss; empty for ws. The TLS context is built at
    // the first connect and kept for the later ones, as the relay keeps its.
    BlockingConnectFloor(bool tls, std::vector<std::string> roots);
    ~BlockingConnectFloor();
    BlockingConnectFloor(const BlockingConnectFloor&) = delete;
    BlockingConnectFloor& operator=(const BlockingConnectFloor&) = delete;

    // Connects, subscribes to /topic/qlab/<showId>, reads CONNECTED and closes.
    // Throws on any failure.
    Steps connect(const std::string& host, unsigned short port, const std::string& target,
                  const std::string& showId);

private:
    bool tls_;
    std::vector<std::string> roots_;
    std::unique_ptr<boost::asio::ssl::context> context_;
};
