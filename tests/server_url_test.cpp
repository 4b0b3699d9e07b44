#include "server_url.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

struct OkCase {
    std::string url;
    ServerUrl expected;
};

void PrintTo(const OkCase& c, std::ostream* os) { *os << c.url; }

class ServerUrlOk : public ::testing::TestWithParam<OkCase> {};

TEST_P(ServerUrlOk, ReadsWhereToConnect) {
    const auto& c = GetParam();
    std::string why;
    const auto parsed = parseServerUrl(c.url, why);
    ASSERT_TRUE(parsed) << why;
    EXPECT_EQ(parsed->secure, c.expected.secure);
    EXPECT_EQ(parsed->host, c.expected.host);
    EXPECT_EQ(parsed->port, c.expected.port);
    EXPECT_EQ(parsed->hostHeader, c.expected.hostHeader);
    EXPECT_EQ(parsed->target, c.expected.target);
}

// Columns: secure, host (to resolve and verify), port, Host header, target.
INSTANTIATE_TEST_SUITE_P(
    Urls, ServerUrlOk,
    ::testing::Values(
        OkCase{"ws://localhost:8080/websocket/qlab/websocket",
               {false, "localhost", "8080", "localhost:8080", "/websocket/qlab/websocket"}},
        OkCase{"wss://relay.example.org/websocket/qlab/websocket",
               {true, "relay.example.org", "443", "relay.example.org", "/websocket/qlab/websocket"}},
        OkCase{"ws://relay.example.org", {false, "relay.example.org", "80", "relay.example.org", "/"}},
        OkCase{"WSS://Relay.Example.org:8443", {true, "Relay.Example.org", "8443", "Relay.Example.org:8443", "/"}},
        OkCase{"ws://127.0.0.1:1/a?b=c&d", {false, "127.0.0.1", "1", "127.0.0.1:1", "/a?b=c&d"}},
        OkCase{"ws://host?x=1", {false, "host", "80", "host", "/?x=1"}},
        OkCase{"wss://host:65535/p%20q", {true, "host", "65535", "host:65535", "/p%20q"}},
        OkCase{"ws://[::1]:9000/ws", {false, "::1", "9000", "[::1]:9000", "/ws"}},
        OkCase{"ws://[2001:db8::]/", {false, "2001:db8::", "80", "[2001:db8::]", "/"}},
        OkCase{"wss://[2001:db8::1]", {true, "2001:db8::1", "443", "[2001:db8::1]", "/"}},
        OkCase{"ws://host/a@b:c", {false, "host", "80", "host", "/a@b:c"}}),
    [](const auto& info) { return "Url" + std::to_string(info.index); });

struct BadCase {
    std::string url;
    std::string why;
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.url; }

class ServerUrlBad : public ::testing::TestWithParam<BadCase> {};

TEST_P(ServerUrlBad, IsRefusedWithAReason) {
    const auto& c = GetParam();
    std::string why;
    EXPECT_FALSE(parseServerUrl(c.url, why));
    EXPECT_EQ(why, c.why);
}

const std::string scheme = "the URL must start with ws:// or wss://";
const std::string fragment = "a WebSocket URL has no fragment";
const std::string userInfo = "the URL must not carry a user name or password";
const std::string noHost = "the URL has no host";
const std::string badPort = "bad port in the URL";
const std::string notAUrl = "the URL holds characters a URL cannot carry, or is cut short";

INSTANTIATE_TEST_SUITE_P(
    Urls, ServerUrlBad,
    ::testing::Values(
        BadCase{"http://host/ws", scheme}, BadCase{"https://host/ws", scheme}, BadCase{"localhost:8080", scheme},
        BadCase{"ws:/host/ws", scheme}, BadCase{"ws:host", scheme}, BadCase{"", scheme},
        BadCase{"//host/ws", scheme}, BadCase{"ws://host/ws#part", fragment}, BadCase{"ws://host#", fragment},
        BadCase{"ws://user@host/ws", userInfo}, BadCase{"wss://user:secret@host/ws", userInfo},
        BadCase{"ws:///ws", noHost}, BadCase{"ws://:8080/ws", noHost}, BadCase{"ws://", noHost},
        BadCase{"ws://host:/ws", badPort}, BadCase{"ws://host:0/ws", badPort}, BadCase{"ws://host:65536/ws", badPort},
        BadCase{"ws://host:99999999999999999999/", badPort}, BadCase{"ws://[::1]:/", badPort},
        BadCase{"ws://host:80x/ws", notAUrl}, BadCase{"ws://[::1/ws", notAUrl}, BadCase{"ws://[::1]x/ws", notAUrl},
        // Spaces and line ends would end up in the request line or the Host header.
        BadCase{"ws://ho st/ws", notAUrl}, BadCase{"ws://host/w s", notAUrl},
        BadCase{"ws://host/ws\r\nX-Injected: 1", notAUrl}, BadCase{"ws://host\n/ws", notAUrl},
        BadCase{"ws://host/ws?a=b c", notAUrl}, BadCase{"ws://host/ws\t", notAUrl}, BadCase{" ws://host/ws", scheme},
        BadCase{std::string("ws://host/w\0s", 13), notAUrl}),
    [](const auto& info) { return "Url" + std::to_string(info.index); });

}  // namespace
