#pragma once

#include "child_process.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Outside the class so that TestBroker's constructor can default it.
struct TestBrokerOptions {
    // The heart-beat interval the broker asks of its clients; 0 asks for none.
    int heartbeatMs = 10000;
    // The interval at which the broker offers to beat itself; heartbeatMs when unset.
    std::optional<int> serverHeartbeatMs;
};

// The real STOMP broker of tests/broker (stomp-broker-js under node), on a free
// port of 127.0.0.1, for as long as this object lives.
class TestBroker {
public:
    using Options = TestBrokerOptions;

    // Returns once the broker listens; throws std::runtime_error when it cannot start.
    explicit TestBroker(Options options = {});
    ~TestBroker();
    TestBroker(const TestBroker&) = delete;
    TestBroker& operator=(const TestBroker&) = delete;

    // ws://127.0.0.1:<port>/websocket/qlab/websocket
    std::string url() const;
    unsigned short port() const;

    // True once a client has subscribed to `destination`. Each call takes one
    // subscription, made before the call or during it, that no earlier call
    // took; so after a reconnect the next call waits for the new subscription.
    bool waitForSubscription(const std::string& destination, std::chrono::milliseconds timeout);

    // Sends the bodies to "/topic/qlab/" + showId over a connection of its own,
    // in order and byte-exact, and returns once the broker has passed them all
    // to the subscribers. Throws std::runtime_error when that fails. A body may
    // hold line ends and any UTF-8 text, but no NUL and no empty line, which
    // stomp-broker-js itself would alter.
    void publish(const std::string& showId, const std::vector<std::string>& bodies);

    // Fault injection: SIGKILL ends the broker at once; SIGSTOP freezes it with
    // its sockets open; SIGCONT lets a frozen broker go on.
    void kill();
    void stop();
    void resume();

private:
    void readOutput(int fd);
    void shutdown();

    std::unique_ptr<ChildProcess> broker_;
    unsigned short port_ = 0;
    int stdinPipe_ = -1;  // the broker exits when this closes, should the test die

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> output_;  // the broker's stdout lines
    std::map<std::string, std::size_t> subscriptionsTaken_;  // by destination
    bool outputEnded_ = false;
    std::thread reader_;
};
