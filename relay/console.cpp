#include "console.hpp"

#include "system_log.hpp"
#include "thread_name.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <poll.h>
#include <unistd.h>

namespace console {
namespace {

// Lines not yet written, in bytes, line ends counted, while output is blocked.
// Far more than a show prints while a terminal is paused for a while, small
// beside the machine.
constexpr std::size_t QUEUE_LIMIT = 8u << 20;

// While output moves, or only pauses, the queue may hold more: the largest
// trigger (a 32 MiB message) makes 64 MiB of lines ("Got message" and
// "Sending"), faster than any pipe takes them, and they must all come out of a
// reader that stops for a second meanwhile. The ceiling holds them with as much
// again to spare; it bounds the memory of an output that moves but cannot keep up.
constexpr std::size_t QUEUE_CEILING = 16 * QUEUE_LIMIT;

// Past this much, a held wake gives way: the writer starts at once, so that one
// message of many frames never fills the queue while the writer sleeps.
constexpr std::size_t WAKE_SHARE = QUEUE_LIMIT / 8;

// Output that takes no byte for this long is blocked: a paused terminal, a
// pipe nobody reads. A reader that only pauses takes its next byte well within
// it: Terminal drawing a line of megabytes, a loaded Mac or a sanitized test
// run stop reading for up to a second now and then, and lose nothing for it.
// Being judged blocked costs lines only past the 8 MiB bound, which a slow
// reader such as a pager between pages does not reach. Longer would keep a
// reader that stopped for good at the ceiling's memory for longer, and let the
// program's end (drain) learn of the block later.
constexpr std::chrono::seconds BLOCKED_TIME{5};

// While output is blocked the writer looks at it again this often: each look
// that finds it still blocked ends the waits of drain, so that they return
// soon after they start rather than at their limit.
constexpr std::chrono::milliseconds LOOK_AGAIN{250};

// The writer writes at most this much at a time, once poll says output has
// room: a pipe then never holds the writer inside a write, so a stall shows.
constexpr std::size_t WRITE_CHUNK = PIPE_BUF;

// How long the writer gathers lines before it writes them: short beside the
// few milliseconds within which a line must show.
constexpr std::chrono::microseconds GATHER_TIME{500};

// The WakeAfter scopes open on this thread, and whether a line made in them
// found the writer waiting.
thread_local unsigned heldWakes = 0;
thread_local bool wakeOwed = false;

std::string droppedLine(std::uint64_t count, bool blocked) {
    return "console: " + std::to_string(count) +
           (blocked ? " lines dropped while standard output was blocked"
                    : " lines dropped while standard output could not keep up");
}

// A line in the queue: where it ends, past its line end, and where its tail
// starts when it has one to render.
struct QueuedLine {
    std::size_t end;
    std::size_t tailStart;
    TailFormat format;
};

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

    void print(std::string_view head, std::string_view tail = {}, TailFormat format = nullptr) {
        // The observer sees lines in the queue's order: both happen under
        // observerMutex_, which the writer never takes.
        if (hasObserver_.load(std::memory_order_acquire)) {
            std::lock_guard order(observerMutex_);
            enqueue(head, tail, format);
            if (!observer_) return;
            if (!format) return observer_(head);
            std::string line(head);
            format(line, tail);
            observer_(line);
            return;
        }
        enqueue(head, tail, format);
    }

    void setObserver(LineObserver observer) {
        std::lock_guard order(observerMutex_);
        observer_ = std::move(observer);
        hasObserver_.store(static_cast<bool>(observer_), std::memory_order_release);
    }

    // For lines queued while the wake was held.
    void wakeWriter() { wake_.notify_one(); }

    bool drain(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        const std::uint64_t target = made_;
        const std::uint64_t stalls = stalls_;
        written_.wait_for(lock, limit, [&] { return done_ >= target || stalls_ != stalls; });
        return done_ >= target;
    }

private:
    // Queues the line, or counts it as dropped. A line that finds the queue
    // empty is always taken. Past the bound (the ceiling while output moves),
    // every line is dropped until the writer has got output to move again.
    // The text goes into one buffer that stays, so a line costs a copy and no
    // allocation.
    void enqueue(std::string_view head, std::string_view tail, TailFormat format) {
        bool wakeNow = false;
        bool oweWake = false;
        {
            std::lock_guard lock(mutex_);
            const std::size_t size = head.size() + tail.size() + 1;
            if (dropped_ > 0 ||
                (queuedBytes_ > 0 && queuedBytes_ + size > (outputBlocked_ ? QUEUE_LIMIT : QUEUE_CEILING))) {
                ++dropped_;
                droppedWhileBlocked_ = droppedWhileBlocked_ || outputBlocked_;
                // The writer must come to tell of the loss, whoever holds a wake.
                wakeNow = writerWaiting_;
            } else {
                append(head, tail, format);
                // A writer that is busy or gathering takes this line with the
                // others; only one that waits needs the system call.
                if (writerWaiting_) {
                    if (heldWakes > 0 && queuedBytes_ < WAKE_SHARE) oweWake = true;
                    else wakeNow = true;
                }
            }
        }
        if (oweWake) wakeOwed = true;
        if (wakeNow) wake_.notify_one();
    }

