#pragma once

#include <optional>
#include <string>
#include <string_view>

// Where a WebSocket connection goes, read from a ws:// or wss:// URL.
struct ServerUrl {
    bool secure = false;
    std::string host;        // without brackets: for resolving, SNI and certificate checks
    std::string port;        // as written, or 80 / 443
    std::string hostHeader;  // as the Host header wants it: the authority as written
    std::string target;      // path and query, "/" at least
};

// Accepts ws://host[:port][/path][?query] and wss://..., nothing else. On
// refusal `why` says what is wrong.
std::optional<ServerUrl> parseServerUrl(std::string_view url, std::string& why);
