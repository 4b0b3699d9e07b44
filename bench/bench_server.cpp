/*
 * Listens on loopback, takes one client through the WebSocket upgrade and the STOMP opening, then
 * works on the bare descriptor with hand-built frames. acceptSubscriber has to succeed before a
 * send, because it sets fd_ and the destination and subscription that go into each MESSAGE. From
 * then on the caller's thread sends triggers while the reader thread parses client frames and
 * keeps the heart-beat, both taking writeMutex_ to write. The end of a connection comes from the
 * reader, which shuts the socket down, sets closed_ and wakes waitClosed; the descriptor itself
 * stays open until dropConnection has joined the reader.
 */
#include "bench_server.hpp"

#include "bench_clock.hpp"
#include "trigger_text.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string_view>
#include <system_error>

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

constexpr unsigned char OP_TEXT = 0x1, OP_CLOSE = 0x8, OP_PING = 0x9, OP_PONG = 0xA;
constexpr std::size_t BURST_CHUNK = 256 * 1024;

// Server frames are never masked: a header and the payload as it is.
void appendWsFrame(std::string& out, unsigned char opcode, std::string_view payload) {
    // The high bit marks a final frame, so each message travels whole in a single frame; the
    // opcode takes the low four bits.
    out += static_cast<char>(0x80 | opcode);
    const std::size_t n = payload.size();
    // The length takes the shortest of three forms, highest byte first: 125 fits in the second
    // byte itself, 200 becomes 126, 0, 200, and 70000 becomes 127 followed by eight bytes.
    if (n < 126) {
        out += static_cast<char>(n);
    } else if (n < 65536) {
        out += static_cast<char>(126);
        out += static_cast<char>(n >> 8);
        out += static_cast<char>(n & 0xff);
    } else {
        out += static_cast<char>(127);
        for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
    }
    out.append(payload);
}

// Returns a view into the caller's frame, so that string must outlive the result. The first match
// wins, and a missing header gives an empty view.
std::string_view stompHeader(std::string_view frame, std::string_view name) {
    auto headersEnd = frame.find("\n\n");
    std::string_view headers = frame.substr(0, headersEnd);
    // Starting at the first newline skips the command line, which is no header.
    std::size_t pos = headers.find('\n');
    while (pos != std::string_view::npos) {
        std::string_view line = headers.substr(pos + 1);
        auto next = line.find('\n');
        line = line.substr(0, next);
        // The size test guards the index of the colon, and the colon keeps a search for "id" from
        // matching a longer name that starts with it.
        if (line.size() > name.size() && line.substr(0, name.size()) == name && line[name.size()] == ':')
            return line.substr(name.size() + 1);
        // next counts from the start of the line, which is pos + 1, so both are added to get back
        // to a position in headers.
        pos = next == std::string_view::npos ? next : pos + 1 + next;
    }
    return {};
}

std::string_view stompCommand(std::string_view frame) { return frame.substr(0, frame.find('\n')); }

}  // namespace

// Keeps the Asio types out of the header. ioc comes first because the acceptor is built on it and
// must be destroyed before it.
struct BenchServer::Acceptor {
    net::io_context ioc;
    tcp::acceptor acceptor{ioc};
};

// The port listens as soon as the constructor returns, so a client may already connect and wait in
// the backlog before acceptSubscriber is called.
BenchServer::BenchServer(unsigned short port, unsigned heartbeatMs)
    : acceptor_(std::make_unique<Acceptor>()), heartbeatMs_(heartbeatMs) {
    tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), port);
    auto& a = acceptor_->acceptor;
    a.open(endpoint.protocol());
    a.set_option(net::socket_base::reuse_address(true));
    a.bind(endpoint);
    a.listen();
    // Read back from the socket, since a requested port of 0 is replaced by the one the system
    // chose.
    port_ = a.local_endpoint().port();
}

BenchServer::~BenchServer() { dropConnection(); }