    // Writes all of `data` to standard output. False when output is gone (a
    // closed pipe, a closed descriptor): the lines are then lost, nothing else.
    // The silence that judges output blocked counts from the last byte output
    // took, or from the start of the write.
    bool writeAll(std::string_view data) {
        using Clock = std::chrono::steady_clock;
        Clock::time_point movedAt = Clock::now();
        bool blocked = false;
        while (!data.empty()) {
            const auto timeout = blocked ? LOOK_AGAIN
                                      : std::chrono::ceil<std::chrono::milliseconds>(BLOCKED_TIME - (Clock::now() - movedAt));
            // Also waits as a blocking write would where someone made the
            // descriptor non-blocking (a shared terminal).
            pollfd out{STDOUT_FILENO, POLLOUT, 0};
            const int ready = ::poll(&out, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(timeout.count(), 0)));
            if (ready == 0) {
                if (blocked || Clock::now() - movedAt >= BLOCKED_TIME) {
                    outputStands(!blocked);
                    blocked = true;
                }
                continue;
            }
            if (ready < 0 && errno == EINTR) continue;
            // An error or a hang-up is told by the write.
            const ssize_t n = ::write(STDOUT_FILENO, data.data(), std::min(data.size(), WRITE_CHUNK));
            if (n >= 0) {
                data.remove_prefix(static_cast<std::size_t>(n));
                movedAt = Clock::now();
                if (blocked) outputMoves();
                blocked = false;
                continue;
            }
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return false;
        }
        return true;
    }

    // Output took nothing for BLOCKED_TIME (`newly`), or still takes nothing
    // when the writer looks again. From the first until output moves, the
    // queue keeps to its bound. The lines past it, the newest, are dropped, as
    // they would have been had the block been known when they came. The kept
    // ones are taken aside, to be written next, so that the memory the queue
    // grew to while output seemed to pause goes back: printing goes on into a
    // new buffer, and the copy to size is made outside the lock.
    void outputStands(bool newly) {
        bool carried = false;
        {
            std::lock_guard lock(mutex_);
            ++stalls_;
            if (newly) {
                outputBlocked_ = true;
                const std::size_t inHand = queuedBytes_ - pending_.size();
                std::size_t kept = 0;
                while (kept < lines_.size() && inHand + lines_[kept].end <= QUEUE_LIMIT) ++kept;
                if (kept < lines_.size()) {
                    const std::size_t lost = lines_.size() - kept;
                    dropped_ += lost;
                    done_ += lost;  // never to be written
                    droppedWhileBlocked_ = true;
                    pending_.resize(kept > 0 ? lines_[kept - 1].end : 0);
                    lines_.resize(kept);
                    queuedBytes_ = inHand + pending_.size();
                }
                // Lines set aside by an earlier block of this same batch stay
                // first; these then keep their place in the queue.
                if (carried_.empty()) {
                    carried_.swap(pending_);
                    carriedLines_.swap(lines_);
                    carried = true;
                }
            }
        }
        written_.notify_all();
        if (carried) {
            carried_.shrink_to_fit();
            carriedLines_.shrink_to_fit();
        }
    }

    // Output took a byte again after a block: lines are taken up to the
    // ceiling again, and the loss is told now, in its place (after the kept
    // lines, before any made since), not once the batch in hand is out.
    void outputMoves() {
        std::lock_guard lock(mutex_);
        outputBlocked_ = false;
        reportDropped();
    }

    // Under mutex_. The count of the lines dropped since the last report, as a
    // line of the queue; printing may queue lines again after it.
    void reportDropped() {
        if (dropped_ == 0) return;
        append(droppedLine(dropped_, droppedWhileBlocked_));
        dropped_ = 0;
        droppedWhileBlocked_ = false;
    }

    // Under mutex_.
    void append(std::string_view head, std::string_view tail = {}, TailFormat format = nullptr) {
        const std::size_t start = pending_.size();
        pending_.append(head);
        const std::size_t tailStart = pending_.size();
        pending_.append(tail);
        pending_.push_back('\n');
        lines_.push_back({pending_.size(), tailStart, format});
        queuedBytes_ += pending_.size() - start;
        ++made_;
    }

