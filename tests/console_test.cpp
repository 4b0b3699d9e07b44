#include "console.hpp"

#include "child_process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/wait.h>

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;
using ::testing::MatchesRegex;

namespace {

// Far beyond anything below; a hang fails the test instead of stopping the suite.
constexpr std::chrono::milliseconds GUARD{30000};

// Each case runs the console in a forked child whose standard output is a pipe
// that this process reads, or leaves unread, when it chooses. The child is
// forked before this process has printed anything through the console, so the
// child makes its own writer.
using Channel = ForkedChild::Channel;

bool exitedWith(std::optional<int> status, int code) {
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

// "t<thread> <number> <padding>": the lines the printing threads make.
std::string numberedLine(int thread, int number, std::size_t padding) {
    return "t" + std::to_string(thread) + " " + std::to_string(number) + " " + std::string(padding, '.');
}

// The tail of a rendered line: its commas become the padding's dots.
void commasToDots(std::string& out, std::string_view tail) {
    for (char c : tail) out.push_back(c == ',' ? '.' : c);
}

// A numbered line whose padding the console's writer renders.
void printRendered(int thread, int number, std::size_t padding) {
    const std::string head = numberedLine(thread, number, 0);
    console::printLine(head, std::string(padding, ','), &commasToDots);
}

// Runs `threads` threads that each print `perThread` numbered lines, started together.
void printFromThreads(int threads, int perThread, std::size_t padding, bool someRendered = false) {
    std::atomic<int> ready{0};
    std::vector<std::thread> printers;
    for (int t = 0; t < threads; ++t) {
        printers.emplace_back([&, t] {
            ++ready;
            while (ready.load() < threads) std::this_thread::yield();
            for (int i = 0; i < perThread; ++i) {
                if (someRendered && i % 3 == 1) printRendered(t, i, padding);
                else console::printLine(numberedLine(t, i, padding));
            }
        });
    }
    for (auto& p : printers) p.join();
}

// Output that flows: every line arrives whole, flushed without the child
// ending, in exactly the order the observer saw them made across threads.
// Every third line has a tail that the writer renders later: it keeps its
// place, and the observer sees it rendered.
TEST(Console, LinesOfAllThreadsArriveWholeInTheOrderMade) {
    constexpr int THREADS = 4, PER_THREAD = 2000;
    ForkedChild child([](const Channel& channel) {
        std::mutex mutex;
        std::vector<std::string> observed;
        console::setObserver([&](std::string_view line) {
            std::lock_guard lock(mutex);
            observed.emplace_back(line);
        });
        printFromThreads(THREADS, PER_THREAD, 40, true);
        if (!console::drain(GUARD)) return 2;
        console::setObserver({});
        // The order seen, for the parent to compare with the output.
        for (const auto& line : observed) console::printLine("seen " + line);
        if (!console::drain(GUARD)) return 2;
        channel.report("printed");
        channel.awaitGo();  // still running: the lines were flushed, not written at exit
        return 0;
    }, GUARD);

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
    ForkedChild child([](const Channel& channel) {
        printFromThreads(THREADS, PER_THREAD, 100);
        // Returns once the writer has found the output blocked.
        if (console::drain(GUARD)) return 3;
        channel.report("made");
        channel.awaitGo();  // the parent reads from now on
        // The queue empties once output flows; the next line brings the count.
        while (!console::drain(GUARD)) {
        }
        console::printLine("after the stall");
        console::drain(GUARD);
        return 0;
    }, GUARD);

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

// Output that flows loses nothing, however much a held wake gathers: the
// trigger path holds the writer's wake-up for a whole WebSocket message, which
// may carry one trigger of many megabytes or many thousand small ones.
struct FlowCase {
    const char* name;
    int lines;
    std::size_t padding;
};

void PrintTo(const FlowCase& c, std::ostream* os) { *os << c.name; }

class ConsoleFlowing : public testing::TestWithParam<FlowCase> {};

TEST_P(ConsoleFlowing, EveryLineMadeUnderAHeldWakeArrivesWhole) {
    const FlowCase c = GetParam();
    ForkedChild child([c](const Channel&) {
        {
            const console::WakeAfter sendFirst;
            for (int i = 0; i < c.lines; ++i) console::printLine(numberedLine(0, i, c.padding));
        }
        while (!console::drain(GUARD)) {
        }
        return 0;
    }, GUARD);
    const auto lines = child.readToEnd();
    EXPECT_TRUE(exitedWith(child.wait(), 0));
    EXPECT_EQ(child.unfinished().size(), 0u);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(c.lines));
    for (int i = 0; i < c.lines; ++i)
        ASSERT_TRUE(lines[static_cast<std::size_t>(i)] == numberedLine(0, i, c.padding))
            << "line " << i << " starts " << lines[static_cast<std::size_t>(i)].substr(0, 80);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ConsoleFlowing,
    testing::Values(FlowCase{"ThreeOf16MiB", 3, std::size_t{16} << 20},  // one huge trigger's lines
                    FlowCase{"ThreeFor50000Frames", 150000, 80}),       // 12 MB, past the queue's bound
    [](const auto& info) { return info.param.name; });

// The reader goes away: the next write meets a closed pipe. The program goes
// on, and so does the console.
TEST(Console, AReaderThatWentAwayEndsNothing) {
    ForkedChild child([](const Channel& channel) {
        channel.awaitGo();  // the parent has closed its end of the output
        console::printLine("into a closed pipe");
        if (!console::drain(GUARD)) return 2;
        console::printLine("and another");
        if (!console::drain(GUARD)) return 3;
        channel.report("alive");
        return 0;
    }, GUARD);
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
    ForkedChild stalled([](const Channel& channel) {
        for (int i = 0; i < 10000; ++i) console::printLine(numberedLine(0, i, 100));  // > the pipe's room
        {
            const console::DrainAtExit drain;
        }
        channel.report("ended");
        return 0;
    }, GUARD);
    // The report comes although nobody reads the output.
    EXPECT_EQ(stalled.nextReport(), "ended");
    EXPECT_TRUE(exitedWith(stalled.wait(), 0));

    ForkedChild flowing([](const Channel&) {
        for (int i = 0; i < 10000; ++i) console::printLine(numberedLine(0, i, 100));
        const console::DrainAtExit drain;
        return 0;  // drain goes here, before the exit
    }, GUARD);
    const auto lines = flowing.readToEnd();
    EXPECT_TRUE(exitedWith(flowing.wait(), 0));
    ASSERT_EQ(lines.size(), 10000u);
    EXPECT_EQ(lines.back(), numberedLine(0, 9999, 100));
}

// The trigger path holds the writer's wake-up until its datagram has gone: a
// line made meanwhile still comes out once the outermost hold ends, without
// any later line to carry it.
TEST(Console, ALineMadeWhileTheWakeIsHeldComesOutWhenTheHoldEnds) {
    ForkedChild child([](const Channel& channel) {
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
    }, GUARD);
    EXPECT_THAT(child.readLines(1), ElementsAreArray({"before"}));
    child.go();
    EXPECT_THAT(child.readLines(1), ElementsAreArray({"held"}));
    child.go();
    EXPECT_TRUE(exitedWith(child.wait(), 0));
}

}  // namespace
