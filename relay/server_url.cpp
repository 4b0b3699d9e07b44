#include "server_url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>
#include <boost/url/url_view.hpp>
// Boost.URL compiled into this one source: no library to link, here or on macOS.
#include <boost/url/src.hpp>

#include <cctype>
#include <charconv>

namespace urls = boost::urls;

namespace {

const char* const NOT_A_URL = "the URL holds characters a URL cannot carry, or is cut short";

bool startsWithWsScheme(std::string_view url) {
    const auto colon = url.find("://");
    if (colon == std::string_view::npos) return false;
    std::string scheme(url.substr(0, colon));
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return scheme == "ws" || scheme == "wss";
}

bool validPort(std::string_view port) {
    unsigned number = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    return !port.empty() && ec == std::errc{} && end == port.data() + port.size() && number > 0 && number <= 65535;
}

}  // namespace

std::optional<ServerUrl> parseServerUrl(std::string_view url, std::string& why) {
    // RFC 3986 refuses spaces, line ends and other control characters anywhere,
    // so none can reach the request line or the Host header.
    const auto parsed = urls::parse_uri(url);
    if (!parsed) {
        why = startsWithWsScheme(url) ? NOT_A_URL : "the URL must start with ws:// or wss://";
        return std::nullopt;
    }
    const urls::url_view& u = *parsed;
    ServerUrl server;
    if (u.scheme_id() == urls::scheme::wss) server.secure = true;
    else if (u.scheme_id() != urls::scheme::ws || !u.has_authority()) {
        why = "the URL must start with ws:// or wss://";
        return std::nullopt;
    }
    // Boost 1.81 ends the authority at the first character it cannot read
    // ("host:80x", "[::1]x") and takes the rest for a path: the authority must
    // be followed by the path, the query or nothing.
    const std::size_t authorityEnd = u.scheme().size() + 3 + u.encoded_authority().size();
    if (authorityEnd < url.size() && url[authorityEnd] != '/' && url[authorityEnd] != '?' &&
        url[authorityEnd] != '#') {
        why = NOT_A_URL;
        return std::nullopt;
    }
    if (u.has_fragment()) {
        why = "a WebSocket URL has no fragment";
        return std::nullopt;
    }
    if (u.has_userinfo()) {
        why = "the URL must not carry a user name or password";
        return std::nullopt;
    }
    if (u.host_type() == urls::host_type::ipvfuture) {
        why = "the URL's host is no address this relay can reach";
        return std::nullopt;
    }
    // An IPv6 address without its brackets; names and IPv4 addresses as written.
    server.host = u.encoded_host_address();
    if (server.host.empty()) {
        why = "the URL has no host";
        return std::nullopt;
    }
    if (u.has_port() && !validPort(u.port())) {
        why = "bad port in the URL";
        return std::nullopt;
    }
    server.port = u.has_port() ? std::string(u.port()) : server.secure ? "443" : "80";
    server.hostHeader = u.encoded_authority();
    server.target = u.encoded_target();
    if (server.target.empty() || server.target.front() == '?') server.target.insert(0, "/");
    return server;
}
