#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// What the relay's three handlers were called with, as seen from the test
// thread: calls counted, triggers kept in order, the thread and the time of the
// last disconnect noted. The on... functions are the handlers' bodies; everything
// is safe from any thread.
class HandlerCalls {
public:
    void onConnected() {
        note([this] { ++connected_; });
    }
    void onDisconnected() {
        note([this] {
            ++disconnected_;
            disconnectThread_ = std::this_thread::get_id();
            disconnectedAt_ = std::chrono::steady_clock::now();
        });
    }
    void onMessage(std::string_view trigger) {
        note([&] { triggers_.emplace_back(trigger); });
    }

    int connected() const {
        std::lock_guard lock(mutex_);
        return connected_;
    }
    int disconnected() const {
        std::lock_guard lock(mutex_);
        return disconnected_;
    }
    std::thread::id disconnectThread() const {
        std::lock_guard lock(mutex_);
        return disconnectThread_;
    }
    // When the handler ran, not when a waiting test woke up to it.
    std::chrono::steady_clock::time_point disconnectedAt() const {
        std::lock_guard lock(mutex_);
        return disconnectedAt_;
    }
    std::vector<std::string> triggers() const {
        std::lock_guard lock(mutex_);
        return triggers_;
    }

    bool waitForDisconnected(int count, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return disconnected_ >= count; });
    }
    bool waitForTriggers(std::size_t count, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return triggers_.size() >= count; });
    }

private:
    template <class Change>
    void note(Change change) {
        {
            std::lock_guard lock(mutex_);
            change();
        }
        changed_.notify_all();
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int connected_ = 0;
    int disconnected_ = 0;
    std::thread::id disconnectThread_;
    std::chrono::steady_clock::time_point disconnectedAt_{};
    std::vector<std::string> triggers_;
};
