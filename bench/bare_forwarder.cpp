/*
 * Runs a blocking STOMP-over-WebSocket client on its own thread and passes message bodies on as
 * UDP datagrams, giving a baseline to time a relay against. The constructor starts run, which
 * opens the TCP or TLS connection and hands the ready stream to forward. There the WebSocket
 * handshake, CONNECT and SUBSCRIBE go out in that order, then a loop reads, cuts out the body and
 * sends it until a read fails. Exceptions end up in error_, which the caller may read once wait
 * has joined the thread.
 */
#include "bare_forwarder.hpp"

#include "test_certificates.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

// Port and address are converted to network byte order, as the socket calls expect.
sockaddr_in qlabAddress() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53535);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Connecting a datagram socket exchanges no packets; it fixes the destination, so the senders can
// use send without an address. The caller owns the descriptor and closes it.
int connectedUdpSocket(const sockaddr_in& address) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    return fd;
}

// The STOMP body: after the blank line, before the frame's NUL.
std::string_view body(std::string_view frame) {
    // For "MESSAGE\nid:1\n\nGO 5\0" the blank line is found at 12, 14 bytes are dropped, and the
    // last NUL of the rest sits at 4, leaving "GO 5". A heartbeat of one line end has no blank
    // line and yields an empty view.
    auto start = frame.find("\n\n");
    if (start == std::string_view::npos) return {};
    frame.remove_prefix(start + 2);
    // Searching from the back keeps a NUL inside the body and drops line ends that follow the
    // closing one. The view still points into the caller's buffer.
    auto end = frame.rfind('\0');
    return end == std::string_view::npos ? std::string_view{} : frame.substr(0, end);
}

// One console line, written and flushed before the caller goes on, as a relay
// without a console writer of its own must.
void printFlushed(std::string& line) {
    // The line end goes into the caller's buffer, so the text must be assigned afresh before the
    // next print.
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

// The relay's frame trace: "< text (N bytes): " and the frame with line ends,
// NULs and backslashes escaped.
void appendTrace(std::string& line, std::string_view frame) {
    // A 64-bit size has at most 20 digits, so the conversion always fits.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, frame.size()).ptr;
    // Assigning replaces the previous line while keeping its capacity, which spares allocations
    // once the buffer has grown.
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

// The strings move into the thread's closure because run takes them by reference and the caller's
// may be gone by then. error_ is declared before thread_, so it exists before the new thread can
// write to it.
BareForwarder::BareForwarder(unsigned short serverPort, Socket socket, std::string tlsHost, std::string authorityPem)
    : thread_([this, serverPort, socket, host = std::move(tlsHost), pem = std::move(authorityPem)] {
          run(serverPort, socket, host, pem);
      }) {}

BareForwarder::~BareForwarder() { wait(); }

void BareForwarder::wait() {
    // The check lets wait be called again, as the destructor does after an explicit call.
    if (thread_.joinable()) thread_.join();
}

void BareForwarder::run(unsigned short serverPort, Socket socket, const std::string& tlsHost,
                        const std::string& authorityPem) {
    // Opened before the try block so that the close at the end is reached after success and
    // failure alike; -1 means a socket per datagram.
    const int reused = socket == Socket::Reused ? connectedUdpSocket(qlabAddress()) : -1;
    try {
        // Never run: the calls on the streams are all synchronous.
        net::io_context ioc;
        const tcp::endpoint server(net::ip::make_address("127.0.0.1"), serverPort);
        if (tlsHost.empty()) {
            websocket::stream<tcp::socket> ws(ioc);
            ws.next_layer().connect(server);
            forward(ws, serverPort, socket, reused);
        } else {
            // As the relay's context and session set it up.
            ssl::context tls(ssl::context::tls_client);
            SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
            tls.set_verify_mode(ssl::verify_peer);
            tls.add_certificate_authority(net::buffer(authorityPem.empty() ? test_tls::authorityPem() : authorityPem));
            websocket::stream<ssl::stream<tcp::socket>> ws(ioc, tls);
            auto& stream = ws.next_layer();
            beast::get_lowest_layer(ws).connect(server);
            // Both names must be set before the handshake: the first is sent in the ClientHello,
            // the second is what OpenSSL compares with the certificate.
            if (!SSL_set_tlsext_host_name(stream.native_handle(), tlsHost.c_str()) ||
                SSL_set1_host(stream.native_handle(), tlsHost.c_str()) != 1)
                throw std::runtime_error("cannot set the TLS host name");
            stream.set_verify_callback(ssl::host_name_verification(tlsHost));
            // TLS has to be up before forward starts the WebSocket handshake inside it.
            stream.handshake(ssl::stream_base::client);
            forward(ws, serverPort, socket, reused);
        }
    } catch (const std::exception& e) {
        // Failures while connecting, shaking hands or subscribing arrive here; a failed read ends
        // forward without throwing.
        error_ = e.what();
    }
    if (reused >= 0) ::close(reused);
}

template <class Stream>
void BareForwarder::forward(Stream& ws, unsigned short serverPort, Socket socket, int reused) {
    const sockaddr_in qlab = qlabAddress();
    ws.handshake("127.0.0.1:" + std::to_string(serverPort), "/websocket/qlab/websocket");
    ws.text(true);
    // The NUL that ends a STOMP frame is appended separately, since a string built from a literal
    // stops at its first NUL.
    std::string connect = "CONNECT\naccept-version:1.2\nheart-beat:10000,10000\n\n";
    connect += '\0';
    ws.write(net::buffer(connect));
    std::string subscribe = "SUBSCRIBE\ndestination:/topic/qlab/floor\nid:floor\nack:auto\n\n";
    subscribe += '\0';
    // Sent without waiting for the answer to CONNECT; the loop reads that answer like any other
    // frame, and without a body it causes no datagram.
    ws.write(net::buffer(subscribe));

    const bool console = socket == Socket::PerDatagramWithConsole;
    std::string line;
    beast::flat_buffer buffer;
    for (;;) {
        beast::error_code ec;
        ws.read(buffer, ec);
        if (ec) break;  // the server's close, or a lost connection
        auto data = buffer.cdata();
        // A flat_buffer holds the message in one contiguous block, so one view covers it. Both
        // frame and trigger point into that block and are valid only until it is consumed.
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
                // Opening and closing inside the loop makes the socket's cost part of what is
                // measured for each trigger.
                int fd = connectedUdpSocket(qlab);
                ::send(fd, trigger.data(), trigger.size(), 0);
                ::close(fd);
            }
            if (console) {
                line.assign("<< Sent trigger ").append(trigger).append(" successfully to Qlab");
                printFlushed(line);
            }
        }
        // Comes last, after the views are done with; without it the next read would append to this
        // message.
        buffer.consume(buffer.size());
    }
}
