#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Outside the class so that QlabListener's constructor can default it.
struct QlabListenerOptions {
    // Each datagram carries the kernel's receive time (CLOCK_REALTIME, ns), so a
    // measurement never counts the listener's own wake-up.
    bool kernelTimestamps = false;
};

// Qlab's side of the trigger road: a UDP socket bound to 127.0.0.1:53535 for
// the listener's lifetime, with room in its buffer for a whole burst: a
// datagram lost to a full buffer would be the listener's fault, not the relay's.
class QlabListener {
public:
    using Options = QlabListenerOptions;

    struct Datagram {
        std::string bytes;
        std::int64_t kernelNs = 0;  // 0 unless time stamps were asked for
    };

    // Throws std::system_error when the port is taken: a second listener would
    // share the triggers, and a test would lose some without saying so.
    explicit QlabListener(Options options = {});
    ~QlabListener();
    QlabListener(const QlabListener&) = delete;
    QlabListener& operator=(const QlabListener&) = delete;

    // The next datagram, byte-exact, or nothing when none comes in time.
    std::optional<std::string> receive(std::chrono::milliseconds timeout);

    // Waits up to `timeout` for a datagram, then takes every one already queued
    // (up to a batch, in one system call) into batch[0 .. n). Returns n; 0 on
    // time-out. The batch's strings are reused from call to call.
    std::size_t receiveBatch(std::vector<Datagram>& batch, std::chrono::milliseconds timeout);

private:
    bool waitReadable(std::chrono::milliseconds timeout);

    int fd_ = -1;
    Options options_;
    std::vector<char> buffers_;  // where a batch lands, made on first use
};
