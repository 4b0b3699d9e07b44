// The test kit's WebSocket server: its prepared burst reaches a real client
// whole and in order, over ws and wss, and leaves the session usable.

#include "test_cases.hpp"
#include "test_certificates.hpp"
#include "ws_test_server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

using namespace std::chrono_literals;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::StartsWith;

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

const std::string destination = "/topic/qlab/kit";

// For each message the client reads and for the subscription: a kit that
// lost one fails the test with its own message instead of hanging it.
constexpr auto eventTimeout = std::chrono::seconds(20);

// A blocking Beast client that subscribes as the relay does and reads text
// messages; over wss it verifies the server as the relay does.
class Subscriber {
public:
    // receiveBuffer: the socket's receive buffer in bytes; 0 leaves the system's.
    Subscriber(const ws_test::WsTestServer& server, bool tls, int receiveBuffer = 0) {
        tcp::socket socket(ioc_);
        socket.open(tcp::v4());
        if (receiveBuffer > 0) socket.set_option(net::socket_base::receive_buffer_size(receiveBuffer));
        socket.connect({net::ip::make_address("127.0.0.1"), server.port()});
        if (tls) {
            tls_.set_verify_mode(ssl::verify_peer);
            tls_.add_certificate_authority(net::buffer(test_tls::authorityPem()));
            auto& ws = secure_.emplace(std::move(socket), tls_);
            SSL_set_tlsext_host_name(ws.next_layer().native_handle(), "localhost");
            ws.next_layer().set_verify_callback(ssl::host_name_verification("localhost"));
            ws.next_layer().handshake(ssl::stream_base::client);
        } else {
            plain_.emplace(std::move(socket));
        }
        with([&](auto& ws) {
            ws.handshake("127.0.0.1", "/ws");
            ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
                if (kind == websocket::frame_type::pong) pongAfter_.push_back(textsRead_);
            });
            ws.text(true);
            for (std::string frame : {std::string("CONNECT\naccept-version:1.2\nheart-beat:0,0\n\n"),
                                      "SUBSCRIBE\ndestination:" + destination + "\nid:sub-0\nack:auto\n\n"}) {
                frame += '\0';
                ws.write(net::buffer(frame));
            }
        });
        if (read().rfind("CONNECTED\n", 0) != 0) throw std::runtime_error("no CONNECTED");
        textsRead_ = 0;  // the messages after CONNECTED
    }

    // The next message; throws when none comes within the ceiling.
    std::string read() {
        beast::flat_buffer buffer;
        std::optional<beast::error_code> result;
        with([&](auto& ws) { ws.async_read(buffer, [&](beast::error_code ec, std::size_t) { result = ec; }); });
        ioc_.restart();
        ioc_.run_for(eventTimeout);
        if (!result) throw std::runtime_error("no message came within " + std::to_string(eventTimeout.count()) + " s");
        if (*result) throw beast::system_error(*result);
        ++textsRead_;
        return beast::buffers_to_string(buffer.cdata());
    }

    void ping() {
        with([](auto& ws) { ws.ping({}); });
    }

    // For each pong, how many messages after CONNECTED had been read before it.
    const std::vector<std::size_t>& pongsAfter() const { return pongAfter_; }

private:
    template <class Step>
    void with(Step step) {
        if (plain_) step(*plain_);
        else step(*secure_);
    }

    net::io_context ioc_;
    ssl::context tls_{ssl::context::tls_client};
    std::optional<websocket::stream<tcp::socket>> plain_;
    std::optional<websocket::stream<ssl::stream<tcp::socket>>> secure_;
    std::size_t textsRead_ = 0;
    std::vector<std::size_t> pongAfter_;
};

ws_test::Options broker(bool tls) {
    ws_test::Options options;
    options.tls = tls;
    options.behaviour.stompHeartBeat = 0ms;  // CONNECTED, but no heart-beats in between
    return options;
}

std::vector<std::string> numbered(std::string_view stem, std::size_t count, std::size_t padding = 0) {
    std::vector<std::string> bodies;
    for (std::size_t i = 0; i < count; ++i)
        bodies.push_back(std::string(stem) + " " + std::to_string(i) + std::string(padding, '.'));
    return bodies;
}

