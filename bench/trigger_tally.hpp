#pragma once

#include "qlab_listener.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

// Stands in for Qlab on 127.0.0.1:53535, on a thread of its own, and tallies
// the numbered triggers of a run. Each datagram is taken with the kernel's
// receive time stamp, so the figure is the moment the datagram reached the
// port, whatever the listener was doing then.
class TriggerTally {
public:
    struct Run {
        std::vector<std::int64_t> recvNs;  // per trigger, 0 when it never came
        std::uint32_t received = 0;
        std::uint32_t outOfOrder = 0;      // arrived after a later one
        std::uint32_t duplicates = 0;
        std::uint32_t foreign = 0;         // not a trigger of this run
        std::int64_t lastNs = 0;

        std::uint32_t lost() const { return static_cast<std::uint32_t>(recvNs.size()) - received; }
    };

    // Throws when the port is taken.
    TriggerTally();
    ~TriggerTally();
    TriggerTally(const TriggerTally&) = delete;
    TriggerTally& operator=(const TriggerTally&) = delete;

    // Starts recording the triggers numbered first .. first+count-1.
    void expect(std::uint32_t first, std::uint32_t count);

    // Waits until every expected trigger came, or until nothing came for
    // `quiet`; then hands the run over.
    Run finish(std::chrono::milliseconds quiet);

private:
    void receiveLoop();
    void record(std::uint32_t seq, std::int64_t ns);

    QlabListener listener_{{.kernelTimestamps = true}};
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::condition_variable progress_;
    std::uint32_t first_ = 0;
    std::int64_t lastSeq_ = -1;
    Run run_;
    std::thread thread_;  // last: starts once everything it reads is made
};
