#pragma once

#include <chrono>
#include <string>

// A name server that takes queries and never answers, so that a name lookup
// hangs the way it does when the real one is unreachable behind a firewall.
// It needs a test environment whose resolver asks 127.0.0.1 (the private
// network of the test scripts sets one up and says so in
// RELAY_TEST_NAME_SERVER); elsewhere it is not available and says why.
class SilentNameServer {
public:
    SilentNameServer();
    ~SilentNameServer();
    SilentNameServer(const SilentNameServer&) = delete;
    SilentNameServer& operator=(const SilentNameServer&) = delete;

    bool available() const { return fd_ >= 0; }
    const std::string& whyNotAvailable() const { return why_; }

    // True once a query has come in: the lookup is under way.
    bool waitForQuery(std::chrono::milliseconds timeout);

    // A name that only a name server could resolve.
    static constexpr const char* hangingHost = "relay-test.invalid";

private:
    int fd_ = -1;
    std::string why_;
};
