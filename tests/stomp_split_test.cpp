#include "stomp_frames.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace std::string_literals;

// splitFrame is the path of every trigger: it must read what parseFrame reads,
// hand out views into the message itself, and leave header lines as on the wire.

struct SplitCase {
    const char* name;
    std::string message;
    std::string command;
    std::string headers;  // raw, escapes and line ends as sent
    std::string body;
};

class SplitFrameOk : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitFrameOk, GivesViewsIntoTheMessage) {
    const auto& c = GetParam();
    const FrameView view = splitFrame(c.message);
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
    Messages, SplitFrameOk,
    testing::Values(
        SplitCase{"message", "MESSAGE\ndestination:/topic/qlab/1\nsubscription:random_user_123\n\nGO 1\0"s, "MESSAGE",
                  "destination:/topic/qlab/1\nsubscription:random_user_123\n", "GO 1"},
        SplitCase{"escapesLeftAsSent", "MESSAGE\r\ndestination:/a\\cb\\\\c\r\n\r\nx\0"s, "MESSAGE",
                  "destination:/a\\cb\\\\c\r\n", "x"},
        SplitCase{"contentLengthLetsNulsIn", "MESSAGE\ncontent-length:3\n\na\0b\0\n"s, "MESSAGE",
                  "content-length:3\n", "a\0b"s},
        SplitCase{"noHeaders", "\nMESSAGE\n\nline 1\nline 2\0"s, "MESSAGE", "", "line 1\nline 2"},
        SplitCase{"connectedNeverEscaped", "CONNECTED\nserver:a\\b\n\n\0"s, "CONNECTED", "server:a\\b\n", ""},
        SplitCase{"heartBeat", "\r\n", "", "", ""}),
    [](const auto& info) { return info.param.name; });

struct SplitBadCase {
    const char* name;
    std::string message;
    const char* error;
};

class SplitFrameBad : public testing::TestWithParam<SplitBadCase> {};

TEST_P(SplitFrameBad, SaysWhyAndGivesNoBody) {
    const FrameView view = splitFrame(GetParam().message);
    EXPECT_EQ(view.error, std::string("not a STOMP frame: ") + GetParam().error);
    EXPECT_TRUE(view.body.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Messages, SplitFrameBad,
    testing::Values(
        SplitBadCase{"undefinedEscape", "MESSAGE\nd:a\\tb\n\nGO\0"s, "undefined escape in a header"},
        SplitBadCase{"escapeAtEndOfName", "MESSAGE\nd\\:x\n\nGO\0"s, "undefined escape in a header"},
        SplitBadCase{"headerWithoutColon", "MESSAGE\ndestination\n\nGO\0"s, "header line without a colon"},
        // Without content-length the first NUL ends the frame.
        SplitBadCase{"nulInBodyWithoutLength", "MESSAGE\n\nGO\0x\0"s, "more data after the frame's NUL"},
        // An escaped name is not content-length, whatever it unescapes to.
        SplitBadCase{"escapedLengthName", "MESSAGE\ncontent\\clength:3\n\na\0b\0"s,
                     "more data after the frame's NUL"},
        SplitBadCase{"noNul", "MESSAGE\n\nGO 1", "no NUL at the end"},
        SplitBadCase{"headersNotEnded", "MESSAGE\ndestination:/a\n", "headers not ended by an empty line"}),
    [](const auto& info) { return info.param.name; });
