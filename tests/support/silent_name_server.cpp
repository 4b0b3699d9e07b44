/*
 * Holds the name server's UDP socket for the object's lifetime and takes one query per wait;
 * without a socket, waits fail at once.
 */
#include "silent_name_server.hpp"

#include "name_server_socket.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

SilentNameServer::SilentNameServer() { fd_ = openNameServerSocket(why_); }

SilentNameServer::~SilentNameServer() {
    if (fd_ >= 0) ::close(fd_);
}

bool SilentNameServer::waitForQuery(std::chrono::milliseconds timeout) {
    if (fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    // Time-out and poll error both count as no query.
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
    // Read, so the queue never fills; the asker hears nothing back.
    char query[512];
    return ::recv(fd_, query, sizeof query, 0) > 0;
}
