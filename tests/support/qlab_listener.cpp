#include "qlab_listener.hpp"

#include "osc_client.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace {

// Larger than any UDP payload, so no datagram is cut.
constexpr std::size_t MAX_DATAGRAM = 65536;

// Triggers come in bursts of a thousand; the default buffer holds a few
// hundred, and a test thread that falls behind must not lose any.
constexpr int RECEIVE_BUFFER_BYTES = 64 * 1024 * 1024;  // room for a whole soak burst, should the reader stall

[[noreturn]] void fail(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

QlabListener::QlabListener() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) fail("cannot open the Qlab listener's socket");
    // SO_RCVBUFFORCE passes the system's cap where the tests run with privilege.
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &RECEIVE_BUFFER_BYTES, sizeof RECEIVE_BUFFER_BYTES) != 0)
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &RECEIVE_BUFFER_BYTES, sizeof RECEIVE_BUFFER_BYTES);

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(PORT);
    ::inet_pton(AF_INET, HOST, &address.sin_addr);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        ::close(fd_);
        throw std::system_error(error, std::generic_category(), "cannot bind the Qlab listener to 127.0.0.1:53535");
    }
}

QlabListener::~QlabListener() { ::close(fd_); }

std::optional<std::string> QlabListener::receive(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd ready{fd_, POLLIN, 0};
        const int n = ::poll(&ready, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("poll on the Qlab listener");
        if (n == 0) return std::nullopt;

        std::string datagram(MAX_DATAGRAM, '\0');
        const ssize_t size = ::recv(fd_, datagram.data(), datagram.size(), 0);
        if (size < 0 && errno == EINTR) continue;
        if (size < 0) fail("recv on the Qlab listener");
        datagram.resize(static_cast<std::size_t>(size));
        return datagram;
    }
}
