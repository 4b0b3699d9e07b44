/*
 * Answers DNS queries for one host name from a thread of its own, so a test can decide what that
 * name resolves to. The constructor opens the socket and the stop pipe before it starts the
 * thread; serve() then hands each datagram to answer() and sends the reply to its sender. The
 * thread reads host_, addresses_ and the descriptors without a lock, which works because they stay
 * unchanged until it has been joined.
 */
#include "answering_name_server.hpp"

#include "name_server_socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

namespace {

constexpr std::uint16_t TYPE_A = 1;
constexpr std::uint16_t TYPE_AAAA = 28;
constexpr std::size_t HEADER = 12;

// Network byte order: 0x01 0x02 gives 258. The casts keep a char above 0x7f from being
// sign-extended; the caller makes sure that at + 1 is inside the string.
std::uint16_t read16(const std::string& s, std::size_t at) {
    return static_cast<std::uint16_t>((static_cast<unsigned char>(s[at]) << 8) | static_cast<unsigned char>(s[at + 1]));
}

void put16(std::string& s, std::uint16_t v) {
    s.push_back(static_cast<char>(v >> 8));
    s.push_back(static_cast<char>(v & 0xff));
}

}  // namespace

AnsweringNameServer::AnsweringNameServer(std::string host, std::vector<std::string> addresses)
    : host_(std::move(host)), addresses_(std::move(addresses)) {
    fd_ = openNameServerSocket(why_);
    if (fd_ < 0) return;
    if (close_on_exec::pipe(stop_) != 0) {
        // Setting fd_ back to -1 makes available() false and keeps the destructor from closing it
        // again.
        why_ = "no pipe";
        ::close(std::exchange(fd_, -1));
        return;
    }
    thread_ = std::thread([this] { serve(); });
}

AnsweringNameServer::~AnsweringNameServer() {
    if (thread_.joinable()) {
        const char stop = 0;
        // The byte wakes a poll that has no time-out; the descriptors are closed only after the
        // join, since serve() uses them until then.
        [[maybe_unused]] auto written = ::write(stop_[1], &stop, 1);
        thread_.join();
    }
    for (int fd : {fd_, stop_[0], stop_[1]})
        if (fd >= 0) ::close(fd);
}

void AnsweringNameServer::serve() {
    for (;;) {
        pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) continue;
        // Looked at before the socket, so waiting queries cannot delay the end.
        if (p[1].revents) return;
        if (!p[0].revents) continue;
        char buffer[512];
        sockaddr_storage from{};
        socklen_t fromLength = sizeof from;
        const auto n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n <= 0) continue;
        const std::string reply = answer(std::string(buffer, static_cast<std::size_t>(n)));
        if (!reply.empty())
            ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
    }
}

// One question in, its answer out: the records of host_ of the asked type, or
// "no such name" for any other name. A query it cannot read gets nothing.
std::string AnsweringNameServer::answer(const std::string& query) const {
    if (query.size() < HEADER || read16(query, 4) != 1) return {};
    std::string name;
    std::size_t at = HEADER;
    while (at < query.size() && query[at] != 0) {
        const auto length = static_cast<unsigned char>(query[at]);
        // A label has at most 63 bytes, and a further byte must follow it: the next length or the
        // root.
        if (length > 63 || at + 1 + length >= query.size()) return {};
        if (!name.empty()) name.push_back('.');
        name.append(query, at + 1, length);
        at += 1 + length;
    }
    // Also catches a name that ran to the end without its root label.
    if (at + 5 > query.size()) return {};
    const std::size_t questionEnd = at + 5;  // the root label, type, class
    const std::uint16_t type = read16(query, at + 1);

    const bool known = ::strcasecmp(name.c_str(), host_.c_str()) == 0;
    std::vector<std::string> records;
    if (known) {
        for (const auto& address : addresses_) {
            unsigned char bytes[16];
            // inet_pton refuses the other family's text, so a known name may get a success reply
            // with zero records.
            if (type == TYPE_A && ::inet_pton(AF_INET, address.c_str(), bytes) == 1)
                records.emplace_back(reinterpret_cast<char*>(bytes), 4);
            if (type == TYPE_AAAA && ::inet_pton(AF_INET6, address.c_str(), bytes) == 1)
                records.emplace_back(reinterpret_cast<char*>(bytes), 16);
        }
    }

    std::string reply = query.substr(0, 2);  // the query's id
    put16(reply, known ? 0x8180 : 0x8183);   // an answer, recursion available; or no such name
    put16(reply, 1);
    put16(reply, static_cast<std::uint16_t>(records.size()));
    put16(reply, 0);
    put16(reply, 0);
    reply.append(query, HEADER, questionEnd - HEADER);
    for (const auto& data : records) {
        // 0xC000 marks a pointer; the rest is offset 12, just after the header.
        put16(reply, 0xC00C);  // the name: a pointer to the question's
        put16(reply, type);
        put16(reply, 1);  // class IN
        put16(reply, 0);
        put16(reply, 0);  // TTL 0: nothing is kept
        put16(reply, static_cast<std::uint16_t>(data.size()));
        reply += data;
    }
    return reply;
}
