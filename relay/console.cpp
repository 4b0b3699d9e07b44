#include "console.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace console {
namespace {

std::mutex& consoleMutex() {
    static std::mutex m;
    return m;
}

LineObserver& observerSlot() {
    static LineObserver observer;
    return observer;
}

}  // namespace

void printLine(std::string_view line) {
    // One write per line: the text stays together even on unbuffered output.
    thread_local std::string buffer;
    buffer.assign(line);
    buffer.push_back('\n');
    std::lock_guard lock(consoleMutex());
    std::fwrite(buffer.data(), 1, buffer.size(), stdout);
    std::fflush(stdout);
    if (auto& observer = observerSlot()) observer(line);
}

void setObserver(LineObserver observer) {
    std::lock_guard lock(consoleMutex());
    observerSlot() = std::move(observer);
}

}  // namespace console
