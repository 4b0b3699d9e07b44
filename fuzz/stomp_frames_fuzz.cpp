// Feeds arbitrary bytes to the frame reader and checks what it returns: a frame
// it accepted must read back the same once written out again, and any header
// value without NUL must survive the SUBSCRIBE builder's escaping.
#include "fuzz_check.hpp"
#include "stomp_frames.hpp"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace {

void appendEscaped(std::string& out, std::string_view text) {
    for (char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case ':': out += "\\c"; break;
        default: out += c;
        }
    }
}

// CR LF line ends, so that a command or a value that itself ends in CR keeps it.
std::string writeOut(const Frame& frame) {
    const bool escaped = frame.command != "CONNECT" && frame.command != "CONNECTED";
    std::string out = frame.command + "\r\n";
    for (const auto& [name, value] : frame.headers) {
        if (escaped) {
            appendEscaped(out, name);
            out += ':';
            appendEscaped(out, value);
        } else {
            out += name + ':' + value;
        }
        out += "\r\n";
    }
    out += "\r\n";
    out += frame.body;
    out += '\0';
    return out;
}

bool sameFrame(const Frame& a, const Frame& b) {
    return a.command == b.command && a.headers == b.headers && a.body == b.body;
}

void checkReadBack(std::string_view input) {
    const ParseResult first = parseFrame(input);
    if (!first.ok()) return;
    if (first.frame.command.empty()) {
        fuzzCheck(first.frame.headers.empty() && first.frame.body.empty(), "a heart-beat yields an empty frame");
        return;
    }
    const ParseResult again = parseFrame(writeOut(first.frame));
    fuzzCheck(again.ok(), "a frame written out from an accepted one is accepted");
    fuzzCheck(sameFrame(first.frame, again.frame), "a frame written out reads back the same");
}

void checkSubscribeEscaping(std::string_view input) {
    if (input.find('\0') != std::string_view::npos) {
        bool refused = false;
        try {
            buildSubscribeFrame(input, "id", "auto");
        } catch (const std::invalid_argument&) {
            refused = true;
        }
        fuzzCheck(refused, "a header value holding NUL is refused");
        return;
    }
    const ParseResult parsed = parseFrame(buildSubscribeFrame(input, "id", "auto"));
    fuzzCheck(parsed.ok() && parsed.frame.command == "SUBSCRIBE", "the SUBSCRIBE frame reads back");
    const std::string* destination = parsed.frame.header("destination");
    fuzzCheck(destination && *destination == input, "the destination survives escaping unchanged");
    fuzzCheck(parsed.frame.headers.size() == 3, "no value adds a header");
}

void checkHeartbeat(std::string_view input) {
    const unsigned long interval = negotiatedHeartbeatMs(10000, input);
    fuzzCheck(interval == 0 || interval >= 10000, "never more often than the client offered");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    checkReadBack(input);
    checkSubscribeEscaping(input);
    checkHeartbeat(input);
    return 0;
}
