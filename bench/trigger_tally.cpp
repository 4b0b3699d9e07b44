/*
 * Listens for numbered triggers on a thread of its own and scores them against one expected range
 * at a time. The caller opens a run with expect, lets the triggers come in, and collects the
 * figures with finish, while the thread parses each batch and files it by sequence number. The run
 * and its range are shared under one mutex, and the condition variable wakes finish as soon as the
 * last slot is filled.
 */
#include "trigger_tally.hpp"

#include "trigger_text.hpp"

#include <string_view>

using namespace std::chrono_literals;

namespace {

// How often the receiving thread looks whether it should stop.
constexpr auto STOP_CHECK = 100ms;

}  // namespace

TriggerTally::TriggerTally() : thread_([this] { receiveLoop(); }) {}

TriggerTally::~TriggerTally() {
    stopping_ = true;
    thread_.join();
}

void TriggerTally::expect(std::uint32_t first, std::uint32_t count) {
    std::lock_guard lock(mutex_);
    run_ = Run{};
    run_.recvNs.assign(count, 0);
    first_ = first;
    lastSeq_ = -1;
}

TriggerTally::Run TriggerTally::finish(std::chrono::milliseconds quiet) {
    std::unique_lock lock(mutex_);
    auto complete = [this] { return run_.received == run_.recvNs.size(); };
    std::uint32_t seen = run_.received + run_.foreign;
    while (!progress_.wait_for(lock, quiet, complete)) {
        std::uint32_t now = run_.received + run_.foreign;
        if (now == seen) break;  // nothing new for a whole quiet spell
        seen = now;
    }
    Run done = std::move(run_);
    run_ = Run{};
    return done;
}

void TriggerTally::record(std::uint32_t seq, std::int64_t ns) {
    // With first 100 and count 10, 109 goes to slot 9 and 110 is foreign. Once finish has emptied
    // the slots, every number is foreign until the next expect.
    if (seq < first_ || seq - first_ >= run_.recvNs.size()) {
        ++run_.foreign;
        return;
    }
    std::int64_t& slot = run_.recvNs[seq - first_];
    if (slot != 0) {
        ++run_.duplicates;
        return;
    }
    slot = ns;
    ++run_.received;
    if (static_cast<std::int64_t>(seq) < lastSeq_) ++run_.outOfOrder;
    lastSeq_ = seq;
    if (ns > run_.lastNs) run_.lastNs = ns;
}

void TriggerTally::receiveLoop() {
    std::vector<QlabListener::Datagram> batch;
    while (!stopping_) {
        const std::size_t n = listener_.receiveBatch(batch, STOP_CHECK);
        if (n == 0) continue;
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < n; ++i) {
            auto seq = parseTriggerText(batch[i].bytes);
            // A zero stamp marks a slot as still empty, so a datagram without a time stamp cannot
            // be recorded.
            if (!seq || batch[i].kernelNs == 0) {
                ++run_.foreign;
                continue;
            }
            record(*seq, batch[i].kernelNs);
        }
        if (!run_.recvNs.empty() && run_.received == run_.recvNs.size()) progress_.notify_all();
    }
}
