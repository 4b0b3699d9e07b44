#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Each trigger of a run carries its sequence number, so a datagram can be
// matched to the moment its frame was written.
inline constexpr std::string_view TRIGGER_PREFIX = "cue ";

inline void appendTriggerText(std::string& out, std::uint32_t seq) {
    char digits[16];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, seq);
    out.append(TRIGGER_PREFIX);
    out.append(digits, end);
}

inline std::optional<std::uint32_t> parseTriggerText(std::string_view text) {
    if (text.substr(0, TRIGGER_PREFIX.size()) != TRIGGER_PREFIX) return std::nullopt;
    text.remove_prefix(TRIGGER_PREFIX.size());
    std::uint32_t seq = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seq);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return seq;
}
