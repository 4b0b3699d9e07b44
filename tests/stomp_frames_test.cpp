#include "stomp_frames.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <optional>
#include <ostream>

#include <stdexcept>
#include <string>

using namespace std::string_literals;
using ::testing::ElementsAreArray;
using ::testing::StartsWith;

namespace {

TEST(ConnectFrame, IsTheFixed52CharactersByDefault) {
    const std::string frame = buildConnectFrame();
    EXPECT_EQ(frame, "CONNECT\naccept-version:1.2\nheart-beat:10000,10000\n\n\0"s);
    ASSERT_EQ(frame.size(), 52u);
    EXPECT_EQ(frame[51], '\0');
    EXPECT_EQ(frame[50], '\n');
}

TEST(ConnectFrame, OffersAnotherHeartBeatBothWays) {
    EXPECT_EQ(buildConnectFrame(100), "CONNECT\naccept-version:1.2\nheart-beat:100,100\n\n\0"s);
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
        // A length short of the last NUL still cuts the body where it lands on a NUL.
        ReadCase{"lengthCutsAtItsNul", "MESSAGE\ncontent-length:1\n\na\0\n"s, "MESSAGE",
                 {{"content-length", "1"}}, "a"},
        ReadCase{"lengthNotANumberIgnored", "MESSAGE\ncontent-length:x\n\nGO\0"s, "MESSAGE",
                 {{"content-length", "x"}}, "GO"},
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

// Messages that are not one well-formed frame. parseFrame refuses each of
// them; the trigger path (readFrame, called until the message is used up)
// relays every body whose frame's structure it can read, in order, and stops
// at the first frame it cannot read.
struct NotOneFrameCase {
    const char* name;
    std::string message;
    std::vector<std::string> bodiesRead;
    const char* readError;  // after "not a STOMP frame: "; empty when the whole message was read
};

void PrintTo(const NotOneFrameCase& c, std::ostream* os) { *os << c.name; }

struct Reading {
    std::vector<std::string> bodies;
    std::string error;
};

Reading readAll(std::string_view message) {
    Reading reading;
    std::string_view rest = message;
    do {
        const FrameView frame = readFrame(rest);
        if (!frame.ok()) {
            reading.error = frame.error;
            break;
        }
        if (!frame.command.empty()) reading.bodies.emplace_back(frame.body);
    } while (!rest.empty());
    return reading;
}

class NotOneFrame : public testing::TestWithParam<NotOneFrameCase> {};

TEST_P(NotOneFrame, ParseFrameRefusesAndTheTriggerPathReadsWhatItCan) {
    const auto& c = GetParam();
    const ParseResult parsed = parseFrame(c.message);
    EXPECT_FALSE(parsed.ok());
    EXPECT_TRUE(parsed.frame.body.empty());
    EXPECT_THAT(parsed.error, StartsWith("not a STOMP frame: "));

    const Reading reading = readAll(c.message);
    EXPECT_THAT(reading.bodies, ElementsAreArray(c.bodiesRead));
    EXPECT_EQ(reading.error, *c.readError ? "not a STOMP frame: "s + c.readError : "");
}

INSTANTIATE_TEST_SUITE_P(
    Messages, NotOneFrame,
    testing::Values(
        // The structure cannot be read: nothing is relayed.
        NotOneFrameCase{"noLineEnd", "MESSAGE", {}, "no line end after the command"},
        NotOneFrameCase{"plainText", "GO 1", {}, "no line end after the command"},
        NotOneFrameCase{"headersNotEnded", "MESSAGE\ndestination:/a\n", {}, "headers not ended by an empty line"},
        NotOneFrameCase{"bodyWithoutNul", "MESSAGE\n\nGO 1", {}, "no NUL at the end"},
        NotOneFrameCase{"nulInCommand", "MES\0SAGE\n\nGO\0"s, {}, "bad command line"},
        // Headers the relay does not use: the trigger still comes through.
        NotOneFrameCase{"headerWithoutColon", "MESSAGE\ndestination\n\nGO\0"s, {"GO"}, ""},
        NotOneFrameCase{"undefinedEscape", "MESSAGE\nd:a\\tb\n\nGO\0"s, {"GO"}, ""},
        NotOneFrameCase{"escapeAtEnd", "MESSAGE\nd:a\\\n\nGO\0"s, {"GO"}, ""},
        NotOneFrameCase{"escapeAtEndOfName", "MESSAGE\nd\\:x\n\nGO\0"s, {"GO"}, ""},
        // Several frames in one message: each, in order.
        NotOneFrameCase{"twoFrames", "MESSAGE\n\nGO 1\0MESSAGE\n\nGO 2\0"s, {"GO 1", "GO 2"}, ""},
        NotOneFrameCase{"twoFramesWithLength",
                        "MESSAGE\ncontent-length:4\n\nGO 1\0MESSAGE\ncontent-length:4\n\nGO 2\0"s, {"GO 1", "GO 2"},
                        ""},
        // A length that misses its NUL (here counted in characters, or past
        // the end, or 0) ends the body at the next NUL: the frame after it stays.
        NotOneFrameCase{"lengthInCharactersThenAFrame", "MESSAGE\ncontent-length:4\n\ncaf\u00e9\0MESSAGE\n\nGO\0"s,
                        {"caf\u00e9", "GO"}, ""},
        NotOneFrameCase{"lengthZeroThenAFrame", "MESSAGE\ncontent-length:0\n\nGO 1\0MESSAGE\n\nGO 2\0"s,
                        {"GO 1", "GO 2"}, ""},
        NotOneFrameCase{"lengthPastTheEndThenAFrame", "MESSAGE\ncontent-length:99\n\nGO 1\0MESSAGE\n\nGO 2\0"s,
                        {"GO 1", "GO 2"}, ""},
        NotOneFrameCase{"lengthKeepsNulsBeforeItsOffset",
                        "MESSAGE\ncontent-length:3\n\n\u00e9\0b\0MESSAGE\n\nGO\0"s, {"\u00e9\0b"s, "GO"}, ""},
        NotOneFrameCase{"framesBetweenLineEnds", "\nMESSAGE\n\nA\0\r\n\nMESSAGE\r\n\r\nB\0\n"s, {"A", "B"}, ""},
        // Without content-length the first NUL ends the body; what follows is no frame.
        NotOneFrameCase{"dataAfterNul", "MESSAGE\n\nGO\0x"s, {"GO"}, "no line end after the command"},
        NotOneFrameCase{"nulInBodyWithoutLength", "MESSAGE\n\nGO\0x\0"s, {"GO"}, "no line end after the command"},
        // An escaped name is not content-length, whatever it unescapes to.
        NotOneFrameCase{"escapedLengthName", "MESSAGE\ncontent\\clength:3\n\na\0b\0"s, {"a"},
                        "no line end after the command"},
        NotOneFrameCase{"goodThenBroken", "MESSAGE\n\nGO 1\0MESSAGE\n\nGO 2"s, {"GO 1"}, "no NUL at the end"}),
    [](const auto& info) { return info.param.name; });

// The few headers the relay reads are looked up in place.
struct HeaderCase {
    const char* name;
    std::string message;
    const char* header;
    std::optional<std::string> value;
};

void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

class HeaderValue : public testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderValue, IsTheFirstOfThatNameUnescapedWhereTheCommandEscapes) {
    const auto& c = GetParam();
    std::string_view rest = c.message;
    const FrameView frame = readFrame(rest);
    ASSERT_TRUE(frame.ok()) << frame.error;
    EXPECT_EQ(headerValue(frame, c.header), c.value);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, HeaderValue,
    testing::Values(
        HeaderCase{"errorMessage", "ERROR\nmessage:no such topic\n\n\0"s, "message", "no such topic"},
        HeaderCase{"escaped", "ERROR\nmessage:a\\cb\\nc\n\n\0"s, "message", "a:b\nc"},
        HeaderCase{"undefinedEscapeKeptAsWritten", "ERROR\nmessage:a\\tb\n\n\0"s, "message", "a\\tb"},
        HeaderCase{"firstOfTwo", "ERROR\nmessage:one\nmessage:two\n\n\0"s, "message", "one"},
        HeaderCase{"crLf", "CONNECTED\r\nheart-beat:0,100\r\n\r\n\0"s, "heart-beat", "0,100"},
        HeaderCase{"connectedUnescaped", "CONNECTED\nserver:a\\cb\n\n\0"s, "server", "a\\cb"},
        HeaderCase{"prefixIsNotTheName", "CONNECTED\nheart-beats:1,1\nheart:2\n\n\0"s, "heart-beat", std::nullopt},
        HeaderCase{"lineWithoutColonSkipped", "CONNECTED\nheart-beat\nheart-beat:0,5\n\n\0"s, "heart-beat", "0,5"},
        HeaderCase{"absent", "CONNECTED\nversion:1.2\n\n\0"s, "heart-beat", std::nullopt}),
    [](const auto& info) { return info.param.name; });

// A hostile server's frame of millions of header lines (its whole 32 MiB read
// limit) must cost no more memory than its message already takes.
std::atomic<std::size_t> allocatedBytes{0};

}  // namespace

