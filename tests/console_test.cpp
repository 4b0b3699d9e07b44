#include "console.hpp"

#include "child_process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;
using ::testing::MatchesRegex;

namespace {

// Far beyond anything below; a hang fails the test instead of stopping the suite.
constexpr int GUARD_MS = 30000;

// Each case runs the console in a child process whose standard output is a
// pipe that this process reads, or leaves unread, when it chooses. The child
// is forked before this process has printed anything through the console, so
// the child makes its own writer. It tells its progress on a second pipe.
class ConsoleChild {
public:
    // `scenario` runs in the child with stdout on the pipe; `report(word)`
    // sends a word to the parent, `awaitGo()` waits for the parent's go.
    struct Channel {
        int reportFd;
        int goFd;
        void report(std::string_view word) const { writeReportLine(reportFd, word); }
        void awaitGo() const {
            char c;
            while (::read(goFd, &c, 1) < 0 && errno == EINTR) {
            }
        }
    };

    explicit ConsoleChild(const std::function<int(const Channel&)>& scenario) {
        int out[2], report[2], go[2];
        if (::pipe(out) != 0 || ::pipe(report) != 0 || ::pipe(go) != 0) std::abort();
        pid_ = ::fork();
        if (pid_ < 0) std::abort();
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::close(out[0]);
            ::close(out[1]);
            ::close(report[0]);
            ::close(go[1]);
            const int code = scenario(Channel{report[1], go[0]});
            ::_exit(code);
        }
        ::close(out[1]);
        ::close(report[1]);
        ::close(go[0]);
        out_ = out[0];
        report_ = report[0];
        go_ = go[1];
    }

