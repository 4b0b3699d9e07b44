#include "child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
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
    const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    pid_ = ::fork();
    if (pid_ < 0) throw std::system_error(errno, std::generic_category(), "fork");
    if (pid_ == 0) {
        ::dup2(setup.stdinFd >= 0 ? setup.stdinFd : devNull, STDIN_FILENO);
        if (setup.stdoutFd >= 0) ::dup2(setup.stdoutFd, STDOUT_FILENO);
        if (setup.stderrFd >= 0) ::dup2(setup.stderrFd, STDERR_FILENO);
        if (setup.extraFd == 3) ::fcntl(3, F_SETFD, 0);
        else if (setup.extraFd >= 0) ::dup2(setup.extraFd, 3);
        // Everything else the parent holds stays behind.
#ifdef SYS_close_range
        ::syscall(SYS_close_range, setup.extraFd >= 0 ? 4U : 3U, ~0U, 0U);
#else
        for (int fd = setup.extraFd >= 0 ? 4 : 3; fd < openMax; ++fd) ::close(fd);
#endif
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(devNull);
#ifdef SYS_pidfd_open
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
#endif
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
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return *status_;
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    int status = 0;
    if (pidfd_ >= 0) {
        pollfd p{pidfd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
        if (::waitpid(pid_, &status, 0) <= 0) return std::nullopt;
    } else {
        // Without a process descriptor the exit can only be looked for.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        pid_t reaped;
        while ((reaped = ::waitpid(pid_, &status, WNOHANG)) == 0) {
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            ::usleep(10'000);
        }
        if (reaped < 0) return std::nullopt;
    }
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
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
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string line;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd in{fd, POLLIN, 0};
        const int ready = ::poll(&in, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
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
