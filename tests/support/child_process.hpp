#pragma once

#include <sys/types.h>

#include <chrono>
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
        int extraFd = -1;   // given to the child as its descriptor 3
    };

    explicit ChildProcess(const Setup& setup);  // throws when it cannot start
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // The exit status (or 128 + the signal), or nothing on time-out.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    // The same, however long it takes.
    int wait();
    void terminate();
    // SIGKILL, and reaped before it returns.
    void kill();
    // Any other signal (SIGSTOP, SIGCONT); throws once the child has been reaped.
    void signal(int number);

private:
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
