// Feeds arbitrary bytes to the frame readers and checks what they return: the
// trigger path's reading must agree with a plain, separate reading, a frame
// parseFrame accepted must read back the same once written out again, and any
// header value without NUL must survive the SUBSCRIBE builder's escaping.
#include "fuzz_check.hpp"
#include "naive_frames.hpp"
#include "stomp_frames.hpp"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Works character by character, so a backslash already in the text is doubled before it can pair
// with the letter after it: a backslash followed by n becomes three characters and reads back as
// those two, not as a line end.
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
    // STOMP 1.2 exempts these two commands from escaping, so a doubled backslash in their headers
    // would read back as two.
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

// Compares the parsed frames rather than the bytes, since the rewritten text may differ from the
// input: LF line ends come back as CR LF, for example. Input that parseFrame refuses has nothing
// to compare.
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

// Frame by frame, as the client reads a message, against the plain reading.
void checkStructure(std::string_view input) {
    const std::vector<NaiveFrame> expected = naiveFrames(std::string(input));
    std::string_view rest = input;
    std::size_t index = 0;
    // Tests at the end, so that even an empty message goes through readFrame once. readFrame moves
    // rest past what it has read, which is what brings the loop to its end.
    do {
        const FrameView frame = readFrame(rest);
        if (frame.ok() && frame.command.empty()) {
            fuzzCheck(rest.empty(), "line ends alone are the end of the message");
            break;
        }
        // Must come before the indexing below: a failed check aborts, so expected is never read
        // past its end.
        fuzzCheck(index < expected.size(), "no frame where the plain reading finds none");
        const NaiveFrame& naive = expected[index++];
        fuzzCheck(frame.ok() == naive.readable, "a frame is readable exactly when the plain reading reads it");
        // Compared for broken frames too. The plain reading keeps a command whose line was
        // complete, so SEND with a line end and nothing more gives SEND, while SEND without one
        // gives an empty command.
        fuzzCheck(frame.command == naive.command, "the same command");
        if (!frame.ok()) {
            fuzzCheck(rest.empty(), "nothing is read after a broken frame");
            break;
        }
        std::vector<std::string> lines;
        std::string_view headers = frame.headers;
        // Relies on the header block ending in a line end: without one, lf would be npos, lf + 1
        // would wrap to 0 and the loop would not advance. One CR at most is dropped per line, as
        // in the plain reading.
        while (!headers.empty()) {
            const auto lf = headers.find('\n');
            std::string line(headers.substr(0, lf));
            if (!line.empty() && line.back() == '\r') line.pop_back();
            lines.push_back(line);
            headers.remove_prefix(lf + 1);
        }
        fuzzCheck(lines == naive.headerLines, "the same header lines");
        fuzzCheck(frame.body == naive.body, "the same body");
    } while (!rest.empty());
    // Catches a reader that stops too early; the check inside the loop catches only surplus
    // frames.
    fuzzCheck(index == expected.size(), "every frame the plain reading finds");
}

// Uses the whole input as the destination. NUL ends a frame and has no escape, so the builder has
// to refuse it; any other byte must come back unchanged.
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
    // A destination of a, a line end and x:1 would show up here as a fourth header if its line end
    // went out unescaped.
    fuzzCheck(parsed.frame.headers.size() == 3, "no value adds a header");
}

// Zero means that no beats were agreed. Otherwise STOMP takes the larger of the two sides'
// figures, so against an offer of 10000 a wish for 15000 gives 15000 and one for 5000 gives 10000.
void checkHeartbeat(std::string_view input) {
    const unsigned long interval = negotiatedHeartbeatMs(10000, input);
    fuzzCheck(interval == 0 || interval >= 10000, "never more often than the client offered");
}

}  // namespace

// Each check reads the same bytes from the start in its own role: message, frame, destination or
// heart-beat value. A broken property aborts within its check, so 0 is returned only when all four
// have held.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    checkStructure(input);
    checkReadBack(input);
    checkSubscribeEscaping(input);
    checkHeartbeat(input);
    return 0;
}