    // Replaces the taken lines' tails by their rendering, in `out` and in the
    // lines' ends. Plain lines alone are left where they are.
    static void render(std::string& out, std::vector<QueuedLine>& lines, std::string& rendered) {
        if (std::none_of(lines.begin(), lines.end(), [](const QueuedLine& line) { return line.format; })) return;
        rendered.clear();
        std::size_t start = 0;
        for (QueuedLine& line : lines) {
            if (line.format) {
                rendered.append(out, start, line.tailStart - start);
                line.format(rendered, std::string_view(out).substr(line.tailStart, line.end - 1 - line.tailStart));
                rendered.push_back('\n');
            } else {
                rendered.append(out, start, line.end - start);
            }
            start = line.end;
            line.end = rendered.size();
        }
        out.swap(rendered);
    }

    void writeLoop() {
        nameThisThread("console writer");
        if (const int error = classifyThisThread(ThreadClass::recording); error != 0)
            print("console writer: cannot run at the utility scheduling class (" +
                  std::system_category().message(error) + ")");
        std::string out;
        std::string rendered;
        std::vector<QueuedLine> lines;
        for (;;) {
            if (!carriedLines_.empty()) {
                // Kept through a block: written before anything made since.
                out.swap(carried_);
                lines.swap(carriedLines_);
            } else {
                {
                    std::unique_lock lock(mutex_);
                    writerWaiting_ = true;
                    wake_.wait(lock, [&] { return !lines_.empty() || dropped_ > 0; });
                    writerWaiting_ = false;
                }
                // The other lines of the same trigger, or of a burst, follow within
                // microseconds: gathering them for a moment makes one write and one
                // wake-up of them instead of one each.
                std::this_thread::sleep_for(GATHER_TIME);
                std::lock_guard lock(mutex_);
                out.swap(pending_);
                lines.swap(lines_);
            }
            const std::size_t taken = out.size();
            render(out, lines, rendered);
            std::size_t start = 0;
            for (const QueuedLine& line : lines) {
                mirrorToSystemLog(std::string_view(out).substr(start, line.end - 1 - start));
                start = line.end;
            }
            writeAll(out);
            {
                std::lock_guard lock(mutex_);
                queuedBytes_ -= taken;
                done_ += lines.size();
                // Output moved: the loss is told in its place, after the lines
                // kept before it and before any made after it.
                reportDropped();
                outputBlocked_ = false;
            }
            written_.notify_all();
            out.clear();
            lines.clear();
            // A huge burst need not keep its memory for the rest of the run.
            if (out.capacity() > (1u << 20)) std::string().swap(out);
            if (rendered.capacity() > (1u << 20)) std::string().swap(rendered);
            if (lines.capacity() > (1u << 16)) std::vector<QueuedLine>().swap(lines);
        }
    }

    std::mutex mutex_;  // guards the fields below
    std::condition_variable wake_;
    std::condition_variable written_;
    std::string pending_;            // lines not yet taken by the writer, each ended by a line end
    std::vector<QueuedLine> lines_;  // the lines of pending_
    bool writerWaiting_ = false;     // the writer sleeps until it is woken
    std::size_t queuedBytes_ = 0;    // queued or being written
    std::uint64_t dropped_ = 0;      // since the last report; while above 0, every line is dropped
    bool droppedWhileBlocked_ = false;  // some of them while output was blocked
    bool outputBlocked_ = false;     // output took nothing for BLOCKED_TIME and has not moved since
    std::uint64_t stalls_ = 0;       // times output was found blocked, ever
    std::uint64_t made_ = 0;         // lines queued, ever
    std::uint64_t done_ = 0;         // lines written (or lost with the output), ever

    // The writer's own, set aside by outputStands under mutex_ and read only
    // by the writer: the lines kept through a block, queued before pending_.
    std::string carried_;
    std::vector<QueuedLine> carriedLines_;

    std::mutex observerMutex_;  // taken before mutex_, never after
    std::atomic<bool> hasObserver_{false};
    LineObserver observer_;
};

Console& theConsole() {
    static Console* const instance = new Console;
    return *instance;
}

}  // namespace

void printLine(std::string_view line) { theConsole().print(line); }

void printLine(std::string_view head, std::string_view tail, TailFormat format) {
    theConsole().print(head, tail, format);
}

void setObserver(LineObserver observer) { theConsole().setObserver(std::move(observer)); }

bool drain(std::chrono::milliseconds limit) { return theConsole().drain(limit); }

WakeAfter::WakeAfter() { ++heldWakes; }

WakeAfter::~WakeAfter() {
    if (--heldWakes > 0 || !wakeOwed) return;
    wakeOwed = false;
    theConsole().wakeWriter();
}

DrainAtExit::~DrainAtExit() { drain(std::chrono::seconds(1)); }

}  // namespace console
