/*
 * Receives UDP datagrams on a loopback socket for the tests, one at a time or in batches,
 * optionally with the kernel's arrival time. The constructor sizes the buffer and turns on time
 * stamps before it binds, so both are in force for the first datagram. Both ways of receiving wait
 * in waitReadable and then read without blocking, from the same queue: a datagram taken by one is
 * gone for the other. System errors surface as std::system_error, while a time-out is an ordinary
 * empty result.
 */
#include "qlab_listener.hpp"

#include "close_on_exec.hpp"
#include "osc_client.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <system_error>
#include <unistd.h>

namespace {

// Larger than any UDP payload, so no datagram is cut.
constexpr std::size_t MAX_DATAGRAM = 65536;
// Together with MAX_DATAGRAM this sets the batch buffer's size: 64 slots of 65536 bytes, 4 MiB.
constexpr std::size_t BATCH = 64;

// The default buffer holds a few hundred datagrams; a burst of a hundred
// thousand must not lose any while the reader catches up.
constexpr int RECEIVE_BUFFER_BYTES = 256 * 1024 * 1024;

#ifdef SO_TIMESTAMPNS
constexpr int TIMESTAMP_OPTION = SO_TIMESTAMPNS;
#else
// macOS stamps in microseconds only.
constexpr int TIMESTAMP_OPTION = SO_TIMESTAMP;
#endif

// Reads errno, so call it straight after the failed call, before anything else can change it.
[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

}  // namespace

QlabListener::QlabListener(Options options)
    : fd_(close_on_exec::socket(AF_INET, SOCK_DGRAM, 0)), options_(options) {
    if (fd_ < 0) fail("cannot open the Qlab listener's socket");
#ifdef SO_RCVBUFFORCE
    // SO_RCVBUFFORCE passes the system's cap where the tests run with privilege.
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &RECEIVE_BUFFER_BYTES, sizeof RECEIVE_BUFFER_BYTES) != 0)
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &RECEIVE_BUFFER_BYTES, sizeof RECEIVE_BUFFER_BYTES);
#else
    // macOS refuses a size above its cap (kern.ipc.maxsockbuf) instead of
    // trimming it: halve until it is taken, for the largest buffer allowed.
    for (int bytes = RECEIVE_BUFFER_BYTES; bytes >= 64 * 1024; bytes /= 2)
        if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0) break;
#endif
    if (options_.kernelTimestamps) {
        const int on = 1;
        if (::setsockopt(fd_, SOL_SOCKET, TIMESTAMP_OPTION, &on, sizeof on) != 0) {
            // The destructor does not run when a constructor throws, so the socket is closed here.
            // errno is saved first because close may overwrite it.
            const int error = errno;
            ::close(fd_);
            throw std::system_error(error, std::generic_category(), "no kernel time stamps on the Qlab listener");
        }
    }

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(PORT);
    ::inet_pton(AF_INET, HOST, &address.sin_addr);
    // No address reuse is asked for, so this fails while another socket holds the port.
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        ::close(fd_);
        throw std::system_error(error, std::generic_category(), "cannot bind the Qlab listener to 127.0.0.1:53535");
    }
}

QlabListener::~QlabListener() { ::close(fd_); }

// False means the time ran out. The deadline is fixed once, so a signal does not lengthen the
// wait: interrupted after 30 of 100 ms, poll is called again with about 70.
bool QlabListener::waitReadable(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready{fd_, POLLIN, 0};
        // A negative time-out would make poll wait forever, so a deadline already passed becomes
        // 0, a plain check.
        const int n = ::poll(&ready, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("poll on the Qlab listener");
        return n > 0;
    }
}