// Out of line, so that the compiler does not pair malloc with delete itself.
[[gnu::noinline]] void* operator new(std::size_t size) {
    allocatedBytes.fetch_add(size, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

TEST(HeaderValue, ReadsAHugeHeaderBlockWithoutCopyingIt) {
    std::string message = "CONNECTED\n";
    while (message.size() < (31u << 20)) message += "x:y\n";
    message += "heart-beat:0,100\n\n";
    message += '\0';
    const std::size_t before = allocatedBytes.load();
    std::string_view rest = message;
    const FrameView frame = readFrame(rest);
    ASSERT_TRUE(frame.ok()) << frame.error;
    EXPECT_EQ(headerValue(frame, "heart-beat"), "0,100");
    EXPECT_EQ(headerValue(frame, "message"), std::nullopt);
    // A copy of each header would be hundreds of megabytes.
    EXPECT_LT(allocatedBytes.load() - before, 4096u);
}

struct HeartbeatCase {
    unsigned long offer;  // the client's, both ways
    const char* serverHeader;
    unsigned long toServer;    // the client's beats
    unsigned long fromServer;  // the server's beats
};

class Heartbeat : public testing::TestWithParam<HeartbeatCase> {};

TEST_P(Heartbeat, IsTheLargerOfOfferAndWishOrNone) {
    const auto& c = GetParam();
    EXPECT_EQ(negotiatedHeartbeatMs(c.offer, c.serverHeader), c.toServer) << c.serverHeader;
    EXPECT_EQ(serverHeartbeatMs(c.offer, c.serverHeader), c.fromServer) << c.serverHeader;
}

INSTANTIATE_TEST_SUITE_P(Negotiation, Heartbeat,
                         testing::Values(HeartbeatCase{10000, "0,10000", 10000, 0},
                                         HeartbeatCase{10000, "0,30000", 30000, 0},
                                         HeartbeatCase{10000, "5000,2000", 10000, 10000},
                                         HeartbeatCase{10000, "10000, 4000", 10000, 10000},
                                         HeartbeatCase{10000, "10000,0", 0, 10000},
                                         HeartbeatCase{10000, " 30000 ,0", 0, 30000},
                                         HeartbeatCase{0, "0,10000", 0, 0},
                                         HeartbeatCase{0, "10000,10000", 0, 0},
                                         HeartbeatCase{10000, "", 0, 0},
                                         HeartbeatCase{10000, "10000", 0, 0},
                                         HeartbeatCase{10000, "garbage", 0, 0},
                                         HeartbeatCase{10000, "0,x", 0, 0},
                                         HeartbeatCase{10000, "x,10000", 10000, 0},
                                         HeartbeatCase{10000, "0,10000/7", 0, 0},
                                         HeartbeatCase{10000, "10000/7,0", 0, 0},
                                         // Found by fuzzing: a wish past the clock's range.
                                         HeartbeatCase{10000, "0, 0000000018446744073709551615", 86400000, 0},
                                         HeartbeatCase{10000, "0,99999999999999999999999", 86400000, 0},
                                         HeartbeatCase{10000, "99999999999999999999999,0", 0, 86400000}));

}  // namespace
