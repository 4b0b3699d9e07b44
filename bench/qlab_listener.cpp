#include "qlab_listener.hpp"

#include "trigger_text.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>

namespace {

constexpr unsigned short QLAB_PORT = 53535;
constexpr int BATCH = 64;
constexpr std::size_t DATAGRAM_MAX = 2048;
// Room for a whole burst: a datagram lost to a full buffer would be the
// listener's fault, not the relay's.
constexpr int RECEIVE_BUFFER = 256 * 1024 * 1024;

sockaddr_in qlabAddress() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(QLAB_PORT);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

}  // namespace

QlabListener::QlabListener() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    if (fd_ < 0) fail("listener socket");
    int size = RECEIVE_BUFFER;
    // Beyond the system's maximum only with privilege; the plain option is the fallback.
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    sockaddr_in address = qlabAddress();
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // close() may change errno, which fail() reads, so bind's value is kept across it.
        int bindErrno = errno;
        ::close(fd_);
        errno = bindErrno;
        fail("cannot listen on 127.0.0.1:53535");
    }
    thread_ = std::thread([this] { receiveLoop(); });
}

// The flag is set before the wake-up datagram goes out, because the loop tests it after a receive.
// fd_ stays open until the thread reading it has joined.
QlabListener::~QlabListener() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    // An empty datagram wakes the blocked receive.
    int waker = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address = qlabAddress();
    ::sendto(waker, "", 0, 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::close(waker);
    thread_.join();
    ::close(fd_);
}

void QlabListener::expect(std::uint32_t first, std::uint32_t count) {
    std::lock_guard lock(mutex_);
    run_ = Run{};
    run_.recvNs.assign(count, 0);
    first_ = first;
    lastSeq_ = -1;
}

// quiet limits the gap between arrivals, not the whole wait: a spell that brought a received or
// foreign datagram starts another, while duplicates alone do not prolong it. An expected count of
// 0 returns at once.
QlabListener::Run QlabListener::finish(std::chrono::milliseconds quiet) {
    std::unique_lock lock(mutex_);
    auto complete = [this] { return run_.received == run_.recvNs.size(); };
    std::uint32_t seen = run_.received + run_.foreign;
    while (!progress_.wait_for(lock, quiet, complete)) {
        std::uint32_t now = run_.received + run_.foreign;
        if (now == seen) break;  // nothing new for a whole quiet spell
        seen = now;
    }
    Run done = std::move(run_);
    run_ = Run{};
    return done;
}

// The caller holds mutex_. seq < first_ is tested first because the unsigned subtraction after it
// would wrap.
void QlabListener::record(std::uint32_t seq, std::int64_t ns) {
    if (seq < first_ || seq - first_ >= run_.recvNs.size()) {
        ++run_.foreign;
        return;
    }
    std::int64_t& slot = run_.recvNs[seq - first_];
    if (slot != 0) {
        ++run_.duplicates;
        return;
    }
    slot = ns;
    ++run_.received;
    // Compared with the previous new arrival, not the highest: 5, 8, 6, 7 counts one, for 6 after
    // 8.
    if (static_cast<std::int64_t>(seq) < lastSeq_) ++run_.outOfOrder;
    lastSeq_ = seq;
    if (ns > run_.lastNs) run_.lastNs = ns;
}

void QlabListener::receiveLoop() {
    std::array<std::array<char, DATAGRAM_MAX>, BATCH> data;
    std::array<std::array<char, CMSG_SPACE(sizeof(timespec))>, BATCH> control;
    std::array<iovec, BATCH> iov;
    std::array<mmsghdr, BATCH> messages;
    for (;;) {
        // Rebuilt for each call, because the kernel overwrites msg_controllen with the length it
        // used.
        for (int i = 0; i < BATCH; ++i) {
            iov[i] = {data[i].data(), data[i].size()};
            messages[i] = {};
            messages[i].msg_hdr.msg_iov = &iov[i];
            messages[i].msg_hdr.msg_iovlen = 1;
            messages[i].msg_hdr.msg_control = control[i].data();
            messages[i].msg_hdr.msg_controllen = control[i].size();
        }
        // Blocks for one datagram, then takes what is already queued, up to BATCH, so a lone
        // trigger is not held back.
        int n = ::recvmmsg(fd_, messages.data(), BATCH, MSG_WAITFORONE, nullptr);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        for (int i = 0; i < n; ++i) {
            std::int64_t ns = 0;
            for (cmsghdr* c = CMSG_FIRSTHDR(&messages[i].msg_hdr); c; c = CMSG_NXTHDR(&messages[i].msg_hdr, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                    timespec ts;
                    std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
                    ns = std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
                }
            }
            auto seq = parseTriggerText(std::string_view(data[i].data(), messages[i].msg_len));
            // A time of 0 must not reach record(), where 0 marks a slot still waiting for its
            // trigger.
            if (!seq || ns == 0) {
                ++run_.foreign;
                continue;
            }
            record(*seq, ns);
        }
        // Without the first test an idle listener would notify too, as 0 received equals 0
        // expected.
        if (!run_.recvNs.empty() && run_.received == run_.recvNs.size()) progress_.notify_all();
    }
}