// Runs the opening as a chain of asynchronous steps on the calling thread, so that one run_for
// bounds all of it. A step that fails starts no other, which leaves the context without work and
// ends run_for early with done still false.
std::string BenchServer::acceptSubscriber(std::chrono::milliseconds timeout) {
    // The old reader must be joined before fd_, the flags and reader_ are set again below.
    dropConnection();
    auto& ioc = acceptor_->ioc;
    // A context that ran out of work stays stopped, and without this a second call would return at
    // once.
    ioc.restart();

    websocket::stream<tcp::socket> ws(ioc);
    beast::flat_buffer buffer;
    // Declared out here because async_write only refers to the bytes, which must live until its
    // handler has run.
    std::string connected;
    std::string failure;
    bool done = false;

    auto fail = [&](std::string_view step, beast::error_code ec) {
        failure = std::string(step) + ": " + ec.message();
    };
    auto readSubscribe = [&] {
        // A read appends to the buffer, so the CONNECT frame has to be dropped before SUBSCRIBE is
        // read.
        buffer.clear();
        ws.async_read(buffer, [&](beast::error_code ec, std::size_t) {
            if (ec) return fail("read SUBSCRIBE", ec);
            std::string frame = beast::buffers_to_string(buffer.data());
            if (stompCommand(frame) != "SUBSCRIBE") return fail("expected SUBSCRIBE", {});
            destination_ = std::string(stompHeader(frame, "destination"));
            subscription_ = std::string(stompHeader(frame, "id"));
            // The answer to CONNECT goes out only after SUBSCRIBE has been read, so a client that
            // waits for CONNECTED before subscribing runs into the time-out.
            connected = "CONNECTED\nversion:1.2\nheart-beat:" + std::to_string(heartbeatMs_) + "," +
                        std::to_string(heartbeatMs_) + "\n\n";
            // The NUL that ends a STOMP frame is added on its own, as a plain string literal would
            // be cut off at it.
            connected += '\0';
            ws.text(true);
            ws.async_write(net::buffer(connected), [&](beast::error_code ec, std::size_t) {
                if (ec) return fail("write CONNECTED", ec);
                done = true;
            });
        });
    };
    acceptor_->acceptor.async_accept(ws.next_layer(), [&](beast::error_code ec) {
        if (ec) return fail("accept", ec);
        ws.async_accept([&](beast::error_code ec) {
            if (ec) return fail("WebSocket accept", ec);
            ws.async_read(buffer, [&](beast::error_code ec, std::size_t) {
                if (ec) return fail("read CONNECT", ec);
                if (stompCommand(beast::buffers_to_string(buffer.data())) != "CONNECT")
                    return fail("expected CONNECT", {});
                readSubscribe();
            });
        });
    });
    ioc.run_for(timeout);
    if (!done) {
        acceptor_->acceptor.cancel();
        beast::error_code ignored;
        ws.next_layer().close(ignored);
        ioc.restart();
        ioc.poll();  // lets the cancelled handlers run while their captures live
        throw std::runtime_error("no subscriber: " + (failure.empty() ? "time-out" : failure));
    }

    // The client sends nothing more until its first ping or heart-beat, so no
    // byte is left behind in Beast's buffers when the socket is taken over.
    fd_ = ws.next_layer().release();
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    // The descriptor blocks from here on, so writeAll waits for room instead of failing with
    // EAGAIN. TCP_NODELAY keeps the kernel from holding a small frame back until earlier data is
    // acknowledged.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    {
        // Both flags are reset before the reader starts, since it may set closed_ at once and a
        // later reset would wipe that out.
        std::lock_guard lock(stateMutex_);
        closed_ = false;
    }
    closing_ = false;
    reader_ = std::thread([this] { readLoop(); });
    return destination_;
}

// The two thread-local strings keep their capacity between calls. content-length counts the body
// alone, while the WebSocket length also covers the STOMP headers and the closing NUL.
void BenchServer::appendMessageFrame(std::string& out, std::uint32_t seq) {
    thread_local std::string stomp;
    thread_local std::string body;
    body.clear();
    appendTriggerText(body, seq);
    stomp.assign("MESSAGE\ndestination:").append(destination_);
    stomp.append("\ncontent-type:text/plain;charset=UTF-8\nsubscription:").append(subscription_);
    stomp.append("\nmessage-id:bench-").append(std::to_string(++messageId_));
    stomp.append("\ncontent-length:").append(std::to_string(body.size()));
    stomp.append("\n\n").append(body);
    stomp += '\0';
    appendWsFrame(out, OP_TEXT, stomp);
}

// The caller holds writeMutex_. send may take only part of the data, hence the loop, and
// MSG_NOSIGNAL turns a vanished client into an exception instead of a SIGPIPE that would end the
// process.
void BenchServer::writeAll(const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "bench server write");
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

void BenchServer::sendPaced(std::uint32_t first, std::uint32_t count, double perSecond,
                            std::vector<std::int64_t>& sendNs) {
    ::prctl(PR_SET_TIMERSLACK, 1UL);  // wake on time: the pacing is part of the load
    sendNs.assign(count, 0);
    const double periodNs = perSecond > 0 ? 1e9 / perSecond : 0;
    // Each target is counted from this start and not from the last wake-up, so delays do not add
    // up: at 1000 a second trigger 5 is due 5 ms after start, however late trigger 4 was. A target
    // already past returns at once, which lets the sender catch up.
    const std::int64_t start = monoNowNs() + 1'000'000;
    for (std::uint32_t i = 0; i < count; ++i) {
        // Rendered before the sleep, so that the work of building the frame falls outside the
        // measured time.
        frame_.clear();
        appendMessageFrame(frame_, first + i);
        if (periodNs > 0) {
            std::int64_t target = start + static_cast<std::int64_t>(periodNs * i);
            timespec ts{static_cast<time_t>(target / 1'000'000'000), static_cast<long>(target % 1'000'000'000)};
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {}
        }
        std::lock_guard lock(writeMutex_);
        // Stamped with the lock held, so waiting for the reader to finish a pong or heart-beat
        // does not count as latency.
        sendNs[i] = wallNowNs();
        writeAll(frame_.data(), frame_.size());
    }
}

