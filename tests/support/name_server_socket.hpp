#pragma once

#include "close_on_exec.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

// The UDP socket on 127.0.0.1:53 where a test plays the name server. Only the
// test scripts' private network points the resolver there (and says so in
// RELAY_TEST_NAME_SERVER); elsewhere it returns -1 and says why.
inline int openNameServerSocket(std::string& why) {
    const char* server = std::getenv("RELAY_TEST_NAME_SERVER");
    if (!server || std::strcmp(server, "127.0.0.1") != 0) {
        why = "the resolver does not ask 127.0.0.1 here (run the tests through scripts/test.sh)";
        return -1;
    }
    const int fd = close_on_exec::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        why = std::string("cannot listen on 127.0.0.1:53: ") + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}