    ~ConsoleChild() {
        if (pid_ > 0 && !waited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        for (int fd : {out_, report_, go_})
            if (fd >= 0) ::close(fd);
    }

    // The next word the child reported, or nothing when it sent none in time.
    std::optional<std::string> nextReport() { return readReportLine(report_, std::chrono::milliseconds(GUARD_MS)); }

    void go() {
        const char c = 'g';
        [[maybe_unused]] auto n = ::write(go_, &c, 1);
    }

    // The reader goes away: the child's next write meets a closed pipe.
    void closeOutput() {
        ::close(out_);
        out_ = -1;
    }

    // Reads the child's standard output up to `count` whole lines.
    std::vector<std::string> readLines(std::size_t count) {
        std::vector<std::string> lines;
        while (lines.size() < count) {
            const auto newline = pending_.find('\n');
            if (newline != std::string::npos) {
                lines.push_back(pending_.substr(0, newline));
                pending_.erase(0, newline + 1);
                continue;
            }
            if (!readSome()) break;
        }
        return lines;
    }

    // Everything the child writes until it closes its output (it exits).
    std::vector<std::string> readToEnd() {
        while (readSome()) {
        }
        std::vector<std::string> lines;
        std::size_t start = 0;
        for (auto newline = pending_.find('\n'); newline != std::string::npos;
             newline = pending_.find('\n', start)) {
            lines.push_back(pending_.substr(start, newline - start));
            start = newline + 1;
        }
        pending_.erase(0, start);
        return lines;
    }

    // What is left after the last line end: a line cut in half.
    const std::string& unfinished() const { return pending_; }

    // The child's exit status as waitpid gives it, or nothing when it does not end in time.
    std::optional<int> wait() {
        for (int waitedMs = 0; waitedMs < GUARD_MS; waitedMs += 10) {
            int status = 0;
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                waited_ = true;
                return status;
            }
            pollfd none{-1, 0, 0};
            ::poll(&none, 0, 10);
        }
        return std::nullopt;
    }

private:
    bool readSome() {
        pollfd in{out_, POLLIN, 0};
        if (::poll(&in, 1, GUARD_MS) <= 0) return false;
        char buffer[65536];
        const ssize_t n = ::read(out_, buffer, sizeof buffer);
        if (n <= 0) return false;
        pending_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    bool waited_ = false;
    int out_ = -1, report_ = -1, go_ = -1;
    std::string pending_;
};

bool exitedWith(std::optional<int> status, int code) {
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

// "t<thread> <number> <padding>": the lines the printing threads make.
std::string numberedLine(int thread, int number, std::size_t padding) {
    return "t" + std::to_string(thread) + " " + std::to_string(number) + " " + std::string(padding, '.');
}

// Runs `threads` threads that each print `perThread` numbered lines, started together.
void printFromThreads(int threads, int perThread, std::size_t padding) {
    std::atomic<int> ready{0};
    std::vector<std::thread> printers;
    for (int t = 0; t < threads; ++t) {
        printers.emplace_back([&, t] {
            ++ready;
            while (ready.load() < threads) std::this_thread::yield();
            for (int i = 0; i < perThread; ++i) console::printLine(numberedLine(t, i, padding));
        });
    }
    for (auto& p : printers) p.join();
}

// Output that flows: every line arrives whole, flushed without the child
// ending, in exactly the order the observer saw them made across threads.
TEST(Console, LinesOfAllThreadsArriveWholeInTheOrderMade) {
    constexpr int THREADS = 4, PER_THREAD = 2000;
    ConsoleChild child([](const ConsoleChild::Channel& channel) {
        std::mutex mutex;
        std::vector<std::string> observed;
        console::setObserver([&](std::string_view line) {
            std::lock_guard lock(mutex);
            observed.emplace_back(line);
        });
        printFromThreads(THREADS, PER_THREAD, 40);
        if (!console::drain(std::chrono::milliseconds(GUARD_MS))) return 2;
        console::setObserver({});
        // The order seen, for the parent to compare with the output.
        for (const auto& line : observed) console::printLine("seen " + line);
        if (!console::drain(std::chrono::milliseconds(GUARD_MS))) return 2;
        channel.report("printed");
        channel.awaitGo();  // still running: the lines were flushed, not written at exit
        return 0;
    });

    const std::size_t made = THREADS * PER_THREAD;
    const auto lines = child.readLines(2 * made);
    ASSERT_EQ(lines.size(), 2 * made) << "unfinished: " << child.unfinished();
    EXPECT_EQ(child.unfinished(), "");
    ASSERT_EQ(child.nextReport(), "printed");
    child.go();
    EXPECT_TRUE(exitedWith(child.wait(), 0));

    const std::vector<std::string> printed(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(made));
    std::vector<std::string> seen;
    for (auto it = lines.begin() + static_cast<std::ptrdiff_t>(made); it != lines.end(); ++it)
        seen.push_back(it->substr(0, 5) == "seen " ? it->substr(5) : "not a seen line: " + *it);
    EXPECT_THAT(printed, ElementsAreArray(seen));
    // Whole lines, each thread's in its order.
    std::map<int, int> next;
    for (const auto& line : printed) {
        const int thread = line[1] - '0';
        ASSERT_EQ(line, numberedLine(thread, next[thread]++, 40));
    }
}

// Nobody reads the output: printing never waits, lines past the queue's bound
// are dropped and counted; once the output is read, the kept lines arrive
// whole and in each thread's order, then one line with the count, in the
// place of the loss.
TEST(Console, StalledOutputBlocksNoOneAndTellsWhatWasDropped) {
    constexpr int THREADS = 3, PER_THREAD = 40000;  // about 13 MB, well past the 8 MiB bound
    ConsoleChild child([](const ConsoleChild::Channel& channel) {
        printFromThreads(THREADS, PER_THREAD, 100);
        channel.report("made");
        channel.awaitGo();  // the parent reads from now on
        // The queue empties once output flows; the next line brings the count.
        while (!console::drain(std::chrono::milliseconds(GUARD_MS))) {
        }
        console::printLine("after the stall");
        console::drain(std::chrono::milliseconds(GUARD_MS));
        return 0;
    });

    // Before anyone reads: the printing threads were never held up.
    ASSERT_EQ(child.nextReport(), "made");
    child.go();
    const auto lines = child.readToEnd();
    EXPECT_TRUE(exitedWith(child.wait(), 0));
    EXPECT_EQ(child.unfinished(), "");

    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.back(), "after the stall");
    const std::string reportStart = "console: ", reportEnd = " lines dropped while standard output was blocked";
    EXPECT_THAT(lines[lines.size() - 2], MatchesRegex(reportStart + "[0-9]+" + reportEnd));

    std::map<int, int> lastNumber;
    std::size_t kept = 0;
    std::uint64_t dropped = 0;  // a report tells each stretch of losses
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        if (lines[i].rfind(reportStart, 0) == 0) {
            ASSERT_THAT(lines[i], MatchesRegex(reportStart + "[0-9]+" + reportEnd));
            dropped += std::stoull(lines[i].substr(reportStart.size()));
            continue;
        }
        ASSERT_GE(lines[i].size(), 4u) << "line " << i;
        const int thread = lines[i][1] - '0';
        const int number = std::atoi(lines[i].c_str() + 3);
        ASSERT_EQ(lines[i], numberedLine(thread, number, 100)) << "line " << i;
        auto [it, first] = lastNumber.try_emplace(thread, -1);
        ASSERT_GT(number, it->second) << lines[i];
        it->second = number;
        ++kept;
    }
    EXPECT_GT(dropped, 0u);
    EXPECT_EQ(kept + dropped, std::size_t{THREADS} * PER_THREAD);
}

