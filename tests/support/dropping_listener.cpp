#include "dropping_listener.hpp"

#include "close_on_exec.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <stdexcept>

namespace {

struct Address {
    sockaddr_storage storage{};
    socklen_t length = 0;
    sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
};

Address parse(const std::string& text, unsigned short port) {
    Address a;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
    if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        a.length = sizeof *v4;
    } else if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        a.length = sizeof *v6;
    } else {
        throw std::runtime_error("not an address: " + text);
    }
    return a;
}

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error("dropping listener: " + what + ": " + std::strerror(errno));
}

}  // namespace

DroppingListener::DroppingListener(const std::string& address, unsigned short port) : address_(address) {
    Address a = parse(address, port);
    const int family = a.storage.ss_family;
    try {
        listener_ = close_on_exec::socket(family, SOCK_STREAM, 0);
        if (listener_ < 0) fail("socket");
        const int on = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (family == AF_INET6) ::setsockopt(listener_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        if (::bind(listener_, a.get(), a.length) != 0) fail("bind " + address);
        // Backlog 0: the accept queue is full with a single connection.
        if (::listen(listener_, 0) != 0) fail("listen");
        Address bound;
        bound.length = sizeof bound.storage;
        if (::getsockname(listener_, bound.get(), &bound.length) != 0) fail("getsockname");
        port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound.storage)->sin_port
                                        : reinterpret_cast<sockaddr_in6*>(&bound.storage)->sin6_port);

        filler_ = close_on_exec::socket(family, SOCK_STREAM, 0);
        if (filler_ < 0) fail("socket");
        Address target = parse(address, port_);
        // Not blocking: a system whose queue takes no connection at all with
        // a backlog of 0 drops the filler's SYN too, which serves as well.
        ::fcntl(filler_, F_SETFL, ::fcntl(filler_, F_GETFL) | O_NONBLOCK);
        if (::connect(filler_, target.get(), target.length) != 0 && errno != EINPROGRESS) fail("connect");
        // The queue is full once the listener holds that connection: until
        // then, the next SYN might still be taken. Loopback completes it at
        // once; the ceiling is a loaded machine's, and is reached only where
        // the filler's SYN was dropped.
        pollfd p{listener_, POLLIN, 0};
        while (::poll(&p, 1, 20000) < 0 && errno == EINTR) {
        }
    } catch (...) {
        if (filler_ >= 0) ::close(filler_);
        if (listener_ >= 0) ::close(listener_);
        throw;
    }
}

DroppingListener::~DroppingListener() {
    ::close(filler_);
    ::close(listener_);
}

namespace {

// True when a table of /proc/net/tcp's form holds a socket in SYN_SENT (state
// 02) whose remote port is `port`.
bool synSentTo(const char* table, unsigned short port) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column titles
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        const auto colon = remote.rfind(':');
        if (state == "02" && colon != std::string::npos &&
            std::stoul(remote.substr(colon + 1), nullptr, 16) == port)
            return true;
    }
    return false;
}

}  // namespace

bool DroppingListener::waitForConnectAttempt(std::chrono::milliseconds timeout) const {
    if (!std::filesystem::exists("/proc/net/tcp")) return true;
    const auto until = std::chrono::steady_clock::now() + timeout;
    do {
        if (synSentTo("/proc/net/tcp", port_) || synSentTo("/proc/net/tcp6", port_)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < until);
    return false;
}
