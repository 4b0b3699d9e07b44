#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A program that a test or the benchmark starts. One still running when the
// object goes is ended by its process id (SIGTERM, then SIGKILL) and reaped.
class ChildProcess {
public:
    struct Setup {
        std::vector<std::string> argv;
        std::vector<std::pair<std::string, std::string>> env;  // set on top of ours
        int stdinFd = -1;   // -1: /dev/null
        int stdoutFd = -1;  // -1: ours
        int stderrFd = -1;  // -1: ours
        std::vector<int> passedFds = {};  // given to the child as its descriptors 3, 4, ... in this order
        // Runs in the child between fork and exec, so async-signal-safe calls
        // only. A result other than 0 ends the child with that exit code.
        std::function<int()> beforeExec = {};
    };

    explicit ChildProcess(const Setup& setup);  // throws when it cannot start
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Hands the running child over to the caller, who then waits for it and
    // ends it: this object no longer does. The descriptor may be -1.
    struct Handover {
        pid_t pid;
        int pidfd;
    };
    Handover release();

    // The exit status (or 128 + the signal), or nothing on time-out.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    // The same, however long it takes.
    int wait();
    // SIGKILL, and reaped before it returns.
    void kill();
    // Any other signal (SIGSTOP, SIGCONT); throws once the child has been reaped.
    void signal(int number);

private:
    void terminate();  // SIGTERM, then SIGKILL; reaped

    pid_t pid_ = -1;
    int pidfd_ = -1;
    std::optional<int> status_;
};

// A child's report pipe carries one word a line, each way: its progress to the
// parent, the parent's go to the child.
void writeReportLine(int fd, std::string_view word);
// The next line without its line end; nothing when the pipe ends or no whole
// line comes within `timeout` (a guard: a hang fails the test).
std::optional<std::string> readReportLine(int fd, std::chrono::milliseconds timeout);
// The same, however long it takes: nothing only once the pipe ends.
std::optional<std::string> readReportLine(int fd);

// A part of this test program run as a child, with its standard output on a
// pipe that the test reads, or leaves unread, when it chooses. The child reports
// its progress to the test and waits for the test's go, one word a line each
// way. A child not reaped when the object goes is killed and reaped.
//
// Two ways to start one:
// - A function, in a forked child. Forked first, while this process has no
//   other thread: the child runs ordinary code (it allocates, locks, starts
//   threads), which is only safe after fork when no other thread of the parent
//   can have held a lock at that moment. So a test makes it before its servers,
//   listeners or anything printed through the console. Only for plain code:
//   on macOS, CoreFoundation, Objective-C and the Security framework (all
//   under Qt) are not safe in a child that was forked and did not exec.
// - A part: this program started again (fork and exec), running the one test
//   named, a disabled one whose body calls ForkedChild::runPart. Anything goes
//   there, Qt included, and the test may make it at any time.
class ForkedChild {
public:
    // The child's ends of the report and go pipes.
    struct Channel {
        int reportFd;
        int goFd;
        void report(std::string_view word) const { writeReportLine(reportFd, word); }
        // The test's next word, however long it takes; nothing once the test has
        // closed its end (it ended). No time-out: the test's guards end a hang.
        std::optional<std::string> awaitGo() const { return readReportLine(goFd); }
    };

    // `body` runs in the child and gives its exit status. Every wait of the test
    // on the child gives up after `guard`: a hang fails the test instead of
    // stopping the suite.
    ForkedChild(const std::function<int(const Channel&)>& body, std::chrono::milliseconds guard);
    // `part`: the full name of a test of this program, "Suite.DISABLED_Name".
    ForkedChild(const std::string& part, std::chrono::milliseconds guard);
    ~ForkedChild();
    ForkedChild(const ForkedChild&) = delete;
    ForkedChild& operator=(const ForkedChild&) = delete;

    // The next word the child reported, or nothing when it sent none in time.
    std::optional<std::string> nextReport() { return readReportLine(report_, guard_); }
    void go(std::string_view word = "go") { writeReportLine(go_, word); }

    // The reader goes away: the child's next write meets a closed pipe.
    void closeOutput();
    // The child's standard output up to `count` whole lines (fewer when it ends
    // or stalls past the guard).
    std::vector<std::string> readLines(std::size_t count);
    // Every whole line the child writes until its output ends (it exits).
    std::vector<std::string> readToEnd();
    // The same, calling `beforeEachRead` with the count of bytes read so far
    // before each read: a reader that pauses where it chooses.
    std::vector<std::string> readToEnd(const std::function<void(std::size_t)>& beforeEachRead);
    // Whether the output was read to its end, rather than given up on.
    bool outputEnded() const { return ended_; }
    // What is left after the last line end: a line cut in half.
    const std::string& unfinished() const { return pending_; }

    // The child's exit status as waitpid gives it, or nothing when it does not end in time.
    std::optional<int> wait();

    // The body of a part's test: in the program that a ForkedChild started,
    // runs `body` with the channel and standard output the test gave it, and
    // ends the process with its result. Anywhere else (the test run by hand)
    // it returns at once, and the test passes having done nothing.
    static void runPart(const std::function<int(const Channel&)>& body);

private:
    bool readSome();

    std::chrono::milliseconds guard_;
    pid_t pid_ = -1;
    int pidfd_ = -1;
    std::optional<int> status_;  // once reaped
    int out_ = -1, report_ = -1, go_ = -1;
    std::string pending_;
    std::size_t read_ = 0;  // bytes of the output read, ever
    bool ended_ = false;
};
