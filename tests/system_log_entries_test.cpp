// How a console line is cut and escaped for the system log: each row's entries
// exactly, and for every row and many made-up lines, that a reader following
// the documented rule gets the line back byte for byte.
#include "system_log_entries.hpp"

#include "child_process.hpp"
#include "temp_folder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

using namespace std::string_literals;
using ::testing::ElementsAreArray;

namespace {

// The rows below spell the limit out as runs of 897 to 900 bytes, so they hold only while this
// constant is 900. It bounds an entry's escaped text; a piece's "[k/n] " prefix comes on top.
constexpr std::size_t LIMIT = console::SYSTEM_LOG_TEXT_LIMIT;

// Drains the entries through next(), then checks count() against the number really produced and
// that next() keeps answering false once the end is reached.
std::vector<std::string> entriesOf(const std::string& line) {
    console::SystemLogEntries entries(line);
    std::vector<std::string> all;
    // Starts non-empty so that a next() that appended to its argument, or left it alone for an
    // empty line, would show in the first entry.
    std::string entry = "left over from an earlier line";
    while (entries.next(entry)) all.push_back(entry);
    EXPECT_EQ(all.size(), entries.count());
    EXPECT_FALSE(entries.next(entry)) << "an entry after the last";
    return all;
}

// The reader's side, as the header and the README describe it.
struct Piece {
    // number counts from 1 up to count; text is still escaped.
    std::size_t number, count;
    std::string text;
};

// Gives nothing for an entry that is a whole line. "[2/2] b" yields {2, 2, "b"}, while "[x/6] cue"
// stops at the first number because no digit follows the bracket.
std::optional<Piece> asPiece(const std::string& entry) {
    std::size_t at = 0;
    // Reads digits from the shared position and leaves it on the first byte after them, so the
    // calls must follow the order of the prefix.
    const auto number = [&]() -> std::optional<std::size_t> {
        const std::size_t first = at;
        while (at < entry.size() && entry[at] >= '0' && entry[at] <= '9') ++at;
        if (at == first) return std::nullopt;
        return std::stoul(entry.substr(first, at - first));
    };
    if (entry.empty() || entry[at++] != '[') return std::nullopt;
    const auto k = number();
    if (!k || at >= entry.size() || entry[at++] != '/') return std::nullopt;
    const auto n = number();
    // The position is at most the entry's size here, which compare() accepts; an entry that ends
    // early compares as different.
    if (!n || entry.compare(at, 2, "] ") != 0) return std::nullopt;
    return Piece{*k, *n, entry.substr(at + 2)};
}

// One pass from left to right, so an escaped backslash is used up before the byte after it is
// looked at: two backslashes and a 0 give a backslash and a 0, not a NUL.
std::string unescape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        // The question mark stands for a missing next byte, so a lone backslash at the end falls
        // through to the failure below.
        const char kind = i + 1 < text.size() ? text[i + 1] : '?';
        if (kind == '\\' || kind == '0') {
            out += kind == '0' ? '\0' : '\\';
            i += 1;
        } else if (kind == 'x' && i + 3 < text.size()) {
            // Both digits are known to exist here. "FF" becomes 255 and then the single byte 0xFF;
            // the index then skips three, and the loop's own step does the fourth.
            out += static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            ADD_FAILURE() << "a backslash that starts no escape at " << i;
        }
    }
    return out;
}

// Rebuilds the lines of one thread from its entries. expected is 1 exactly when no line is half
// read, which is what the checks for a stray whole line and for a missing end rely on.
std::vector<std::string> join(const std::vector<std::string>& entries) {
    std::vector<std::string> lines;
    std::string pieces;
    std::size_t expected = 1;
    for (const std::string& entry : entries) {
        const std::optional<Piece> piece = asPiece(entry);
        if (!piece) {
            EXPECT_EQ(expected, 1u) << "a whole line amid the pieces of another";
            lines.push_back(unescape(entry));
            continue;
        }
        EXPECT_EQ(piece->number, expected) << "pieces out of order";
        pieces += piece->text;
        // Follows the number just read rather than counting on, so a gap is reported once: after
        // 1, 3, 4 only the 3 fails.
        expected = piece->number + 1;
        // A "[1/1] " piece completes at once, which is how "[1/1] [2/6] cue" comes back as the
        // line "[2/6] cue". Unescaping waits until all pieces are joined.
        if (piece->number == piece->count) {
            lines.push_back(unescape(pieces));
            pieces.clear();
            expected = 1;
        }
    }
    EXPECT_EQ(expected, 1u) << "the last line's pieces end early";
    return lines;
}

