#include "osc_client.hpp"

#include "console_capture.hpp"
#include "qlab_listener.hpp"

#include <gtest/gtest.h>

#include <string>
#include <system_error>
#include <vector>

using namespace std::chrono_literals;
using namespace std::string_literals;

class TriggerSender : public testing::TestWithParam<std::string> {};

TEST_P(TriggerSender, SendsTheUtf8BytesAsOneDatagram) {
    QlabListener qlab;
    ConsoleCapture console;
    const std::string& trigger = GetParam();

    sendQlabTrigger(trigger);

    const auto datagram = qlab.receive(5s);
    ASSERT_TRUE(datagram.has_value());
    EXPECT_EQ(datagram->size(), trigger.size());
    EXPECT_EQ(*datagram, trigger);
    EXPECT_EQ(console.lines(), (std::vector<std::string>{">> Sending trigger " + trigger + " to Qlab",
                                                         "<< Sent trigger " + trigger + " successfully to Qlab"}));
}

INSTANTIATE_TEST_SUITE_P(Triggers, TriggerSender,
                         testing::Values("GO"s, "Cue 12.5 start"s, "Bühne ☂ — 開始"s, "line 1\nline 2\r\n"s,
                                         "tab\tand \0 NUL"s, std::string(65507, 'x')));

TEST(TriggerSenderEdges, EmptyTriggerSendsAndPrintsNothing) {
    QlabListener qlab;
    ConsoleCapture console;

    sendQlabTrigger("");
    EXPECT_TRUE(console.lines().empty());

    // The next datagram at Qlab is the one after the empty trigger.
    sendQlabTrigger("after");
    EXPECT_EQ(qlab.receive(5s), "after");
}

TEST(TriggerSenderEdges, TooLargeForADatagramFailsWithoutTheSentLine) {
    ConsoleCapture console;
    const std::string trigger(70000, 'x');

    EXPECT_THROW(sendQlabTrigger(trigger), std::system_error);
    EXPECT_EQ(console.lines(), std::vector<std::string>{">> Sending trigger " + trigger + " to Qlab"});
}
