#include "console_recorder.hpp"

#include "console.hpp"

#include <string_view>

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

}  // namespace

ConsoleRecorder::ConsoleRecorder() {
    console::setObserver([this](std::string_view block) { record(block); });
}

ConsoleRecorder::~ConsoleRecorder() { console::setObserver({}); }

void ConsoleRecorder::record(std::string_view block) {
    {
        std::lock_guard lock(mutex_);
        blocks_.emplace_back(block);
    }
    changed_.notify_all();
}

bool ConsoleRecorder::waitFor(const std::string& line, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    std::size_t checked = 0;  // blocks already searched, so a long log is searched once
    return changed_.wait_for(lock, timeout, [&] {
        for (; checked < blocks_.size(); ++checked) {
            if (holdsLine(blocks_[checked], line)) return true;
        }
        return false;
    });
}

std::vector<std::string> ConsoleRecorder::lines() const {
    std::lock_guard lock(mutex_);
    return blocks_;
}
