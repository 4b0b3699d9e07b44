#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

// Descriptors the tests open stay out of the programs they start. Linux sets
// the flag in the same call; macOS has no such flags, so it is set right after.
namespace close_on_exec {

namespace detail {
inline int mark(int fd) {
    if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
}
}  // namespace detail

inline int socket(int domain, int type, int protocol) {
#ifdef SOCK_CLOEXEC
    return ::socket(domain, type | SOCK_CLOEXEC, protocol);
#else
    return detail::mark(::socket(domain, type, protocol));
#endif
}

inline int accept(int listener) {
#ifdef __linux__
    return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
#else
    return detail::mark(::accept(listener, nullptr, nullptr));
#endif
}

inline int pipe(int fds[2]) {
#ifdef __linux__
    return ::pipe2(fds, O_CLOEXEC);
#else
    if (::pipe(fds) != 0) return -1;
    detail::mark(fds[0]);
    detail::mark(fds[1]);
    return 0;
#endif
}

}  // namespace close_on_exec
