#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Outside the class so that ConsoleCapture's constructor can default it.
struct ConsoleCaptureOptions {
    // Every line the relay prints, through console::setObserver: lines(), waitFor().
    // Only one capture that records may live at a time: the console has one observer.
    bool record = true;
    // Standard output into a file, as an operator's log would be: contents().
    bool toFile = false;
    std::string path;  // the file; empty: a temporary one, removed at the end
};

// What the relay prints, while the capture lives.
class ConsoleCapture {
public:
    using Options = ConsoleCaptureOptions;

    explicit ConsoleCapture(Options options = {});
    ~ConsoleCapture();
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

    // True once `line` has been printed since the capture was made, as a whole
    // block or as one line of a block that holds line ends.
    bool waitFor(const std::string& line, std::chrono::milliseconds timeout);
    // The first block printed since the capture was made that `matches`, once
    // there is one; nothing on time-out.
    std::optional<std::string> waitForMatch(const std::function<bool(std::string_view block)>& matches,
                                            std::chrono::milliseconds timeout);

    // Every block in the order printed, each as printLine was given it.
    std::vector<std::string> lines() const;

    // With toFile: standard output as it was before (the terminal, say).
    std::FILE* terminal() const { return terminal_; }
    // Empties the file and points standard output at it (again).
    void restart();
    // Points standard output back where it was; the file stays readable.
    void restore();
    // What was written to the file, byte for byte.
    std::string contents();

private:
    void record(std::string_view block);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> blocks_;
    bool recording_ = false;

    std::string path_;
    bool removeFile_ = false;
    std::FILE* terminal_ = nullptr;
    bool redirected_ = false;
};
