#include "bare_forwarder.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

sockaddr_in qlabAddress() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53535);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

int connectedUdpSocket(const sockaddr_in& address) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    return fd;
}

// The STOMP body: after the blank line, before the frame's NUL.
std::string_view body(std::string_view frame) {
    auto start = frame.find("\n\n");
    if (start == std::string_view::npos) return {};
    frame.remove_prefix(start + 2);
    auto end = frame.rfind('\0');
    return end == std::string_view::npos ? std::string_view{} : frame.substr(0, end);
}

// One console line, written and flushed before the caller goes on, as a relay
// without a console writer of its own must.
void printFlushed(std::string& line) {
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

// The relay's frame trace: "< text (N bytes): " and the frame with line ends,
// NULs and backslashes escaped.
void appendTrace(std::string& line, std::string_view frame) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, frame.size()).ptr;
    line.assign("< text (").append(digits, end).append(" bytes): ");
    for (char c : frame) {
        switch (c) {
        case '\n': line.append("\\n"); break;
        case '\r': line.append("\\r"); break;
        case '\0': line.append("\\0"); break;
        case '\\': line.append("\\\\"); break;
        default: line.push_back(c);
        }
    }
}

}  // namespace

BareForwarder::BareForwarder(unsigned short serverPort, Socket socket)
    : thread_([this, serverPort, socket] { run(serverPort, socket); }) {}

BareForwarder::~BareForwarder() { thread_.join(); }

void BareForwarder::run(unsigned short serverPort, Socket socket) {
    const sockaddr_in qlab = qlabAddress();
    const int reused = socket == Socket::Reused ? connectedUdpSocket(qlab) : -1;
    try {
        net::io_context ioc;
        websocket::stream<tcp::socket> ws(ioc);
        ws.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), serverPort));
        ws.handshake("127.0.0.1:" + std::to_string(serverPort), "/websocket/qlab/websocket");
        ws.text(true);
        std::string connect = "CONNECT\naccept-version:1.2\nheart-beat:10000,10000\n\n";
        connect += '\0';
        ws.write(net::buffer(connect));
        std::string subscribe = "SUBSCRIBE\ndestination:/topic/qlab/floor\nid:floor\nack:auto\n\n";
        subscribe += '\0';
        ws.write(net::buffer(subscribe));

        const bool console = socket == Socket::PerDatagramWithConsole;
        std::string line;
        beast::flat_buffer buffer;
        for (;;) {
            beast::error_code ec;
            ws.read(buffer, ec);
            if (ec) break;  // the server's close, or a lost connection
            auto data = buffer.cdata();
            const std::string_view frame(static_cast<const char*>(data.data()), data.size());
            std::string_view trigger = body(frame);
            if (console) {
                appendTrace(line, frame);
                printFlushed(line);
            }
            if (!trigger.empty()) {
                if (console) {
                    line.assign("Got message: '").append(trigger).append("'");
                    printFlushed(line);
                    line.assign(">> Sending trigger ").append(trigger).append(" to Qlab");
                    printFlushed(line);
                }
                if (reused >= 0) {
                    ::send(reused, trigger.data(), trigger.size(), 0);
                } else {
                    int fd = connectedUdpSocket(qlab);
                    ::send(fd, trigger.data(), trigger.size(), 0);
                    ::close(fd);
                }
                if (console) {
                    line.assign("<< Sent trigger ").append(trigger).append(" successfully to Qlab");
                    printFlushed(line);
                }
            }
            buffer.consume(buffer.size());
        }
    } catch (const std::exception& e) {
        error_ = e.what();
    }
    if (reused >= 0) ::close(reused);
}
