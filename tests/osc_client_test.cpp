#include "osc_client.hpp"

#include "console.hpp"
#include "console_capture.hpp"
#include "qlab_listener.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <system_error>
#include <vector>

using namespace std::chrono_literals;
using namespace std::string_literals;
using testing::HasSubstr;

namespace {

// For a datagram at Qlab's port and for the console's writer: far above what
// either takes, for a loaded machine.
constexpr auto eventTimeout = std::chrono::seconds(20);

// The number the next open file or socket gets: the lowest free one. A socket
// left open by a call moves it.
int lowestFreeDescriptor() {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    return fd;
}

int sendBufferSize(int socket) {
    int size = 0;
    socklen_t length = sizeof size;
    EXPECT_EQ(::getsockopt(socket, SOL_SOCKET, SO_SNDBUF, &size, &length), 0);
    return size;
}

// 5,000 bytes that the macOS job finds in the system log, where the line goes
// in pieces: characters of two and three bytes, a backslash and a NUL, so that
// the log's escapes are proven there too.
std::string recognisableLongTrigger() {
    std::string trigger = "5000-byte cue \0 "s;
    const std::string pattern = "Bühne ☂ \\ 0123456789 ";
    while (trigger.size() + pattern.size() <= 5000) trigger += pattern;
    trigger.resize(5000, '.');
    return trigger;
}

}  // namespace

class TriggerSender : public testing::TestWithParam<std::string> {};

TEST_P(TriggerSender, SendsTheUtf8BytesAsOneDatagram) {
    QlabListener qlab;
    ConsoleCapture console;
    const std::string& trigger = GetParam();

    sendQlabTrigger(trigger);

    const auto datagram = qlab.receive(eventTimeout);
    ASSERT_TRUE(datagram.has_value());
    EXPECT_EQ(datagram->size(), trigger.size());
    EXPECT_EQ(*datagram, trigger);
    EXPECT_EQ(console.lines(), (std::vector<std::string>{">> Sending trigger " + trigger + " to Qlab",
                                                         "<< Sent trigger " + trigger + " successfully to Qlab"}));
    // Written out before the program may end: the macOS job compares what
    // reaches standard output with what reaches the system log.
    EXPECT_TRUE(console::drain(eventTimeout));
}

// The 5,000-byte row is the one the macOS job looks for in the system log.
// The largest row is the largest IPv4 UDP payload: on macOS it goes out only
// because the send buffer is raised past the system's 9216-byte default.
INSTANTIATE_TEST_SUITE_P(Triggers, TriggerSender,
                         testing::Values("GO"s, "Cue 12.5 start"s, "Bühne ☂ — 開始"s, "line 1\nline 2\r\n"s,
                                         "tab\tand \0 NUL"s, recognisableLongTrigger(), std::string(9217, 'm'),
                                         std::string(MAX_TRIGGER_BYTES, 'x')));

TEST(TriggerSenderEdges, EmptyTriggerSendsAndPrintsNothing) {
    QlabListener qlab;
    ConsoleCapture console;

    sendQlabTrigger("");
    EXPECT_TRUE(console.lines().empty());

    // The next datagram at Qlab is the one after the empty trigger.
    sendQlabTrigger("after");
    EXPECT_EQ(qlab.receive(eventTimeout), "after");
}

class TooLargeTrigger : public testing::TestWithParam<std::size_t> {};

TEST_P(TooLargeTrigger, FailsWithAClearErrorClosesItsSocketAndSendsNothing) {
    QlabListener qlab;
    ConsoleCapture console;
    const std::string trigger(GetParam(), 'x');
    const int freeBefore = lowestFreeDescriptor();

    try {
        sendQlabTrigger(trigger);
        ADD_FAILURE() << "a trigger of " << trigger.size() << " bytes was sent";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::message_size);
        EXPECT_THAT(error.what(), HasSubstr("trigger of " + std::to_string(trigger.size()) + " bytes"));
        EXPECT_THAT(error.what(), HasSubstr("65507"));
    }

    EXPECT_EQ(lowestFreeDescriptor(), freeBefore) << "the trigger's socket was left open";
    EXPECT_EQ(console.lines(), std::vector<std::string>{">> Sending trigger " + trigger + " to Qlab"});
    // Nothing, not even a cut datagram, reached Qlab: the next one is the next trigger.
    sendQlabTrigger("after");
    EXPECT_EQ(qlab.receive(eventTimeout), "after");
}

INSTANTIATE_TEST_SUITE_P(OverTheLimit, TooLargeTrigger,
                         testing::Values(MAX_TRIGGER_BYTES + 1, std::size_t{70000}, std::size_t{1} << 20));

struct SendBufferCase {
    const char* name;
    int startingSize;  // set before the call; the system may round it
    std::size_t datagram;
};

void PrintTo(const SendBufferCase& row, std::ostream* out) { *out << row.name; }

class SendBuffer : public testing::TestWithParam<SendBufferCase> {};

// macOS starts each UDP socket with a buffer of 9216 bytes; a socket shrunk to
// about that size plays that here.
TEST_P(SendBuffer, HoldsTheDatagramAndIsNeverShrunk) {
    const SendBufferCase& row = GetParam();
    const int socket = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(socket, 0);
    ASSERT_EQ(::setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &row.startingSize, sizeof row.startingSize), 0);
    const int before = sendBufferSize(socket);

    fitSendBufferTo(socket, row.datagram);

    const int after = sendBufferSize(socket);
    EXPECT_GE(static_cast<std::size_t>(after), row.datagram);
    if (static_cast<std::size_t>(before) >= row.datagram) {
        EXPECT_EQ(after, before);
    }
    ::close(socket);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SendBuffer,
    testing::Values(SendBufferCase{"smallBufferLargestDatagram", 4608, MAX_TRIGGER_BYTES},
                    SendBufferCase{"smallBufferJustOverIt", 4608, 9217},
                    SendBufferCase{"largeBufferKept", 200000, MAX_TRIGGER_BYTES},
                    SendBufferCase{"smallDatagramKeepsTheBuffer", 4608, 100}),
    [](const testing::TestParamInfo<SendBufferCase>& info) { return std::string(info.param.name); });