// The reader goes away: the next write meets a closed pipe. The program goes
// on, and so does the console.
TEST(Console, AReaderThatWentAwayEndsNothing) {
    ConsoleChild child([](const ConsoleChild::Channel& channel) {
        channel.awaitGo();  // the parent has closed its end of the output
        console::printLine("into a closed pipe");
        if (!console::drain(std::chrono::milliseconds(GUARD_MS))) return 2;
        console::printLine("and another");
        if (!console::drain(std::chrono::milliseconds(GUARD_MS))) return 3;
        channel.report("alive");
        return 0;
    });
    child.closeOutput();
    child.go();
    EXPECT_EQ(child.nextReport(), "alive");
    const auto status = child.wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_FALSE(WIFSIGNALED(*status)) << "ended by signal " << WTERMSIG(*status);
    EXPECT_TRUE(exitedWith(status, 0));
}

// At exit the queue is drained, but a stalled output holds the end for about a
// second only; with output flowing every line is out before the end.
TEST(Console, DrainAtExitWaitsForFlowingOutputButNotForAStalledOne) {
    ConsoleChild stalled([](const ConsoleChild::Channel& channel) {
        for (int i = 0; i < 10000; ++i) console::printLine(numberedLine(0, i, 100));  // > the pipe's room
        {
            const console::DrainAtExit drain;
        }
        channel.report("ended");
        return 0;
    });
    // The report comes although nobody reads the output.
    EXPECT_EQ(stalled.nextReport(), "ended");
    EXPECT_TRUE(exitedWith(stalled.wait(), 0));

    ConsoleChild flowing([](const ConsoleChild::Channel&) {
        for (int i = 0; i < 10000; ++i) console::printLine(numberedLine(0, i, 100));
        const console::DrainAtExit drain;
        return 0;  // drain goes here, before the exit
    });
    const auto lines = flowing.readToEnd();
    EXPECT_TRUE(exitedWith(flowing.wait(), 0));
    ASSERT_EQ(lines.size(), 10000u);
    EXPECT_EQ(lines.back(), numberedLine(0, 9999, 100));
}

// The trigger path holds the writer's wake-up until its datagram has gone: a
// line made meanwhile still comes out once the outermost hold ends, without
// any later line to carry it.
TEST(Console, ALineMadeWhileTheWakeIsHeldComesOutWhenTheHoldEnds) {
    ConsoleChild child([](const ConsoleChild::Channel& channel) {
        console::printLine("before");
        channel.awaitGo();  // the writer has written "before" and waits for more
        {
            const console::WakeAfter outer;
            {
                const console::WakeAfter inner;
                console::printLine("held");
            }
        }
        channel.awaitGo();  // nothing else is printed
        return 0;
    });
    EXPECT_THAT(child.readLines(1), ElementsAreArray({"before"}));
    child.go();
    EXPECT_THAT(child.readLines(1), ElementsAreArray({"held"}));
    child.go();
    EXPECT_TRUE(exitedWith(child.wait(), 0));
}

}  // namespace
