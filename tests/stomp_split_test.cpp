#include "stomp_frames.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace std::string_literals;

// readFrame is the path of every trigger: it must read the structure parseFrame
// reads, hand out views into the message itself, leave header lines as on the
// wire, and leave the message used up after its last frame.

struct SplitCase {
    const char* name;
    std::string message;
    std::string command;
    std::string headers;  // raw, escapes and line ends as sent
    std::string body;
};

class ReadFrameOk : public testing::TestWithParam<SplitCase> {};

TEST_P(ReadFrameOk, GivesViewsIntoTheMessage) {
    const auto& c = GetParam();
    std::string_view rest = c.message;
    const FrameView view = readFrame(rest);
    EXPECT_TRUE(rest.empty()) << rest;
    ASSERT_TRUE(view.ok()) << view.error;
    EXPECT_EQ(view.command, c.command);
    EXPECT_EQ(view.headers, c.headers);
    EXPECT_EQ(view.body, c.body);
    const char* begin = c.message.data();
    const char* end = begin + c.message.size();
    for (std::string_view part : {view.command, view.headers, view.body}) {
        if (!part.empty()) {
            EXPECT_TRUE(part.data() >= begin && part.data() + part.size() <= end);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Messages, ReadFrameOk,
    testing::Values(
        SplitCase{"message", "MESSAGE\ndestination:/topic/qlab/1\nsubscription:random_user_123\n\nGO 1\0"s, "MESSAGE",
                  "destination:/topic/qlab/1\nsubscription:random_user_123\n", "GO 1"},
        SplitCase{"escapesLeftAsSent", "MESSAGE\r\ndestination:/a\\cb\\\\c\r\n\r\nx\0"s, "MESSAGE",
                  "destination:/a\\cb\\\\c\r\n", "x"},
        SplitCase{"contentLengthLetsNulsIn", "MESSAGE\ncontent-length:3\n\na\0b\0\n"s, "MESSAGE",
                  "content-length:3\n", "a\0b"s},
        SplitCase{"noHeaders", "\nMESSAGE\n\nline 1\nline 2\0"s, "MESSAGE", "", "line 1\nline 2"},
        SplitCase{"connectedNeverEscaped", "CONNECTED\nserver:a\\b\n\n\0"s, "CONNECTED", "server:a\\b\n", ""},
        // A length that misses the NUL (counted in characters) gives way to the next NUL.
        SplitCase{"lengthInCharacters", "MESSAGE\ncontent-length:5\n\nCue \u2602\0\n"s, "MESSAGE",
                  "content-length:5\n", "Cue \u2602"},
        SplitCase{"lengthPastTheEnd", "MESSAGE\ncontent-length:99\n\nGO\0"s, "MESSAGE", "content-length:99\n", "GO"},
        // Its offset falls among the line ends after the NUL: no NUL from there on.
        SplitCase{"noNulAfterTheOffset", "MESSAGE\ncontent-length:4\n\nGO\0\r\n\n"s, "MESSAGE",
                  "content-length:4\n", "GO"},
        SplitCase{"lengthZero", "MESSAGE\ncontent-length:0\n\n\0\n"s, "MESSAGE", "content-length:0\n", ""},
        SplitCase{"heartBeat", "\r\n", "", "", ""}),
    [](const auto& info) { return info.param.name; });
