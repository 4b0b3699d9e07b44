#pragma once

#include <chrono>
#include <string>

// An address that drops every packet, as a dead host or a broken IPv6 route
// does, made without a firewall: a TCP listener with no room in its accept
// queue, which one connection that is never accepted has taken. Linux drops
// every further SYN, so a connect to it neither succeeds nor fails: it hangs
// until the client gives up.
class DroppingListener {
public:
    // `address`: "127.0.0.1", "::1"; port 0: a free one. Throws std::runtime_error
    // when it cannot be set up.
    explicit DroppingListener(const std::string& address, unsigned short port = 0);
    ~DroppingListener();
    DroppingListener(const DroppingListener&) = delete;
    DroppingListener& operator=(const DroppingListener&) = delete;

    const std::string& address() const { return address_; }
    unsigned short port() const { return port_; }

    // Waits until some socket of this network is trying to connect to this
    // port (its SYN unanswered): the attempt is under way. Read from
    // /proc/net/tcp; where the system has no such table, true at once.
    bool waitForConnectAttempt(std::chrono::milliseconds timeout) const;

private:
    std::string address_;
    unsigned short port_ = 0;
    int listener_ = -1;
    int filler_ = -1;  // the connection that fills the queue
};