// Well-formed UTF-8 read as code points (an independent reading of what the
// log needs), and no NUL.
bool isLogText(const std::string& text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead == 0) return false;
        // The leading bits give the length: 0xE2 >> 4 is 14, so three bytes. A continuation byte,
        // or a lead from 0xF8 up, gets 0 and is refused.
        const std::size_t length = lead < 0x80 ? 1 : lead >> 5 == 6 ? 2 : lead >> 4 == 14 ? 3 : lead >> 3 == 30 ? 4 : 0;
        if (length == 0 || i + length > text.size()) return false;
        // The mask keeps the lead's payload bits: 0x0F for three bytes. For "☂" (E2 98 82) that
        // leaves 2, and the two following bytes turn it into 0x98 and then 0x2602.
        std::uint32_t point = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if (next >> 6 != 2) return false;
            point = point << 6 | (next & 0x3F);
        }
        // Indexed by length, the smallest point that needs that many bytes. C0 AF decodes to 0x2F,
        // below 0x80, and is refused as overlong; ED A0 80 gives the surrogate 0xD800, and F4 90
        // 80 80 gives 0x110000, past the last point.
        const std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (point < smallest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

// Every entry fits, is text the log keeps whole, and the entries join back to the line.
void expectJoinsBack(const std::string& line) {
    const std::vector<std::string> entries = entriesOf(line);
    for (const std::string& entry : entries) {
        const std::optional<Piece> piece = asPiece(entry);
        // The prefix is left out of the measure, as only the text counts toward the limit.
        EXPECT_LE((piece ? piece->text : entry).size(), LIMIT);
        EXPECT_TRUE(isLogText(entry)) << "an entry the log would not keep whole";
    }
    // Exactly one line must come back, even for an empty line, which therefore needs one empty
    // entry rather than none.
    EXPECT_THAT(join(entries), ElementsAreArray({line}));
}

// Repeats text of several bytes, which the string constructor taking a count and a char cannot do.
std::string times(std::size_t count, const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += text;
    return out;
}

// These fillers leave 1, 0 and 2 bytes free before the limit, so what a row appends decides
// whether it still fits: 898 + 3 bytes of "☂" make 901, and the character moves whole to the next
// piece.
const std::string a899 = std::string(899, 'a');
const std::string a900 = std::string(900, 'a');
const std::string a898 = std::string(898, 'a');
// Plain ASCII without escapes, 19 + 65507 + 8 = 65534 bytes, so dividing by the limit and rounding
// up gives the exact number of pieces: 73 at 900 bytes each.
const std::string biggestTrigger = ">> Sending trigger " + std::string(65507, 'x') + " to Qlab";

struct Row {
    const char* name;
    std::string line;
    // The row for an empty line holds one empty string, not an empty list, so its entry is still
    // compared.
    std::vector<std::string> entries;  // empty: only their count is given
    std::size_t count;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in place of its
// contents.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class SystemLogEntries : public ::testing::TestWithParam<Row> {};

// The exact entries pin where the cuts fall and how bytes are escaped; joining back then checks
// the same line through the reader's side.
TEST_P(SystemLogEntries, CutsAndEscapesTheLineAsDocumented) {
    const Row& row = GetParam();
    const std::vector<std::string> entries = entriesOf(row.line);
    if (!row.entries.empty()) {
        EXPECT_THAT(entries, ElementsAreArray(row.entries));
    }
    EXPECT_EQ(entries.size(), row.count);
    expectJoinsBack(row.line);
}

// "é" takes 2 bytes, "☂" 3, "😀" 4.
INSTANTIATE_TEST_SUITE_P(
    Rows, SystemLogEntries,
    ::testing::Values(
        Row{"ShortLineUnchanged", "<< Sent trigger Cue 12.5 start successfully to Qlab",
            {"<< Sent trigger Cue 12.5 start successfully to Qlab"}, 1},
        Row{"EmptyLine", "", {""}, 1},
        Row{"ExactlyAtTheLimit", a900, {a900}, 1},
        Row{"OneByteOver", a900 + "b", {"[1/2] " + a900, "[2/2] b"}, 2},
        Row{"TwoByteCharacterAcrossTheLimit", a899 + "éb", {"[1/2] " + a899, "[2/2] éb"}, 2},
        Row{"ThreeByteCharacterAcrossTheLimit", a898 + "☂", {"[1/2] " + a898, "[2/2] ☂"}, 2},
        Row{"ThreeByteCharacterEndingAtTheLimit", std::string(897, 'a') + "☂z",
            {"[1/2] " + std::string(897, 'a') + "☂", "[2/2] z"}, 2},
        Row{"FourByteCharacters", times(226, "😀"), {"[1/2] " + times(225, "😀"), "[2/2] 😀"}, 2},
        Row{"FourByteCharacterAcrossTheLimit", a898 + "😀", {"[1/2] " + a898, "[2/2] 😀"}, 2},
        Row{"NulEscaped", "tab\tand \0 NUL"s, {"tab\tand \\0 NUL"}, 1},
        Row{"BackslashEscaped", "C:\\cues\\0", {"C:\\\\cues\\\\0"}, 1},
        Row{"EscapesCountTowardTheLimit", std::string(450, '\0'), {times(450, "\\0")}, 1},
        Row{"EscapeNeverCut", std::string(451, '\0'), {"[1/2] " + times(450, "\\0"), "[2/2] \\0"}, 2},
        Row{"InvalidBytesEscaped", "a\xFF" "b\x80" "c\xC0\xAF" "d\xED\xA0\x80" "e\xF4\x90\x80\x80",
            {"a\\xFFb\\x80c\\xC0\\xAFd\\xED\\xA0\\x80e\\xF4\\x90\\x80\\x80"}, 1},
        Row{"CutSequenceAtTheEnd", "ends in \xE2\x98", {"ends in \\xE2\\x98"}, 1},
        Row{"InvalidByteAcrossTheLimit", a898 + "\xFF", {"[1/2] " + a898, "[2/2] \\xFF"}, 2},
        Row{"OnlyInvalidBytesStillProgress", std::string(1000, '\xFE'),
            {"[1/5] " + times(225, "\\xFE"), "[2/5] " + times(225, "\\xFE"), "[3/5] " + times(225, "\\xFE"),
             "[4/5] " + times(225, "\\xFE"), "[5/5] " + times(100, "\\xFE")}, 5},
        Row{"LineThatLooksLikeAPiece", "[2/6] cue", {"[1/1] [2/6] cue"}, 1},
        Row{"BracketsThatAreNoPiece", "[x/6] cue", {"[x/6] cue"}, 1},
        Row{"BiggestTrigger", biggestTrigger, {}, (biggestTrigger.size() + LIMIT - 1) / LIMIT}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// Made-up lines around the limit, drawn from the bytes that matter: plain
// text, 2- to 4-byte characters, backslashes, NULs, stray and cut sequences,
// and the beginning of a piece's prefix.
TEST(SystemLogEntriesProperty, EveryLineJoinsBack) {
    // The "s" suffix keeps the NUL, which would otherwise end the literal and leave an empty part.
    // Neighbouring parts can also combine: E2 98 followed by 80 is a complete character, and "[",
    // "7", "/" can build a prefix.
    const std::vector<std::string> parts = {"a", "z ", "é", "☂", "😀", "\\", "\\0", "\0"s, "\xFF", "\x80",
                                            "\xE2\x98", "\xF0\x9F", "[1/2] ", "[", "/", "]", "7"};
    // A fixed seed repeats the same rounds on the same standard library, so a reported round can
    // be run again.
    std::mt19937 random(1234);
    for (int round = 0; round < 400; ++round) {
        // Zero gives the empty line. The last part may overshoot the wanted length by a few bytes,
        // and escaping can make the text up to four times as long.
        const std::size_t wanted = std::uniform_int_distribution<std::size_t>(0, 4 * LIMIT)(random);
        std::string line;
        std::uniform_int_distribution<std::size_t> part(0, parts.size() - 1);
        while (line.size() < wanted) line += parts[part(random)];
        expectJoinsBack(line);
        // The expectations do not stop the test themselves, so this ends it at the first bad line
        // and names the round.
        if (HasFailure()) {
            ADD_FAILURE() << "round " << round << ", a line of " << line.size() << " bytes";
            return;
        }
    }
}

// The same reading by the script that the macOS job and an operator use, on
// what `log show --style ndjson` gives: the pieces of two threads interleaved.
std::string jsonString(const std::string& text) {
    // Bytes from 0x80 up are copied as they are, so the text must already be UTF-8, as the entries
    // are. The unsigned cast below keeps such bytes from counting as control characters where char
    // is signed.
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            static constexpr char HEX[] = "0123456789abcdef";
            out += "\\u00";
            out += HEX[c >> 4];
            out += HEX[c & 0x0F];
        } else {
            out += c;
        }
    }
    return out + "\"";
}

TEST(SystemLogLinesScript, JoinsEachThreadsPiecesAndUndoesTheEscapes) {
    // The two threads share no line, because the script's output is sorted back to its thread by
    // content alone. The long lines take several pieces each, so their pieces really do
    // interleave.
    const std::vector<std::string> lines[2] = {
        {"Starting new websocket Thread", ">> Sending trigger " + std::string(2000, 'x') + "\0\\\xFF"s + " to Qlab",
         "[3/4] looks like a piece", ""},
        {std::string(897, 'a') + "\u2602" + std::string(1000, '\0'), "\xC0\xAF\\0 not a NUL", biggestTrigger}};
    std::vector<std::vector<std::string>> entries[2];
    for (int thread = 0; thread < 2; ++thread)
        for (const std::string& line : lines[thread]) entries[thread].push_back(entriesOf(line));

    TempFolder folder("relay-log");
    const std::string input = (folder.path() / "log.ndjson").string();
    const std::string output = (folder.path() / "lines.txt").string();
    {
        // The stream lives in a block of its own: leaving it flushes and closes the file before
        // the script gets to read it.
        std::ofstream log(input, std::ios::binary);
        // One entry of each thread in turn, as the log may interleave them.
        std::size_t next[2][2] = {};  // [thread] = {line, entry}
        // A pass in which neither thread has an entry left writes nothing and ends the loop.
        for (bool more = true; more;) {
            more = false;
            for (int thread = 0; thread < 2; ++thread) {
                // Bound by reference, so advancing them below moves this thread's place in the
                // table.
                auto& [line, entry] = next[thread];
                if (line == entries[thread].size()) continue;
                more = true;
                // Both threads carry the same process ID, so only the thread ID can tell their
                // pieces apart.
                log << R"({"processID":42,"threadID":)" << 100 + thread << R"(,"eventMessage":)"
                    << jsonString(entries[thread][line][entry]) << "}\n";
                // After a line's last entry, moves to the first entry of the next line.
                if (++entry == entries[thread][line].size()) ++line, entry = 0;
            }
        }
        // A record without a message; anything printed for it would turn up as an extra line in
        // the comparison below.
        log << R"({"count":12,"finished":1})" << "\n";
    }
    // Close-on-exec keeps these descriptors from leaking into the child beyond the standard input
    // and output it is given.
    const int in = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(in, 0);
    ASSERT_GE(out, 0);
    ChildProcess script({.argv = {"python3", std::string(RELAY_SOURCE_DIR) + "/scripts/system_log_lines.py"},
                         .env = {},
                         .stdinFd = in,
                         .stdoutFd = out});
    ::close(in);
    ::close(out);
    // Far above the moment the script takes; a hang fails here, with the script ended.
    constexpr auto scriptCeiling = std::chrono::seconds(60);
    const std::optional<int> status = script.wait(scriptCeiling);
    // Must come before the status is dereferenced, as a time-out leaves it empty.
    ASSERT_TRUE(status.has_value()) << "the script did not end within " << scriptCeiling.count() << " s";
    ASSERT_EQ(*status, 0);

    std::ifstream result(output, std::ios::binary);
    // Braces are needed: with parentheses this would declare a function.
    const std::string text{std::istreambuf_iterator<char>(result), std::istreambuf_iterator<char>()};
    std::vector<std::string> printed;
    // An empty line between two newlines is kept, which the first thread's last line needs, while
    // the newline that ends the output adds no line.
    for (std::size_t start = 0, end; start < text.size(); start = end + 1) {
        end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        printed.push_back(text.substr(start, end - start));
    }
    // Each thread's lines in their order; the two threads' lines mixed as their last pieces came.
    std::vector<std::string> ofThread[2];
    for (const std::string& line : printed) {
        // A line that belongs to neither thread lands with the second, where it fails the
        // comparison instead of going unnoticed.
        const bool first = std::find(lines[0].begin(), lines[0].end(), line) != lines[0].end();
        ofThread[first ? 0 : 1].push_back(line);
    }
    EXPECT_THAT(ofThread[0], ElementsAreArray(lines[0]));
    EXPECT_THAT(ofThread[1], ElementsAreArray(lines[1]));
}

}  // namespace
