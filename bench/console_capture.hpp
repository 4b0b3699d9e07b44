#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// The relay writes its console lines to standard output; for a run they go to
// a file, as an operator's log would, and the benchmark keeps the terminal.
class ConsoleCapture {
public:
    explicit ConsoleCapture(std::string path);
    ~ConsoleCapture();
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

    // The terminal (or whatever standard output was at start).
    std::FILE* terminal() const { return terminal_; }
    const std::string& path() const { return path_; }

    // Empties the file and points standard output at it.
    void restart();
    // What the relay has written since restart().
    std::string contents();

private:
    std::string path_;
    std::FILE* terminal_ = nullptr;
};

// Checks that the console holds, for each trigger first .. first+count-1 in
// turn, the frame's trace, "Got message: '{trigger}'" (when withGotMessage),
// ">> Sending trigger {trigger} to Qlab" and "<< Sent trigger {trigger}
// successfully to Qlab", each whole on its own line and in that order. Returns
// what is wrong, or an empty text.
std::string checkRelayConsole(const std::string& console, std::uint32_t first, std::uint32_t count,
                              bool withGotMessage);
