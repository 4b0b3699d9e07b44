#pragma once

#include <chrono>
#include <optional>
#include <string>

// Qlab's side of the trigger road: a UDP socket bound to 127.0.0.1:53535 for
// the listener's lifetime.
class QlabListener {
public:
    // Throws std::system_error when the port is taken: a second listener would
    // share the triggers, and a test would lose some without saying so.
    QlabListener();
    ~QlabListener();
    QlabListener(const QlabListener&) = delete;
    QlabListener& operator=(const QlabListener&) = delete;

    // The next datagram, byte-exact, or nothing when none comes in time.
    std::optional<std::string> receive(std::chrono::milliseconds timeout);

private:
    int fd_ = -1;
};