std::optional<std::string> QlabListener::receive(std::chrono::milliseconds timeout) {
    for (;;) {
        if (!waitReadable(timeout)) return std::nullopt;
        std::string datagram(MAX_DATAGRAM, '\0');
        const ssize_t size = ::recv(fd_, datagram.data(), datagram.size(), MSG_DONTWAIT);
        // Readable is no guarantee: Linux may still discard the datagram, for a bad checksum say.
        // MSG_DONTWAIT turns that into EAGAIN instead of a hang, and the loop waits again.
        if (size < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (size < 0) fail("recv on the Qlab listener");
        datagram.resize(static_cast<std::size_t>(size));
        // A test keeps what it receives: without this every cue of a soak run
        // would hold the largest datagram's room (6.5 GB for 100,000 cues).
        datagram.shrink_to_fit();
        // An empty datagram comes back as an empty string, distinct from the time-out's nullopt.
        return datagram;
    }
}

// Waits for the first datagram only, then takes what is already queued, up to BATCH. Only the
// first entries, as many as the result says, are fresh: `batch` is never shrunk, and later ones
// keep their old contents.
std::size_t QlabListener::receiveBatch(std::vector<Datagram>& batch, std::chrono::milliseconds timeout) {
    if (!waitReadable(timeout)) return 0;
    if (batch.size() < BATCH) batch.resize(BATCH);
    // Allocated on first use and kept for later calls, so two calls must not run at once on one
    // listener.
    if (buffers_.empty()) buffers_.resize(BATCH * MAX_DATAGRAM);
#ifdef __linux__
    std::array<iovec, BATCH> iov;
    std::array<std::array<char, CMSG_SPACE(sizeof(timespec))>, BATCH> control;
    // Zeroed, so with time stamps off there is no control buffer, the header loop below finds
    // nothing and kernelNs stays 0.
    std::array<mmsghdr, BATCH> messages{};
    for (std::size_t i = 0; i < BATCH; ++i) {
        iov[i] = {buffers_.data() + i * MAX_DATAGRAM, MAX_DATAGRAM};
        messages[i].msg_hdr.msg_iov = &iov[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        if (options_.kernelTimestamps) {
            messages[i].msg_hdr.msg_control = control[i].data();
            messages[i].msg_hdr.msg_controllen = control[i].size();
        }
    }
    int n;
    do {
        n = ::recvmmsg(fd_, messages.data(), BATCH, MSG_DONTWAIT, nullptr);
    } while (n < 0 && errno == EINTR);
    // The queue can be empty despite poll, so 0 does not prove that the whole time-out passed.
    if (n < 0 && errno == EAGAIN) return 0;
    if (n < 0) fail("recvmmsg on the Qlab listener");
    for (int i = 0; i < n; ++i) {
        Datagram& datagram = batch[i];
        datagram.bytes.assign(buffers_.data() + i * MAX_DATAGRAM, messages[i].msg_len);
        datagram.kernelNs = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&messages[i].msg_hdr); c; c = CMSG_NXTHDR(&messages[i].msg_hdr, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                timespec ts;
                // Copied out because the control data need not be aligned for a timespec.
                std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
                // Widened before multiplying, so a narrow time_t cannot overflow: 2 s and 5 ns
                // give 2,000,000,005.
                datagram.kernelNs = std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
            }
        }
    }
    return static_cast<std::size_t>(n);
#else
    // No recvmmsg here: one recvmsg per datagram until the queue is empty.
    std::size_t n = 0;
    while (n < BATCH) {
        iovec iov{buffers_.data() + n * MAX_DATAGRAM, MAX_DATAGRAM};
        // Room for one time stamp (CMSG_SPACE is no constant expression everywhere).
        alignas(cmsghdr) char control[128];
        msghdr message{};
        message.msg_iov = &iov;
        message.msg_iovlen = 1;
        if (options_.kernelTimestamps) {
            message.msg_control = control;
            message.msg_controllen = sizeof control;
        }
        const ssize_t size = ::recvmsg(fd_, &message, MSG_DONTWAIT);
        // n is unchanged, so the same slot is tried again.
        if (size < 0 && errno == EINTR) continue;
        if (size < 0 && errno == EAGAIN) break;
        if (size < 0) fail("recvmsg on the Qlab listener");
        Datagram& datagram = batch[n];
        datagram.bytes.assign(buffers_.data() + n * MAX_DATAGRAM, static_cast<std::size_t>(size));
        datagram.kernelNs = 0;
        if (options_.kernelTimestamps) {
            for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMP) {
                    timeval tv;
                    std::memcpy(&tv, CMSG_DATA(c), sizeof tv);
                    // Microseconds scaled to the same unit: 3 s and 250 us give 3,000,250,000.
                    datagram.kernelNs = std::int64_t(tv.tv_sec) * 1'000'000'000 + std::int64_t(tv.tv_usec) * 1'000;
                }
            }
        }
        ++n;
    }
    return n;
#endif
}
