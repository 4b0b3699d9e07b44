#include "osc_client.hpp"

#include "console.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

void fitSendBufferTo(int socket, std::size_t datagramSize) {
    int current = 0;
    socklen_t length = sizeof current;
    if (::getsockopt(socket, SOL_SOCKET, SO_SNDBUF, &current, &length) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot read the UDP send buffer's size");
    if (current >= 0 && static_cast<std::size_t>(current) >= datagramSize) return;
    const int wanted = static_cast<int>(datagramSize);
    if (::setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &wanted, sizeof wanted) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot raise the UDP send buffer to the trigger's size");
}

namespace {

sockaddr_in qlabAddress() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(PORT);
    if (::inet_pton(AF_INET, HOST, &address.sin_addr) != 1)
        throw std::system_error(std::make_error_code(std::errc::invalid_argument), "bad Qlab address");
    return address;
}

class UdpSocket {
public:
    UdpSocket() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
        if (fd_ < 0) fail("cannot open a UDP socket");
    }
    ~UdpSocket() { ::close(fd_); }
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    // Addressed on the send itself: a socket that carries one datagram needs
    // no connect, and a system call less is a cue sooner.
    void sendDatagram(const sockaddr_in& to, std::string_view payload) {
        // Said in our words rather than the stack's: each system words (or
        // limits) an oversized datagram differently.
        if (payload.size() > MAX_TRIGGER_BYTES)
            throw std::system_error(std::make_error_code(std::errc::message_size),
                                    "trigger of " + std::to_string(payload.size()) +
                                        " bytes is larger than one UDP datagram can carry (" +
                                        std::to_string(MAX_TRIGGER_BYTES) + " bytes)");
#ifdef __APPLE__
        // macOS refuses a datagram larger than the send buffer, which is only
        // 9216 bytes there by default. Linux lets any one datagram out of an
        // empty buffer, however small it is set.
        fitSendBufferTo(fd_, payload.size());
#endif
        ssize_t sent;
        do {
            sent = ::sendto(fd_, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                            sizeof to);
        } while (sent < 0 && errno == EINTR);
        if (sent < 0) fail("cannot send the trigger to Qlab");
        // A datagram goes whole or not at all; anything else is a broken stack.
        if (static_cast<std::size_t>(sent) != payload.size())
            throw std::system_error(std::make_error_code(std::errc::message_size),
                                    "trigger sent only in part");
    }

private:
    [[noreturn]] static void fail(const char* what) {
        throw std::system_error(errno, std::generic_category(), what);
    }

    int fd_;
};

}  // namespace

void sendQlabTrigger(std::string_view trigger) {
    if (trigger.empty()) return;

    // Two lines per trigger: built in a buffer that stays, with no allocation once warm.
    thread_local std::string line;
    line.assign(">> Sending trigger ").append(trigger).append(" to Qlab");
    console::printLine(line);

    {
        static const sockaddr_in qlab = qlabAddress();
        UdpSocket socket;
        socket.sendDatagram(qlab, trigger);
    }

    line.assign("<< Sent trigger ").append(trigger).append(" successfully to Qlab");
    console::printLine(line);
}
