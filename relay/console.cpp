#include "console.hpp"

#include "system_log.hpp"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include <poll.h>
#include <unistd.h>

namespace console {
namespace {

// Lines not yet written, in bytes, line ends counted. Far more than a show
// prints while a terminal is paused for a while, small beside the machine.
constexpr std::size_t QUEUE_LIMIT = 8u << 20;

std::string droppedLine(std::uint64_t count) {
    return "console: " + std::to_string(count) + " lines dropped while standard output was blocked";
}

// Writes all of `data` to standard output. False when output is gone (a
// closed pipe, a closed descriptor): the lines are then lost, nothing else.
bool writeAll(std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(STDOUT_FILENO, data.data(), data.size());
        if (n >= 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // Someone made the descriptor non-blocking (a shared terminal): wait as a blocking write would.
            pollfd out{STDOUT_FILENO, POLLOUT, 0};
            ::poll(&out, 1, -1);
            continue;
        }
        return false;
    }
    return true;
}

// One queue, one writer. The state is made on first use and never destroyed:
// lines printed while static objects go at exit still find it, and the
// detached writer never sees it vanish.
class Console {
public:
    Console() {
        // A reader that went away must not end the program at the next line.
        std::signal(SIGPIPE, SIG_IGN);
        std::thread([this] { writeLoop(); }).detach();
    }

    void print(std::string_view line) {
        // The observer sees lines in the queue's order: both happen under
        // observerMutex_, which the writer never takes.
        if (hasObserver_.load(std::memory_order_acquire)) {
            std::lock_guard order(observerMutex_);
            enqueue(line);
            if (observer_) observer_(line);
            return;
        }
        enqueue(line);
    }

    void setObserver(LineObserver observer) {
        std::lock_guard order(observerMutex_);
        observer_ = std::move(observer);
        hasObserver_.store(static_cast<bool>(observer_), std::memory_order_release);
    }

    bool drain(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        const std::uint64_t target = made_;
        return written_.wait_for(lock, limit, [&] { return done_ >= target; });
    }

private:
    // Queues the line, or counts it as dropped: once the queue is full, every
    // line is dropped until the writer has got output to move again.
    void enqueue(std::string_view line) {
        {
            std::lock_guard lock(mutex_);
            const std::size_t size = line.size() + 1;
            if (dropped_ > 0 || queuedBytes_ + size > QUEUE_LIMIT) {
                ++dropped_;
                return;
            }
            queue_.emplace_back(line);
            ++made_;
            queuedBytes_ += size;
        }
        wake_.notify_one();
    }

    void writeLoop() {
        std::deque<std::string> batch;
        std::string out;
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return !queue_.empty(); });
                batch.swap(queue_);
            }
            // Everything that came together goes out in one write: a burst of
            // triggers costs one system call, not one per line.
            out.clear();
            std::size_t bytes = 0;
            for (const auto& line : batch) {
                mirrorToSystemLog(line);
                out += line;
                out += '\n';
                bytes += line.size() + 1;
            }
            writeAll(out);
            {
                std::lock_guard lock(mutex_);
                queuedBytes_ -= bytes;
                done_ += batch.size();
                // Output moved: the loss is told in its place, after the lines
                // kept before it and before any made after it.
                if (dropped_ > 0) {
                    std::string report = droppedLine(dropped_);
                    queuedBytes_ += report.size() + 1;
                    queue_.push_back(std::move(report));
                    ++made_;
                    dropped_ = 0;
                }
            }
            written_.notify_all();
            batch.clear();
            // A huge burst need not keep its memory for the rest of the run.
            if (out.capacity() > (1u << 20)) std::string().swap(out);
        }
    }

    std::mutex mutex_;  // guards the fields below
    std::condition_variable wake_;
    std::condition_variable written_;
    std::deque<std::string> queue_;
    std::size_t queuedBytes_ = 0;  // queued or being written
    std::uint64_t dropped_ = 0;    // since the last report; while above 0, every line is dropped
    std::uint64_t made_ = 0;       // lines queued, ever
    std::uint64_t done_ = 0;       // lines written (or lost with the output), ever

    std::mutex observerMutex_;
    std::atomic<bool> hasObserver_{false};
    LineObserver observer_;
};

Console& theConsole() {
    static Console* const instance = new Console;
    return *instance;
}

}  // namespace

void printLine(std::string_view line) { theConsole().print(line); }

void setObserver(LineObserver observer) { theConsole().setObserver(std::move(observer)); }

bool drain(std::chrono::milliseconds limit) { return theConsole().drain(limit); }

DrainAtExit::~DrainAtExit() { drain(std::chrono::seconds(1)); }

}  // namespace console