// All frames are rendered before the clock is read, so start marks the first write alone. The 160
// bytes a frame only size the reservation; longer frames make the string grow. A count of 0 writes
// nothing and returns 0.
std::int64_t BenchServer::sendBurst(std::uint32_t first, std::uint32_t count) {
    std::string all;
    all.reserve(std::size_t(count) * 160);
    for (std::uint32_t i = 0; i < count; ++i) appendMessageFrame(all, first + i);
    std::int64_t start = 0;
    for (std::size_t offset = 0; offset < all.size(); offset += BURST_CHUNK) {
        std::lock_guard lock(writeMutex_);
        if (offset == 0) start = wallNowNs();
        writeAll(all.data() + offset, std::min(BURST_CHUNK, all.size() - offset));
    }
    return start;
}

void BenchServer::closeSubscriber() {
    if (fd_ < 0) return;
    // Set before the close frame leaves, so that the reader takes the client's close as the answer
    // and does not send a second one.
    closing_ = true;
    std::string frame;
    appendWsFrame(frame, OP_CLOSE, std::string_view("\x03\xe8", 2));  // 1000, normal
    std::lock_guard lock(writeMutex_);
    writeAll(frame.data(), frame.size());
}

// closed_ starts out true, so this returns true at once when no subscriber was ever accepted. The
// predicate also covers a connection that ended before the wait began.
bool BenchServer::waitClosed(std::chrono::milliseconds timeout) {
    std::unique_lock lock(stateMutex_);
    return closedCv_.wait_for(lock, timeout, [this] { return closed_; });
}

void BenchServer::readLoop() {
    std::string in;
    std::string reply;
    char chunk[4096];
    auto nextHeartbeat = std::chrono::steady_clock::now() + std::chrono::milliseconds(heartbeatMs_);
    bool ended = false;
    while (!ended) {
        // poll takes -1 as no limit, which suits a server without heart-beats.
        int wait = -1;
        if (heartbeatMs_ > 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                nextHeartbeat - std::chrono::steady_clock::now());
            // An overdue heart-beat must give 0, because a negative wait would block without
            // limit.
            wait = static_cast<int>(std::max<std::int64_t>(0, left.count()));
        }
        pollfd p{fd_, POLLIN, 0};
        int ready = ::poll(&p, 1, wait);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            reply.clear();
            appendWsFrame(reply, OP_TEXT, "\n");
            std::lock_guard lock(writeMutex_);
            try {
                writeAll(reply.data(), reply.size());
            } catch (const std::system_error&) {
                break;
            }
            // Counted from the old deadline and not from now, so the beats do not drift.
            nextHeartbeat += std::chrono::milliseconds(heartbeatMs_);
            continue;
        }
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        in.append(chunk, static_cast<std::size_t>(n));

        // Client frames are masked; only pings and the close need an answer.
        for (;;) {
            // Leaving this loop before the erase keeps an incomplete frame in the string until
            // recv brings the rest. One recv may also bring several frames, which are taken in
            // turn.
            if (in.size() < 2) break;
            auto byte = [&](std::size_t i) { return static_cast<unsigned char>(in[i]); };
            const unsigned char opcode = byte(0) & 0x0f;
            std::size_t length = byte(1) & 0x7f;
            std::size_t headerSize = 2;
            if (length == 126) {
                if (in.size() < 4) break;
                length = (std::size_t(byte(2)) << 8) | byte(3);
                headerSize = 4;
            } else if (length == 127) {
                if (in.size() < 10) break;
                length = 0;
                for (int i = 2; i < 10; ++i) length = (length << 8) | byte(i);
                headerSize = 10;
            }
            const bool masked = byte(1) & 0x80;
            // The mask key follows the length directly, so its place is noted before headerSize
            // grows past it.
            const std::size_t maskAt = headerSize;
            if (masked) headerSize += 4;
            if (in.size() < headerSize + length) break;
            std::string payload = in.substr(headerSize, length);
            if (masked)
                for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= in[maskAt + (i % 4)];
            in.erase(0, headerSize + length);

            // A pong carries the ping's payload and a close echoes the client's status. A close
            // that answers our own gets no reply.
            if (opcode == OP_PING || (opcode == OP_CLOSE && !closing_)) {
                reply.clear();
                appendWsFrame(reply, opcode == OP_PING ? OP_PONG : OP_CLOSE, payload);
                std::lock_guard lock(writeMutex_);
                try {
                    writeAll(reply.data(), reply.size());
                } catch (const std::system_error&) {
                    // The break leaves only the inner loop; ended stops the outer one.
                    ended = true;
                    break;
                }
            }
            if (opcode == OP_CLOSE) {
                ended = true;
                break;
            }
        }
    }
    ::shutdown(fd_, SHUT_RDWR);
    // Changing the flag under the lock keeps a waiter from missing the wake-up between its check
    // and its sleep.
    std::lock_guard lock(stateMutex_);
    closed_ = true;
    closedCv_.notify_all();
}

void BenchServer::dropConnection() {
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_RDWR);  // wakes the reader if the client never closed
    // Joined before the descriptor is closed, since its number could otherwise be given to another
    // file while the reader still polls it.
    if (reader_.joinable()) reader_.join();
    ::close(fd_);
    fd_ = -1;
}
