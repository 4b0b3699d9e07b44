/*
 * Goes through captured console text in one pass. Each line is classified into a stage and a
 * trigger number, other lines are passed over, and a counter per stage holds the trigger due next
 * there. A line must match its own counter and follow the same trigger's line of the stage before;
 * at the end the counters show whether any lines are missing.
 */
#include "console_check.hpp"

#include "trigger_text.hpp"

#include <array>
#include <optional>
#include <string_view>

namespace {

// A trigger's lines must appear in this order: the check finds the stage before by subtracting 1.
// The values also index the names and the counters, and STAGES is their number.
enum Stage { TRACE, GOT, SENDING, SENT, STAGES };

const char* stageName(int stage) {
    static constexpr std::array<const char*, STAGES> names{"frame trace", "\"Got message\"",
                                                          "\">> Sending trigger\"", "\"<< Sent trigger\""};
    return names[stage];
}

std::optional<std::uint32_t> between(std::string_view line, std::string_view prefix, std::string_view suffix) {
    // The length test keeps prefix and suffix from sharing characters: "Got message: '" alone has
    // 14, starts with the prefix and ends with the suffix, but 15 are needed.
    if (line.size() < prefix.size() + suffix.size() || line.substr(0, prefix.size()) != prefix ||
        line.substr(line.size() - suffix.size()) != suffix)
        return std::nullopt;
    return parseTriggerText(line.substr(prefix.size(), line.size() - prefix.size() - suffix.size()));
}

// The stage a line belongs to and its trigger, if it is one of the four.
std::optional<std::pair<Stage, std::uint32_t>> classify(std::string_view line) {
    if (auto seq = between(line, "Got message: '", "'")) return std::pair{GOT, *seq};
    if (auto seq = between(line, ">> Sending trigger ", " to Qlab")) return std::pair{SENDING, *seq};
    if (auto seq = between(line, "<< Sent trigger ", " successfully to Qlab")) return std::pair{SENT, *seq};
    if (line.substr(0, 8) == "< text (" && line.find("): MESSAGE\\n") != std::string_view::npos) {
        // The traced frame ends with its body and the NUL, shown escaped.
        auto bodyAt = line.rfind("\\n\\n");
        if (bodyAt == std::string_view::npos) return std::nullopt;
        if (auto seq = between(line.substr(bodyAt), "\\n\\n", "\\0")) return std::pair{TRACE, *seq};
    }
    return std::nullopt;
}

}  // namespace

std::string checkRelayConsole(const std::string& console, std::uint32_t first, std::uint32_t count,
                              bool withGotMessage) {
    std::array<std::uint32_t, STAGES> next;
    next.fill(first);
    std::string_view rest = console;
    std::size_t lineNumber = 0;
    while (!rest.empty()) {
        auto end = rest.find('\n');
        if (end == std::string_view::npos) return "the console ends inside a line";
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end + 1);
        ++lineNumber;
        auto kind = classify(line);
        if (!kind) continue;
        auto [stage, seq] = *kind;
        if (stage == GOT && !withGotMessage) continue;
        // Equality catches gaps, repeats and swaps alike: with 5 due, a 6 is a gap and a 4 a
        // repeat.
        if (seq != next[stage])
            return "line " + std::to_string(lineNumber) + ": " + stageName(stage) + " of trigger " +
                   std::to_string(seq) + " where trigger " + std::to_string(next[stage]) + " was due";
        int before = stage - 1;
        if (before == GOT && !withGotMessage) --before;
        // A counter is one past the last trigger seen, so when "Sent" 7 comes, the sending counter
        // must already be 8; at 7 that line is still to come.
        if (before >= 0 && next[before] <= seq)
            return "line " + std::to_string(lineNumber) + ": " + stageName(stage) + " of trigger " +
                   std::to_string(seq) + " before its " + stageName(before);
        ++next[stage];
    }
    for (int stage = 0; stage < STAGES; ++stage) {
        if (stage == GOT && !withGotMessage) continue;
        // With first 100 and count 50, a counter that stopped at 148 gives 48 lines for 50
        // triggers.
        if (next[stage] != first + count)
            return std::to_string(next[stage] - first) + " " + stageName(stage) + " lines for " +
                   std::to_string(count) + " triggers";
    }
    return {};
}
