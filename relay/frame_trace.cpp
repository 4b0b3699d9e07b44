#include "frame_trace.hpp"

#include "console.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace frame_trace {
namespace {

std::atomic<bool> traceOn{false};

constexpr std::size_t MAX_TRACED_BYTES = 1024;

// True when one of the eight bytes in `word` is below 0x20 or a backslash: the
// bytes the trace escapes. Frames are mostly plain text, so eight of them are
// usually passed in one step.
bool anyEscaped(std::uint64_t word) {
    constexpr std::uint64_t ones = 0x0101010101010101u;
    constexpr std::uint64_t highs = 0x8080808080808080u;
    const std::uint64_t control = (word - ones * 0x20) & ~word & highs;
    const std::uint64_t backslashes = word ^ (ones * '\\');
    const std::uint64_t backslash = (backslashes - ones) & ~backslashes & highs;
    return (control | backslash) != 0;
}

char* escapeByte(char ch, char* to) {
    static constexpr char hex[] = "0123456789abcdef";
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != '\\') {
        *to++ = ch;
        return to;
    }
    *to++ = '\\';
    switch (c) {
    case '\n': *to++ = 'n'; break;
    case '\r': *to++ = 'r'; break;
    case '\0': *to++ = '0'; break;
    case '\\': *to++ = '\\'; break;
    default:
        *to++ = 'x';
        *to++ = hex[c >> 4];
        *to++ = hex[c & 0xf];
    }
    return to;
}

void appendPrintable(std::string& out, std::string_view data) {
    const std::string_view shown = data.substr(0, MAX_TRACED_BYTES);
    // Written in place into room for the worst case (every byte as \xNN), then cut to size.
    const std::size_t start = out.size();
    out.resize(start + 4 * shown.size() + 3);
    char* to = out.data() + start;
    const char* from = shown.data();
    const char* const end = from + shown.size();
    while (end - from >= 8) {
        std::uint64_t word;
        std::memcpy(&word, from, 8);
        if (!anyEscaped(word)) {
            std::memcpy(to, from, 8);
            to += 8;
        } else {
            for (int i = 0; i < 8; ++i) to = escapeByte(from[i], to);
        }
        from += 8;
    }
    while (from != end) to = escapeByte(*from++, to);
    if (shown.size() < data.size()) to = std::copy_n("...", 3, to);
    out.resize(static_cast<std::size_t>(to - out.data()));
}

}  // namespace

void enable() { traceOn = true; }

bool enabled() { return traceOn.load(std::memory_order_relaxed); }

void line(std::string_view line) {
    if (enabled()) console::printLine(line);
}

void frame(std::string_view direction, std::string_view kind, std::string_view data) {
    if (!enabled()) return;
    // Every trigger is traced. The head is built in a buffer that stays; the
    // data's escaping is left to the console's writer, so that the frame costs
    // the trigger a copy only. One byte past what is shown tells of a cut.
    thread_local std::string head;
    char digits[24];
    const auto size = std::to_chars(digits, digits + sizeof digits, data.size()).ptr;
    head.assign(direction).append(" ").append(kind).append(" (").append(digits, size).append(" bytes): ");
    console::printLine(head, data.substr(0, MAX_TRACED_BYTES + 1), &appendPrintable);
}

void httpHeader(std::string_view title, std::string_view header) {
    if (!enabled()) return;
    std::string block(title);
    block += '\n';
    for (char c : header)
        if (c != '\r') block += c;
    while (!block.empty() && block.back() == '\n') block.pop_back();
    console::printLine(block);
}

std::string printable(std::string_view data) {
    std::string out;
    appendPrintable(out, data);
    return out;
}

}  // namespace frame_trace
