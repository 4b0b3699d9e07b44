#include "child_process.hpp"

#include "close_on_exec.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <system_error>

extern char** environ;

using namespace std::chrono_literals;

namespace {

// execve takes no search path: a bare name is looked up in PATH here.
std::string resolveProgram(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string candidate = dirs.substr(start, end - start) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return name;
}

int openPidfd([[maybe_unused]] pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    return -1;
#endif
}

// The status as waitpid gives it, or nothing when the child does not end within `timeout`.
std::optional<int> waitStatus(pid_t pid, int pidfd, std::chrono::milliseconds timeout) {
    int status = 0;
    if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
        if (::waitpid(pid, &status, 0) <= 0) return std::nullopt;
        return status;
    }
    // Without a process descriptor the exit can only be looked for.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    pid_t reaped;
    while ((reaped = ::waitpid(pid, &status, WNOHANG)) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        ::usleep(10'000);
    }
    if (reaped < 0) return std::nullopt;
    return status;
}

int exitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// One line, read a byte at a time so that nothing after it is taken from the
// pipe; without a deadline it waits as long as the pipe is open.
std::optional<std::string> readLine(int fd, std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::string line;
    for (;;) {
        int waitMs = -1;
        if (deadline) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            waitMs = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
        }
        pollfd in{fd, POLLIN, 0};
        const int ready = ::poll(&in, 1, waitMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        char c;
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n != 1) return std::nullopt;
        if (c == '\n') return line;
        line += c;
    }
}