// What the client learned from a run of MESSAGE frames.
struct Received {
    std::vector<std::string> bodies;
    std::vector<std::string> heads;      // the frame up to its first header's value
    std::vector<std::uint64_t> idSteps;  // each message-id minus the one before
    std::uint64_t lastId = 0;
};

void take(Received& received, const std::string& frame) {
    const auto blank = frame.find("\n\n");
    const bool ended = !frame.empty() && frame.back() == '\0' && blank != std::string::npos;
    received.bodies.push_back(ended ? frame.substr(blank + 2, frame.size() - blank - 3) : "(cut: " + frame + ")");
    received.heads.push_back(frame.substr(0, frame.find('\n', frame.find('\n') + 1) + 1));
    const auto at = frame.find("\nmessage-id:test-");
    std::uint64_t id = 0;
    if (at != std::string::npos) std::from_chars(frame.data() + at + 17, frame.data() + frame.size(), id);
    received.idSteps.push_back(received.bodies.size() == 1 ? 1 : id - received.lastId);
    received.lastId = id;
}

struct Transport {
    const char* name;
    bool tls;
};

const Transport transports[] = {{"ws", false}, {"wss", true}};

class PreparedBurst : public ::testing::TestWithParam<Transport> {};

// Live messages before and after the prepared ones: over wss the held records
// were the session's next ones, so the live records after them still decrypt.
TEST_P(PreparedBurst, ArrivesWholeInOrderBetweenLiveMessages) {
    ws_test::WsTestServer server(broker(GetParam().tls));
    std::future<void> writes;
    Subscriber client(server, GetParam().tls);
    ASSERT_TRUE(server.waitForSubscriber(0, eventTimeout));

    const auto before = numbered("live before", 3), burst = numbered("prepared", 2000),
               after = numbered("live after", 3);
    writes = std::async(std::launch::async, [&] {
        server.writeMessages(before, {});
        server.writePreparedMessages(burst);
        server.writeMessages(after, {});
    });
    std::vector<std::string> expected = before;
    expected.insert(expected.end(), burst.begin(), burst.end());
    expected.insert(expected.end(), after.begin(), after.end());
    Received received;
    for (std::size_t i = 0; i < expected.size(); ++i) take(received, client.read());
    writes.get();

    EXPECT_THAT(received.bodies, ElementsAreArray(expected));
    EXPECT_THAT(received.heads, Each(StartsWith("MESSAGE\ndestination:" + destination + "\n")));
    EXPECT_THAT(received.idSteps, Each(1u));
}

// The client's ping reaches the server while the held bytes are still going
// out (more than the kernel's buffers hold, the client reading nothing):
// its pong must wait for the whole burst, not cut into it.
TEST_P(PreparedBurst, APongThatFallsDueDuringTheSendingFollowsTheBurst) {
    ws_test::WsTestServer server(broker(GetParam().tls));
    std::future<void> writes;
    Subscriber client(server, GetParam().tls, 16 * 1024);
    ASSERT_TRUE(server.waitForSubscriber(0, eventTimeout));

    // About 8 MB: the server's send buffer grows to 4 MB at most by default.
    const auto burst = numbered("prepared", 30000, 120);
    writes = std::async(std::launch::async, [&] {
        server.writePreparedMessages(burst);
        server.writeMessages({"live after"}, {});
    });
    Received received;
    take(received, client.read());  // bytes reach the socket only once the sending has begun
    client.ping();
    for (std::size_t i = 1; i <= burst.size(); ++i) take(received, client.read());  // the rest, then the live one
    writes.get();

    std::vector<std::string> expected = burst;
    expected.push_back("live after");
    EXPECT_THAT(received.bodies, ElementsAreArray(expected));
    EXPECT_THAT(client.pongsAfter(), ElementsAre(burst.size()));
}

INSTANTIATE_TEST_SUITE_P(Transports, PreparedBurst, ::testing::ValuesIn(transports), CaseName());

}  // namespace
