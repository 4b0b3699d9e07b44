#include "server_url.hpp"

#include <cctype>
#include <charconv>

std::optional<ServerUrl> parseServerUrl(std::string_view url, std::string& why) {
    ServerUrl endpoint;
    auto schemeEnd = url.find("://");
    std::string scheme(url.substr(0, schemeEnd == std::string_view::npos ? 0 : schemeEnd));
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme == "wss") endpoint.secure = true;
    else if (scheme != "ws") {
        why = "the URL must start with ws:// or wss://";
        return std::nullopt;
    }
    std::string_view rest = url.substr(schemeEnd + 3);
    if (rest.find('#') != std::string_view::npos) {
        why = "a WebSocket URL has no fragment";
        return std::nullopt;
    }
    auto authorityEnd = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, authorityEnd);
    std::string_view target = authorityEnd == std::string_view::npos ? "" : rest.substr(authorityEnd);
    if (authority.find('@') != std::string_view::npos) {
        why = "the URL must not carry a user name or password";
        return std::nullopt;
    }

    std::string_view host, port;
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) {
            why = "unclosed [ in the URL's host";
            return std::nullopt;
        }
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty() && after.front() != ':') {
            why = "bad text after the URL's host";
            return std::nullopt;
        }
        if (!after.empty()) port = after.substr(1);
    } else {
        auto colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    }
    if (host.empty()) {
        why = "the URL has no host";
        return std::nullopt;
    }
    const char* defaultPort = endpoint.secure ? "443" : "80";
    if (authority.find(':', host.size()) != std::string_view::npos || !port.empty()) {
        unsigned number = 0;
        auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
        if (port.empty() || ec != std::errc{} || end != port.data() + port.size() || number == 0 ||
            number > 65535) {
            why = "bad port in the URL";
            return std::nullopt;
        }
    }
    endpoint.host.assign(host);
    endpoint.port.assign(port.empty() ? std::string_view(defaultPort) : port);
    endpoint.hostHeader.assign(authority);
    endpoint.target = target.empty() ? "/" : std::string(target);
    if (endpoint.target.front() == '?') endpoint.target.insert(0, "/");
    return endpoint;
}
