#pragma once

#include "test_broker.hpp"
#include "websocket_connection.hpp"

#include <chrono>
#include <ostream>

// Ways the real broker fails in the middle of a show, each with the keep-alive
// under which the relay must notice it and how soon.
struct BrokerFault {
    const char* name;
    void (*inflict)(TestBroker&);
    WebsocketConnection::KeepAlive keepAlive;
    std::chrono::milliseconds endsWithin;  // from the fault to the connection's end
};

// Rows show their name in test output (the shared PrintTo serves only the
// cases a test file declares itself).
inline void PrintTo(const BrokerFault& fault, std::ostream* os) { *os << fault.name; }

// Each bound leaves 1.5 s for a loaded machine or a sanitizer build.
inline const BrokerFault BROKER_FAULTS[] = {
    // The socket is reset: the read ends at once, long before a ping could tell.
    {"Killed", [](TestBroker& broker) { broker.kill(); },
     {.pingInterval = std::chrono::seconds(20), .pongTimeout = std::chrono::seconds(10)},
     std::chrono::milliseconds(1500)},
    // The socket stays open and silent: only the missing pong shows it, within
    // one ping interval and one pong time-out.
    {"Frozen", [](TestBroker& broker) { broker.stop(); },
     {.pingInterval = std::chrono::milliseconds(500), .pongTimeout = std::chrono::milliseconds(1000)},
     std::chrono::milliseconds(500 + 1000 + 1500)},
};
