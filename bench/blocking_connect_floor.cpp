/*
 * Opens a STOMP subscription with blocking calls and stamps the clock after each step, as a
 * baseline for a connect. connect does the lookup, TCP, the optional TLS and the upgrade in that
 * order, and subscribe fills in the last two stamps. The TLS context alone outlives a call: the
 * first wss connect pays for building it and later ones reuse it, while the socket and its
 * io_context are new each time.
 */
#include "blocking_connect_floor.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>

#include <stdexcept>

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

std::string frame(std::string text) {
    text += '\0';
    return text;
}

// After the upgrade: CONNECT and SUBSCRIBE, then CONNECTED, then a close handshake.
template <class Stream>
void subscribe(websocket::stream<Stream>& ws, const std::string& showId, BlockingConnectFloor::Steps& steps) {
    ws.text(true);
    ws.write(net::buffer(frame("CONNECT\naccept-version:1.2\nheart-beat:10000,10000\n\n")));
    // Sent without waiting for the answer to CONNECT, which saves a round trip.
    ws.write(net::buffer(frame("SUBSCRIBE\ndestination:/topic/qlab/" + showId + "\nid:floor\nack:auto\n\n")));
    steps.subscribeSent = BlockingConnectFloor::Clock::now();
    beast::flat_buffer buffer;
    ws.read(buffer);
    const auto data = buffer.cdata();
    const std::string_view answer(static_cast<const char*>(data.data()), data.size());
    // rfind from position 0 tests the start of the answer only.
    if (answer.rfind("CONNECTED\n", 0) != 0) throw std::runtime_error("the server did not answer CONNECTED");
    steps.connectedRead = BlockingConnectFloor::Clock::now();
    // Waits for the server's side of the close handshake, but after the last stamp, so it does not
    // enter the figures.
    ws.close(websocket::close_code::normal);
}

}  // namespace

BlockingConnectFloor::BlockingConnectFloor(bool tls, std::vector<std::string> roots)
    : tls_(tls), roots_(std::move(roots)) {}

// Defined here because the header only declares ssl::context, and unique_ptr needs the full type
// to delete it.
BlockingConnectFloor::~BlockingConnectFloor() = default;

BlockingConnectFloor::Steps BlockingConnectFloor::connect(const std::string& host, unsigned short port,
                                                          const std::string& target, const std::string& showId) {
    Steps steps;
    steps.start = Clock::now();
    // Built after start was stamped, so its cost shows up in the resolved step of the first wss
    // connect.
    if (tls_ && !context_) {
        context_ = std::make_unique<ssl::context>(ssl::context::tls_client);
        SSL_CTX_set_min_proto_version(context_->native_handle(), TLS1_2_VERSION);
        context_->set_verify_mode(ssl::verify_peer);
        for (const auto& root : roots_) context_->add_certificate_authority(net::buffer(root));
    }
    net::io_context ioc;
    tcp::resolver resolver(ioc);
    const auto results = resolver.resolve(host, std::to_string(port));
    steps.resolved = Clock::now();
    const std::string hostHeader = host + ":" + std::to_string(port);
    if (!tls_) {
        websocket::stream<tcp::socket> ws(ioc);
        net::connect(ws.next_layer(), results);
        steps.connected = steps.tlsDone = Clock::now();
        ws.handshake(hostHeader, target);
        steps.upgraded = Clock::now();
        subscribe(ws, showId, steps);
        return steps;
    }
    websocket::stream<ssl::stream<tcp::socket>> ws(ioc, *context_);
    net::connect(beast::get_lowest_layer(ws), results);
    steps.connected = Clock::now();
    auto& tls = ws.next_layer();
    // Both calls must come before the handshake: the first sends the host name to the server, the
    // second has OpenSSL match the certificate against it.
    if (!SSL_set_tlsext_host_name(tls.native_handle(), host.c_str()) ||
        SSL_set1_host(tls.native_handle(), host.c_str()) != 1)
        throw std::runtime_error("cannot set the TLS server name");
    tls.set_verify_callback(ssl::host_name_verification(host));
    tls.handshake(ssl::stream_base::client);
    steps.tlsDone = Clock::now();
    ws.handshake(hostHeader, target);
    steps.upgraded = Clock::now();
    subscribe(ws, showId, steps);
    return steps;
}
