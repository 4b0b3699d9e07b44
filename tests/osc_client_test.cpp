#include "console.hpp"
#include "osc_client.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>
#include <vector>

using namespace std::string_literals;

namespace {

// Stands where Qlab listens, for the length of one test.
class QlabPort {
public:
    QlabPort() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
        int yes = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(PORT);
        ::inet_pton(AF_INET, HOST, &address.sin_addr);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::system_error(errno, std::generic_category(), "bind 127.0.0.1:53535");
    }
    ~QlabPort() { ::close(fd_); }

    std::string receive() {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1) return "<nothing>";
        std::string datagram(70000, '\0');
        ssize_t n = ::recv(fd_, datagram.data(), datagram.size(), 0);
        datagram.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
        return datagram;
    }

private:
    int fd_;
};

class ConsoleLines {
public:
    ConsoleLines() {
        console::setObserver([this](std::string_view line) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
        });
    }
    ~ConsoleLines() { console::setObserver({}); }
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace

class TriggerSender : public testing::TestWithParam<std::string> {};

TEST_P(TriggerSender, SendsTheUtf8BytesAsOneDatagram) {
    QlabPort qlab;
    ConsoleLines console;
    const std::string& trigger = GetParam();

    sendQlabTrigger(trigger);

    const std::string datagram = qlab.receive();
    EXPECT_EQ(datagram.size(), trigger.size());
    EXPECT_EQ(datagram, trigger);
    EXPECT_EQ(console.lines(), (std::vector<std::string>{">> Sending trigger " + trigger + " to Qlab",
                                                         "<< Sent trigger " + trigger + " successfully to Qlab"}));
}

INSTANTIATE_TEST_SUITE_P(Triggers, TriggerSender,
                         testing::Values("GO"s, "Cue 12.5 start"s, "Bühne ☂ — 開始"s, "line 1\nline 2\r\n"s,
                                         "tab\tand \0 NUL"s, std::string(65507, 'x')));

TEST(TriggerSenderEdges, EmptyTriggerSendsAndPrintsNothing) {
    QlabPort qlab;
    ConsoleLines console;

    sendQlabTrigger("");
    EXPECT_TRUE(console.lines().empty());

    // The next datagram at Qlab is the one after the empty trigger.
    sendQlabTrigger("after");
    EXPECT_EQ(qlab.receive(), "after");
}

TEST(TriggerSenderEdges, TooLargeForADatagramFailsWithoutTheSentLine) {
    ConsoleLines console;
    const std::string trigger(70000, 'x');

    EXPECT_THROW(sendQlabTrigger(trigger), std::system_error);
    EXPECT_EQ(console.lines(), std::vector<std::string>{">> Sending trigger " + trigger + " to Qlab"});
}