// Both ends of a pipe; an end not taken is closed with the object.
struct Pipe {
    int ends[2] = {-1, -1};
    Pipe() {
        if (close_on_exec::pipe(ends) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    }
    ~Pipe() {
        for (int fd : ends)
            if (fd >= 0) ::close(fd);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    int takeRead() { return std::exchange(ends[0], -1); }
    int takeWrite() { return std::exchange(ends[1], -1); }
};

// Where a part learns that it runs as a ForkedChild's, and of which.
constexpr const char* PART_VARIABLE = "RELAY_TEST_CHILD_PART";
// A part's descriptors: standard output, its report, the test's go.
constexpr int PART_OUTPUT_FD = 3, PART_REPORT_FD = 4, PART_GO_FD = 5;

// The path of this program's file, for starting it again.
std::string thisProgram() {
#ifdef __APPLE__
    std::uint32_t size = 0;
    ::_NSGetExecutablePath(nullptr, &size);
    std::string path(size, '\0');
    if (::_NSGetExecutablePath(path.data(), &size) != 0) throw std::runtime_error("the program's path is unknown");
    path.resize(std::strlen(path.c_str()));
    return path;
#else
    return std::filesystem::read_symlink("/proc/self/exe").string();
#endif
}

}  // namespace

ChildProcess::ChildProcess(const Setup& setup) {
    // Everything the child needs is made before fork: between fork and exec a
    // threaded parent's child may only call async-signal-safe functions.
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        auto eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [name, value] : setup.env) env[name] = value;
    std::vector<std::string> envText;
    for (const auto& [name, value] : env) envText.push_back(name + "=" + value);
    std::vector<char*> envp, argv;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = setup.argv;
    if (!args.empty()) args.front() = resolveProgram(args.front());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

#ifndef SYS_close_range
    // Where there is no close_range, every descriptor up to the limit is closed
    // one by one; the limit is read here, sysconf being no async-signal-safe call.
    long openMax = ::sysconf(_SC_OPEN_MAX);
    if (openMax < 0 || openMax > 65536) openMax = 65536;
#endif
    const std::vector<int>& passed = setup.passedFds;
    std::vector<int> moved(passed.size());
    const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    pid_ = ::fork();
    if (pid_ < 0) throw std::system_error(errno, std::generic_category(), "fork");
    if (pid_ == 0) {
        ::dup2(setup.stdinFd >= 0 ? setup.stdinFd : devNull, STDIN_FILENO);
        if (setup.stdoutFd >= 0) ::dup2(setup.stdoutFd, STDOUT_FILENO);
        if (setup.stderrFd >= 0) ::dup2(setup.stderrFd, STDERR_FILENO);
        // Each passed descriptor is first moved above the places 3, 4, ...,
        // where another of them may sit, then into its place (which clears
        // close-on-exec there).
        const int firstFree = 3 + static_cast<int>(passed.size());
        for (std::size_t i = 0; i < passed.size(); ++i) moved[i] = ::fcntl(passed[i], F_DUPFD, firstFree);
        for (std::size_t i = 0; i < passed.size(); ++i) ::dup2(moved[i], 3 + static_cast<int>(i));
        // Everything else the parent holds stays behind.
#ifdef SYS_close_range
        ::syscall(SYS_close_range, static_cast<unsigned>(firstFree), ~0U, 0U);
#else
        for (int fd = firstFree; fd < openMax; ++fd) ::close(fd);
#endif
        if (setup.beforeExec) {
            if (const int code = setup.beforeExec(); code != 0) ::_exit(code);
        }
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(devNull);
    pidfd_ = openPidfd(pid_);
}

ChildProcess::~ChildProcess() {
    if (!status_ && pid_ > 0) {
        terminate();
        if (!wait(5s)) {
            ::kill(pid_, SIGKILL);
            wait(5s);
        }
    }
    if (pidfd_ >= 0) ::close(pidfd_);
}

ChildProcess::Handover ChildProcess::release() {
    const Handover handover{pid_, pidfd_};
    pid_ = -1;
    pidfd_ = -1;
    return handover;
}

void ChildProcess::terminate() {
    if (!status_ && pid_ > 0) ::kill(pid_, SIGTERM);
}

void ChildProcess::kill() {
    if (status_ || pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    wait();
}

void ChildProcess::signal(int number) {
    if (status_ || pid_ <= 0) throw std::logic_error("the child process has ended");
    if (::kill(pid_, number) != 0) throw std::system_error(errno, std::generic_category(), "kill");
}

int ChildProcess::wait() {
    if (status_) return *status_;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0)
        if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
    status_ = exitCode(status);
    return *status_;
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    const std::optional<int> status = waitStatus(pid_, pidfd_, timeout);
    if (status) status_ = exitCode(*status);
    return status_;
}

void writeReportLine(int fd, std::string_view word) {
    std::string line(word);
    line += '\n';
    for (std::size_t sent = 0; sent < line.size();) {
        const ssize_t n = ::write(fd, line.data() + sent, line.size() - sent);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the reader is gone; it notices the missing line
        sent += static_cast<std::size_t>(n);
    }
}

std::optional<std::string> readReportLine(int fd, std::chrono::milliseconds timeout) {
    return readLine(fd, std::chrono::steady_clock::now() + timeout);
}

std::optional<std::string> readReportLine(int fd) { return readLine(fd, std::nullopt); }

ForkedChild::ForkedChild(const std::function<int(const Channel&)>& body, std::chrono::milliseconds guard)
    : guard_(guard) {
    Pipe out, report, go;
    pid_ = ::fork();
    if (pid_ < 0) throw std::system_error(errno, std::generic_category(), "fork");
    if (pid_ == 0) {
        ::dup2(out.ends[1], STDOUT_FILENO);
        // Only the child's ends stay open here, so that the test's closing of
        // its own ends reaches the child as a broken or ended pipe.
        ::close(out.ends[0]);
        ::close(out.ends[1]);
        ::close(report.ends[0]);
        ::close(go.ends[1]);
        int code = 125;  // what escaped the body; it must not run on into the rest of the suite
        try {
            code = body(Channel{report.ends[1], go.ends[0]});
        } catch (...) {
        }
        ::_exit(code);
    }
    out_ = out.takeRead();
    report_ = report.takeRead();
    go_ = go.takeWrite();
    pidfd_ = openPidfd(pid_);
}

ForkedChild::ForkedChild(const std::string& part, std::chrono::milliseconds guard) : guard_(guard) {
    Pipe out, report, go;
    // Standard output stays the test's own, for what the test framework
    // prints before the part runs; runPart puts the pipe in its place.
    ChildProcess program({.argv = {thisProgram(), "--gtest_also_run_disabled_tests", "--gtest_filter=" + part},
                          .env = {{PART_VARIABLE, part}},
                          .passedFds = {out.ends[1], report.ends[1], go.ends[0]}});
    const ChildProcess::Handover handover = program.release();
    pid_ = handover.pid;
    pidfd_ = handover.pidfd;
    out_ = out.takeRead();
    report_ = report.takeRead();
    go_ = go.takeWrite();
}

void ForkedChild::runPart(const std::function<int(const Channel&)>& body) {
    if (!std::getenv(PART_VARIABLE)) return;
    // What the test framework printed so far goes to the test's output, not the pipe.
    std::fflush(stdout);
    ::dup2(PART_OUTPUT_FD, STDOUT_FILENO);
    ::close(PART_OUTPUT_FD);
    int code = 125;  // what escaped the body; the test framework must not go on to report a result
    try {
        code = body(Channel{PART_REPORT_FD, PART_GO_FD});
    } catch (...) {
    }
    ::_exit(code);
}

ForkedChild::~ForkedChild() {
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {out_, report_, go_, pidfd_})
        if (fd >= 0) ::close(fd);
}

void ForkedChild::closeOutput() {
    if (out_ >= 0) ::close(out_);
    out_ = -1;
}

std::vector<std::string> ForkedChild::readLines(std::size_t count) {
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

std::vector<std::string> ForkedChild::readToEnd() {
    return readToEnd([](std::size_t) {});
}

std::vector<std::string> ForkedChild::readToEnd(const std::function<void(std::size_t)>& beforeEachRead) {
    for (;;) {
        beforeEachRead(read_);
        if (!readSome()) break;
    }
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (auto newline = pending_.find('\n'); newline != std::string::npos; newline = pending_.find('\n', start)) {
        lines.push_back(pending_.substr(start, newline - start));
        start = newline + 1;
    }
    pending_.erase(0, start);
    return lines;
}

bool ForkedChild::readSome() {
    if (out_ < 0 || ended_) return false;
    pollfd in{out_, POLLIN, 0};
    if (::poll(&in, 1, static_cast<int>(guard_.count())) <= 0) return false;
    char buffer[65536];
    const ssize_t n = ::read(out_, buffer, sizeof buffer);
    if (n <= 0) {
        ended_ = true;
        return false;
    }
    pending_.append(buffer, static_cast<std::size_t>(n));
    read_ += static_cast<std::size_t>(n);
    return true;
}

std::optional<int> ForkedChild::wait() {
    if (!status_) status_ = waitStatus(pid_, pidfd_, guard_);
    return status_;
}
