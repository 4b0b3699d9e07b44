#include "stomp_frames.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

using namespace std::string_literals;

TEST(ConnectFrame, IsTheFixed52Characters) {
    const std::string frame = buildConnectFrame();
    EXPECT_EQ(frame, "CONNECT\naccept-version:1.2\nheart-beat:10000,10000\n\n\0"s);
    ASSERT_EQ(frame.size(), 52u);
    EXPECT_EQ(frame[51], '\0');
    EXPECT_EQ(frame[50], '\n');
}

struct SubscribeCase {
    const char* name;
    std::string destination;
    std::string expectedHeaderLine;
};

class SubscribeFrame : public testing::TestWithParam<SubscribeCase> {};

TEST_P(SubscribeFrame, EscapesTheDestinationAndReadsBack) {
    const auto& c = GetParam();
    const std::string frame = buildSubscribeFrame(c.destination, "random_user_123", "auto");
    EXPECT_EQ(frame, "SUBSCRIBE\n" + c.expectedHeaderLine + "\nid:random_user_123\nack:auto\n\n\0"s);

    // Whatever the Show ID holds, it stays one header value: no header or frame is added.
    ParseResult parsed = parseFrame(frame);
    ASSERT_TRUE(parsed.ok()) << parsed.error;
    EXPECT_EQ(parsed.frame.command, "SUBSCRIBE");
    ASSERT_EQ(parsed.frame.headers.size(), 3u);
    EXPECT_EQ(*parsed.frame.header("destination"), c.destination);
    EXPECT_TRUE(parsed.frame.body.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Destinations, SubscribeFrame,
    testing::Values(
        SubscribeCase{"plain", "/topic/qlab/show-42", "destination:/topic/qlab/show-42"},
        SubscribeCase{"emptyShowId", "/topic/qlab/", "destination:/topic/qlab/"},
        SubscribeCase{"colon", "/topic/qlab/a:b", "destination:/topic/qlab/a\\cb"},
        SubscribeCase{"backslash", "/topic/qlab/a\\b", "destination:/topic/qlab/a\\\\b"},
        SubscribeCase{"injectedHeader", "/topic/qlab/x\nid:evil", "destination:/topic/qlab/x\\nid\\cevil"},
        SubscribeCase{"injectedFrame", "/topic/qlab/x\r\n\nSEND", "destination:/topic/qlab/x\\r\\n\\nSEND"},
        SubscribeCase{"nonAscii", "/topic/qlab/Bühne ☂", "destination:/topic/qlab/Bühne ☂"},
        SubscribeCase{"spacesKept", "/topic/qlab/ show ", "destination:/topic/qlab/ show "}),
    [](const auto& info) { return info.param.name; });

TEST(SubscribeFrameRefuses, ANulInAHeaderValue) {
    EXPECT_THROW(buildSubscribeFrame("/topic/qlab/a\0b"s, "random_user_123", "auto"), std::invalid_argument);
}

struct ReadCase {
    const char* name;
    std::string message;
    std::string command;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

class ParseFrameOk : public testing::TestWithParam<ReadCase> {};

TEST_P(ParseFrameOk, ReadsCommandHeadersAndBody) {
    const auto& c = GetParam();
    ParseResult parsed = parseFrame(c.message);
    ASSERT_TRUE(parsed.ok()) << parsed.error;
    EXPECT_EQ(parsed.frame.command, c.command);
    EXPECT_EQ(parsed.frame.headers, c.headers);
    EXPECT_EQ(parsed.frame.body, c.body);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, ParseFrameOk,
    testing::Values(
        ReadCase{"singleLineBody", "MESSAGE\ndestination:/topic/qlab/1\n\nGO 1\0"s, "MESSAGE",
                 {{"destination", "/topic/qlab/1"}}, "GO 1"},
        ReadCase{"multiLineBody", "MESSAGE\n\nline 1\nline 2\n\0"s, "MESSAGE", {}, "line 1\nline 2\n"},
        ReadCase{"nonAsciiBody", "MESSAGE\ncontent-length:8\n\nCue ☂\0"s, "MESSAGE",
                 {{"content-length", "8"}}, "Cue ☂"},
        // A broker that counts characters, not bytes: the body is not cut short.
        ReadCase{"contentLengthInCharacters", "MESSAGE\ncontent-length:5\n\nCue ☂\0"s, "MESSAGE",
                 {{"content-length", "5"}}, "Cue ☂"},
        ReadCase{"nulInsideBody", "MESSAGE\ncontent-length:3\n\na\0b\0"s, "MESSAGE",
                 {{"content-length", "3"}}, "a\0b"s},
        ReadCase{"lineEndsAfterNul", "MESSAGE\n\nGO\0\n\r\n"s, "MESSAGE", {}, "GO"},
        ReadCase{"crLfLineEnds", "MESSAGE\r\nsubscription:0\r\n\r\nGO\r\n\0"s, "MESSAGE",
                 {{"subscription", "0"}}, "GO\r\n"},
        ReadCase{"lineEndsBeforeCommand", "\n\nMESSAGE\n\nGO\0"s, "MESSAGE", {}, "GO"},
        ReadCase{"escapedHeaders", "MESSAGE\ndestination:/topic/qlab/a\\cb\\\\c\\nd\n\nx\0"s, "MESSAGE",
                 {{"destination", "/topic/qlab/a:b\\c\nd"}}, "x"},
        ReadCase{"repeatedHeaderKept", "MESSAGE\nfoo:1\nfoo:2\n\nx\0"s, "MESSAGE", {{"foo", "1"}, {"foo", "2"}}, "x"},
        ReadCase{"spacesAroundBodyKept", "MESSAGE\n\n  GO 1  \0"s, "MESSAGE", {}, "  GO 1  "},
        // CONNECTED values are never escaped, whatever they hold.
        ReadCase{"connectedUnescaped", "CONNECTED\nversion:1.1\nheart-beat:0,10000\nserver:a\\b\n\n\0"s,
                 "CONNECTED", {{"version", "1.1"}, {"heart-beat", "0,10000"}, {"server", "a\\b"}}, ""},
        ReadCase{"errorWithMessage", "ERROR\nmessage:no such topic\n\n\0"s, "ERROR",
                 {{"message", "no such topic"}}, ""},
        ReadCase{"heartBeatLf", "\n", "", {}, ""},
        ReadCase{"heartBeatCrLf", "\r\n", "", {}, ""},
        ReadCase{"emptyMessage", "", "", {}, ""}),
    [](const auto& info) { return info.param.name; });

struct BadCase {
    const char* name;
    std::string message;
};

class ParseFrameBad : public testing::TestWithParam<BadCase> {};

TEST_P(ParseFrameBad, SaysWhyAndGivesNoBody) {
    ParseResult parsed = parseFrame(GetParam().message);
    EXPECT_FALSE(parsed.ok());
    EXPECT_TRUE(parsed.frame.body.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Messages, ParseFrameBad,
    testing::Values(BadCase{"noLineEnd", "MESSAGE"},
                    BadCase{"plainText", "GO 1"},
                    BadCase{"headersNotEnded", "MESSAGE\ndestination:/a\n"},
                    BadCase{"headerWithoutColon", "MESSAGE\ndestination\n\nGO\0"s},
                    BadCase{"undefinedEscape", "MESSAGE\nd:a\\tb\n\nGO\0"s},
                    BadCase{"escapeAtEnd", "MESSAGE\nd:a\\\n\nGO\0"s},
                    BadCase{"bodyWithoutNul", "MESSAGE\n\nGO 1"},
                    BadCase{"dataAfterNul", "MESSAGE\n\nGO\0x"s},
                    BadCase{"twoFrames", "MESSAGE\n\nGO 1\0MESSAGE\n\nGO 2\0"s},
                    BadCase{"nulInCommand", "MES\0SAGE\n\nGO\0"s}),
    [](const auto& info) { return info.param.name; });

struct HeartbeatCase {
    unsigned long offer;
    const char* serverHeader;
    unsigned long expected;
};

class Heartbeat : public testing::TestWithParam<HeartbeatCase> {};

TEST_P(Heartbeat, IsTheLargerOfOfferAndWishOrNone) {
    const auto& c = GetParam();
    EXPECT_EQ(negotiatedHeartbeatMs(c.offer, c.serverHeader), c.expected) << c.serverHeader;
}

INSTANTIATE_TEST_SUITE_P(Negotiation, Heartbeat,
                         testing::Values(HeartbeatCase{10000, "0,10000", 10000},
                                         HeartbeatCase{10000, "0,30000", 30000},
                                         HeartbeatCase{10000, "5000,2000", 10000},
                                         HeartbeatCase{10000, "10000, 4000", 10000},
                                         HeartbeatCase{10000, "10000,0", 0},
                                         HeartbeatCase{0, "0,10000", 0},
                                         HeartbeatCase{10000, "", 0},
                                         HeartbeatCase{10000, "garbage", 0},
                                         HeartbeatCase{10000, "0,x", 0},
                                         HeartbeatCase{10000, "0,10000/7", 0},
                                         // Found by fuzzing: a wish past the clock's range.
                                         HeartbeatCase{10000, "0, 0000000018446744073709551615", 86400000},
                                         HeartbeatCase{10000, "0,99999999999999999999999", 86400000}));
