#include "frame_trace.hpp"

#include "console.hpp"
#include "test_cases.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

struct PrintableCase {
    const char* name;
    std::string data;
    std::string shown;
};

class Printable : public testing::TestWithParam<PrintableCase> {};

TEST_P(Printable, EscapesWhatWouldBreakTheLine) { EXPECT_EQ(frame_trace::printable(GetParam().data), GetParam().shown); }

// Plain runs are passed eight bytes at a time: the rows put escapes at the
// start, the middle and the end of such runs, and in the bytes after them.
INSTANTIATE_TEST_SUITE_P(
    Rows, Printable,
    testing::Values(
        PrintableCase{"empty", "", ""},
        PrintableCase{"plainShort", "GO", "GO"},
        PrintableCase{"plainLong", "Cue 12.5 start, then 13", "Cue 12.5 start, then 13"},
        PrintableCase{"frame", "MESSAGE\ndestination:/topic/qlab/1\n\nGO\0"s,
                      "MESSAGE\\ndestination:/topic/qlab/1\\n\\nGO\\0"},
        PrintableCase{"backslashes", "a\\b\\\\c", "a\\\\b\\\\\\\\c"},
        PrintableCase{"carriageReturnAndTab", "x\r\ty", "x\\r\\x09y"},
        PrintableCase{"controlAtEachEndOfAWord", "\x01" "abcdef" "\x1f" "ghijklm" "\x7f", "\\x01abcdef\\x1fghijklm\x7f"},
        PrintableCase{"spaceAndTildeArePlain", " ~ ~ ~ ~ ~", " ~ ~ ~ ~ ~"},
        PrintableCase{"utf8IsKept", "Bühne ☂ — 開始 \n", "Bühne ☂ — 開始 \\n"},
        PrintableCase{"cutAfterAKilobyte", std::string(1024, 'a') + "\n", std::string(1024, 'a') + "..."},
        PrintableCase{"escapesInTheCutPartDoNotCount", std::string(1023, 'a') + "\\\n", std::string(1023, 'a') + "\\\\..."}),
    CaseName());

// The byte's own reading, one at a time.
std::string shownAlone(unsigned char c) {
    static constexpr char hex[] = "0123456789abcdef";
    switch (c) {
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\0': return "\\0";
    case '\\': return "\\\\";
    default: return c < 0x20 ? std::string{'\\', 'x', hex[c >> 4], hex[c & 0xf]} : std::string(1, static_cast<char>(c));
    }
}

// Every byte value, at every place of two words and the tail after them.
TEST(PrintableBytes, EachByteAtEachPlaceReadsAsItDoesAlone) {
    for (int value = 0; value < 256; ++value) {
        const auto c = static_cast<unsigned char>(value);
        for (std::size_t at = 0; at < 19; ++at) {
            std::string data(19, 'p');
            data[at] = static_cast<char>(c);
            const std::string expected = std::string(at, 'p') + shownAlone(c) + std::string(18 - at, 'p');
            ASSERT_EQ(frame_trace::printable(data), expected) << "byte " << value << " at " << at;
        }
    }
}

// A frame's line is rendered by the console's writer from a copy of the
// frame; the copy must keep what tells of a cut. The observer sees the line
// as the output will show it.
TEST(FrameLine, ShowsTheSizeAndTheDataAsPrintableUpToTheCut) {
    frame_trace::enable();
    std::vector<std::string> lines;
    console::setObserver([&](std::string_view line) { lines.emplace_back(line); });
    const std::string frame = "MESSAGE\ncontent-length:2\n\nGO\0"s;
    const std::string whole(1024, 'k'), cut = std::string(1023, 'k') + "\n\n";
    frame_trace::frame("<", "text", frame);
    frame_trace::frame(">", "binary", whole);
    frame_trace::frame("<", "text", cut);
    console::setObserver({});
    EXPECT_THAT(lines, testing::ElementsAre("< text (29 bytes): MESSAGE\\ncontent-length:2\\n\\nGO\\0",
                                            "> binary (1024 bytes): " + whole,
                                            "< text (1025 bytes): " + std::string(1023, 'k') + "\\n..."));
}

}  // namespace
