#include "silent_name_server.hpp"

#include "close_on_exec.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

SilentNameServer::SilentNameServer() {
    const char* server = std::getenv("RELAY_TEST_NAME_SERVER");
    if (!server || std::strcmp(server, "127.0.0.1") != 0) {
        why_ = "the resolver does not ask 127.0.0.1 here (run the tests through scripts/test.sh)";
        return;
    }
    const int fd = close_on_exec::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        why_ = std::string("cannot listen on 127.0.0.1:53: ") + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return;
    }
    fd_ = fd;
}

SilentNameServer::~SilentNameServer() {
    if (fd_ >= 0) ::close(fd_);
}

bool SilentNameServer::waitForQuery(std::chrono::milliseconds timeout) {
    if (fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
    // Read, so the queue never fills; the asker hears nothing back.
    char query[512];
    return ::recv(fd_, query, sizeof query, 0) > 0;
}
