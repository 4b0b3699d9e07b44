#include "system_log_entries.hpp"

#include <charconv>

namespace console {
namespace {

// The length of the well-formed UTF-8 sequence that starts at `at` (1 to 4),
// or 0 when the byte there starts none: a stray continuation byte, an
// overlong form, a surrogate, a code point past U+10FFFF or a cut sequence.
std::size_t sequenceLength(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return 1;
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (text.size() - at < length) return 0;
    if (byte(1) < low || byte(1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    return length;
}

// One unit of the line that is never cut: a character, or a byte that is escaped.
struct Unit {
    std::size_t bytes;    // in the line
    std::size_t escaped;  // in the entry
};

Unit unitAt(std::string_view text, std::size_t at) {
    const char c = text[at];
    if (c == '\\' || c == '\0') return {1, 2};
    const std::size_t length = sequenceLength(text, at);
    if (length == 0) return {1, 4};
    return {length, length};
}

// Where the piece that starts at `start` ends: as many whole units as fit.
// Every unit is far smaller than the limit, so each piece takes at least one.
std::size_t pieceEnd(std::string_view text, std::size_t start) {
    std::size_t size = 0;
    std::size_t at = start;
    while (at < text.size()) {
        const Unit unit = unitAt(text, at);
        if (size + unit.escaped > SYSTEM_LOG_TEXT_LIMIT) break;
        size += unit.escaped;
        at += unit.bytes;
    }
    return at;
}

// "[" digits "/" digits "] ": how a piece's entry begins.
bool beginsLikeAPiece(std::string_view text) {
    std::size_t at = 0;
    const auto digits = [&] {
        const std::size_t first = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
        return at > first;
    };
    const auto literal = [&](char c) {
        if (at >= text.size() || text[at] != c) return false;
        ++at;
        return true;
    };
    return literal('[') && digits() && literal('/') && digits() && literal(']') && literal(' ');
}

void appendNumber(std::string& out, std::size_t value) {
    char digits[20];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, result.ptr);
}

void appendEscaped(std::string& out, std::string_view text, std::size_t start, std::size_t end) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::size_t at = start;
    while (at < end) {
        const Unit unit = unitAt(text, at);
        const char c = text[at];
        if (c == '\\') {
            out.append("\\\\");
        } else if (c == '\0') {
            out.append("\\0");
        } else if (unit.escaped != unit.bytes) {
            const auto byte = static_cast<unsigned char>(c);
            out.append("\\x");
            out.push_back(HEX[byte >> 4]);
            out.push_back(HEX[byte & 0x0F]);
        } else {
            out.append(text, at, unit.bytes);
        }
        at += unit.bytes;
    }
}

}  // namespace

SystemLogEntries::SystemLogEntries(std::string_view line) : line_(line) {
    std::size_t at = 0;
    do {
        at = pieceEnd(line_, at);
        ++count_;
    } while (at < line_.size());
    numbered_ = count_ > 1 || beginsLikeAPiece(line_);
}

bool SystemLogEntries::next(std::string& entry) {
    if (given_ == count_) return false;
    ++given_;
    entry.clear();
    if (numbered_) {
        entry.push_back('[');
        appendNumber(entry, given_);
        entry.push_back('/');
        appendNumber(entry, count_);
        entry.append("] ");
    }
    const std::size_t end = pieceEnd(line_, position_);
    appendEscaped(entry, line_, position_, end);
    position_ = end;
    return true;
}

}  // namespace console
