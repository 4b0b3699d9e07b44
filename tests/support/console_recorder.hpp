#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// Records what the relay prints, through console::setObserver, while it lives.
// Only one recorder may live at a time, since the console has one observer.
class ConsoleRecorder {
public:
    ConsoleRecorder();
    ~ConsoleRecorder();
    ConsoleRecorder(const ConsoleRecorder&) = delete;
    ConsoleRecorder& operator=(const ConsoleRecorder&) = delete;

    // True once `line` has been printed since the recorder was made, as a whole
    // block or as one line of a block that holds line ends.
    bool waitFor(const std::string& line, std::chrono::milliseconds timeout);

    // Every block in the order printed, each as printLine was given it.
    std::vector<std::string> lines() const;

private:
    void record(std::string_view block);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> blocks_;
};
