#pragma once

// A second reading of incoming messages, written apart from the relay's reader
// and as plainly as possible (indexes, copies, no shared helpers), so that the
// fuzzers judge the relay against something that is not the relay itself.

#include <cstddef>
#include <string>
#include <vector>

struct NaiveFrame {
    std::string command;
    std::vector<std::string> headerLines;  // as on the wire, CR removed
    std::string body;
    bool readable = false;  // false: the reading stopped in this frame
};

// Every frame of the message in order; the last one may be unreadable, then
// nothing after it is read. Line ends alone make no frame.
inline std::vector<NaiveFrame> naiveFrames(const std::string& m) {
    std::vector<NaiveFrame> frames;
    std::size_t i = 0;
    const std::size_t n = m.size();
    for (;;) {
        while (i < n && (m[i] == '\n' || m[i] == '\r')) ++i;
        if (i == n) return frames;
        NaiveFrame frame;
        // The command line.
        std::size_t end = m.find('\n', i);
        if (end == std::string::npos) {
            frames.push_back(frame);
            return frames;
        }
        std::string line = m.substr(i, end - i);
        if (!line.empty() && line[line.size() - 1] == '\r') line.erase(line.size() - 1);
        if (line.empty() || line.find('\0') != std::string::npos) {
            frames.push_back(frame);
            return frames;
        }
        frame.command = line;
        i = end + 1;
        // The header lines, up to an empty one.
        bool ended = false;
        while (!ended) {
            end = m.find('\n', i);
            if (end == std::string::npos) {
                frames.push_back(frame);
                return frames;
            }
            line = m.substr(i, end - i);
            if (!line.empty() && line[line.size() - 1] == '\r') line.erase(line.size() - 1);
            i = end + 1;
            if (line.empty()) ended = true;
            else frame.headerLines.push_back(line);
        }
        // content-length: the first such line; digits only, else none.
        bool hasLength = false;
        std::size_t length = 0;
        bool lengthTooLarge = false;
        for (const std::string& h : frame.headerLines) {
            if (h.compare(0, 15, "content-length:") != 0 || h.size() < 15) continue;
            const std::string digits = h.substr(15);
            bool allDigits = !digits.empty();
            for (char c : digits)
                if (c < '0' || c > '9') allDigits = false;
            if (allDigits) {
                hasLength = true;
                for (char c : digits) {
                    if (length > (n + 1) / 10 + 1) lengthTooLarge = true;
                    else length = length * 10 + static_cast<std::size_t>(c - '0');
                }
            }
            break;
        }
        // The body: to the first NUL at or after the length's offset, else to
        // the first NUL at all.
        std::size_t bodyEnd = std::string::npos;
        if (hasLength && !lengthTooLarge && i + length < n) {
            for (std::size_t k = i + length; k < n && bodyEnd == std::string::npos; ++k)
                if (m[k] == '\0') bodyEnd = k;
        }
        if (bodyEnd == std::string::npos) {
            for (std::size_t k = i; k < n && bodyEnd == std::string::npos; ++k)
                if (m[k] == '\0') bodyEnd = k;
        }
        if (bodyEnd == std::string::npos) {
            frames.push_back(frame);
            return frames;
        }
        frame.body = m.substr(i, bodyEnd - i);
        frame.readable = true;
        frames.push_back(frame);
        i = bodyEnd + 1;
    }
}

// The raw value of the first header line of that name, or nothing.
inline bool naiveHeader(const NaiveFrame& frame, const std::string& name, std::string& value) {
    for (const std::string& h : frame.headerLines) {
        if (h.size() > name.size() && h.compare(0, name.size(), name) == 0 && h[name.size()] == ':') {
            value = h.substr(name.size() + 1);
            return true;
        }
    }
    return false;
}
