#pragma once

#include "test_broker.hpp"
#include "websocket_connection.hpp"

#include <chrono>
#include <ostream>

// Ways the real broker fails in the middle of a show, each with the keep-alive
// under which the relay must notice it, how soon, and by what.
struct BrokerFault {
    const char* name;
    void (*inflict)(TestBroker&);
    WebsocketConnection::KeepAlive keepAlive;
    std::chrono::milliseconds endsWithin;  // from the fault to the connection's end
    const char* errorStart;  // how the relay's error begins: the check that noticed the fault
};

// Rows show their name in test output (the shared PrintTo serves only the
// cases a test file declares itself).
inline void PrintTo(const BrokerFault& fault, std::ostream* os) { *os << fault.name; }

// What a loaded machine or a sanitizer build may add to each bound; the error
// tells the check that noticed the fault, whatever the machine's speed.
inline constexpr std::chrono::milliseconds BROKER_FAULT_MARGIN{3000};

inline const BrokerFault BROKER_FAULTS[] = {
    // The socket is reset: the read ends at once, long before a ping could tell.
    {"Killed", [](TestBroker& broker) { broker.kill(); },
     {.pingInterval = std::chrono::seconds(20), .pongTimeout = std::chrono::seconds(10)}, BROKER_FAULT_MARGIN,
     "read: "},
    // The socket stays open and silent: only the missing pong shows it, within
    // one ping interval and one pong time-out.
    {"Frozen", [](TestBroker& broker) { broker.stop(); },
     {.pingInterval = std::chrono::milliseconds(500), .pongTimeout = std::chrono::milliseconds(1000)},
     std::chrono::milliseconds(500 + 1000) + BROKER_FAULT_MARGIN, "no pong within 1000 ms"},
};
