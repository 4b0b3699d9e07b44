#include "console_capture.hpp"

#include "console.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace {

bool holdsLine(std::string_view block, std::string_view line) {
    if (block == line) return true;  // a line that itself holds line ends
    for (std::size_t start = 0;;) {
        const std::size_t end = block.find('\n', start);
        if (block.substr(start, end - start) == line) return true;
        if (end == std::string_view::npos) return false;
        start = end + 1;
    }
}

// The console's writer thread may still hold lines for the descriptor that
// standard output is about to leave, or that is about to be read.
constexpr auto DRAIN_LIMIT = std::chrono::seconds(10);

}  // namespace

ConsoleCapture::ConsoleCapture(Options options) : path_(std::move(options.path)) {
    if (options.toFile) {
        if (path_.empty()) {
            path_ = (std::filesystem::temp_directory_path() / "relay-console-XXXXXX").string();
            const int fd = ::mkstemp(path_.data());
            if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create the console file");
            ::close(fd);
            removeFile_ = true;
        }
        std::fflush(stdout);
        terminal_ = ::fdopen(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3), "w");
        if (!terminal_) throw std::system_error(errno, std::generic_category(), "cannot keep standard output");
        restart();
    }
    if (options.record) {
        recording_ = true;
        console::setObserver([this](std::string_view block) { record(block); });
    }
}

ConsoleCapture::~ConsoleCapture() {
    if (recording_) console::setObserver({});
    if (terminal_) {
        restore();
        std::fclose(terminal_);
    }
    if (removeFile_) std::remove(path_.c_str());
}

void ConsoleCapture::record(std::string_view block) {
    {
        std::lock_guard lock(mutex_);
        blocks_.emplace_back(block);
    }
    changed_.notify_all();
}

bool ConsoleCapture::waitFor(const std::string& line, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    std::size_t checked = 0;  // blocks already searched, so a long log is searched once
    return changed_.wait_for(lock, timeout, [&] {
        for (; checked < blocks_.size(); ++checked) {
            if (holdsLine(blocks_[checked], line)) return true;
        }
        return false;
    });
}

std::optional<std::string> ConsoleCapture::waitForMatch(const std::function<bool(std::string_view block)>& matches,
                                                        std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    std::size_t checked = 0;
    std::optional<std::string> found;
    changed_.wait_for(lock, timeout, [&] {
        for (; checked < blocks_.size(); ++checked) {
            if (matches(blocks_[checked])) {
                found = blocks_[checked];
                return true;
            }
        }
        return false;
    });
    return found;
}

std::vector<std::string> ConsoleCapture::lines() const {
    std::lock_guard lock(mutex_);
    return blocks_;
}

void ConsoleCapture::restart() {
    if (!terminal_) throw std::logic_error("the console capture writes no file");
    console::drain(DRAIN_LIMIT);
    std::fflush(stdout);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot write the console file " + path_);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
    redirected_ = true;
}

void ConsoleCapture::restore() {
    if (!redirected_) return;
    console::drain(DRAIN_LIMIT);
    std::fflush(stdout);
    ::dup2(::fileno(terminal_), STDOUT_FILENO);
    redirected_ = false;
}

std::string ConsoleCapture::contents() {
    console::drain(DRAIN_LIMIT);
    std::fflush(stdout);
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}
