#include "stomp_frames.hpp"

#include <algorithm>
#include <charconv>
#include <stdexcept>

namespace {

void appendEscaped(std::string& out, std::string_view value) {
    for (char c : value) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case ':': out += "\\c"; break;
        case '\0': throw std::invalid_argument("a STOMP header value cannot hold a NUL character");
        default: out += c;
        }
    }
}

void appendHeader(std::string& out, std::string_view name, std::string_view value) {
    out += name;
    out += ':';
    appendEscaped(out, value);
    out += '\n';
}

// Only the four STOMP 1.2 escapes are defined; any other is a protocol error.
bool validEscapes(std::string_view in) {
    for (auto at = in.find('\\'); at != std::string_view::npos; at = in.find('\\', at + 2)) {
        if (at + 1 == in.size()) return false;
        const char c = in[at + 1];
        if (c != '\\' && c != 'n' && c != 'r' && c != 'c') return false;
    }
    return true;
}

// Undoes the four STOMP 1.2 escapes; any other escape is a protocol error.
bool unescape(std::string_view in, std::string& out) {
    out.clear();
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '\\') {
            out += in[i];
            continue;
        }
        if (++i == in.size()) return false;
        switch (in[i]) {
        case '\\': out += '\\'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 'c': out += ':'; break;
        default: return false;
        }
    }
    return true;
}

// Splits off the next line (LF or CR LF). False when no LF is left.
bool nextLine(std::string_view& rest, std::string_view& line) {
    auto lf = rest.find('\n');
    if (lf == std::string_view::npos) return false;
    line = rest.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    rest.remove_prefix(lf + 1);
    return true;
}

bool onlyLineEnds(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c == '\n' || c == '\r'; });
}

FrameView failure(std::string_view reason) {
    FrameView view;
    view.error = reason;
    return view;
}

// CONNECTED carries its values unescaped, for 1.0 servers' sake.
bool escapesHeaders(std::string_view command) { return command != "CONNECT" && command != "CONNECTED"; }

}  // namespace

const std::string* Frame::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (key == name) return &value;
    return nullptr;
}

std::string buildConnectFrame() {
    using namespace std::string_literals;
    return "CONNECT\naccept-version:1.2\nheart-beat:10000,10000\n\n\0"s;
}

std::string buildSubscribeFrame(std::string_view destination, std::string_view id,
                                std::string_view ack) {
    std::string frame = "SUBSCRIBE\n";
    appendHeader(frame, "destination", destination);
    appendHeader(frame, "id", id);
    appendHeader(frame, "ack", ack);
    frame += '\n';
    frame += '\0';
    return frame;
}

FrameView splitFrame(std::string_view message) {
    FrameView view;
    if (onlyLineEnds(message)) return view;  // heart-beat

    std::string_view rest = message;
    // STOMP lets line ends stand before a frame's command.
    while (!rest.empty() && (rest.front() == '\n' || rest.front() == '\r')) rest.remove_prefix(1);

    std::string_view line;
    if (!nextLine(rest, line)) return failure("not a STOMP frame: no line end after the command");
    if (line.empty() || line.find('\0') != std::string_view::npos)
        return failure("not a STOMP frame: bad command line");
    view.command = line;
    const bool escaped = escapesHeaders(view.command);

    // An escape always holds a backslash, so an escaped name is never "content-length".
    bool hasContentLength = false;
    const char* headersStart = rest.data();
    for (;;) {
        if (!nextLine(rest, line)) return failure("not a STOMP frame: headers not ended by an empty line");
        if (line.empty()) break;
        auto colon = line.find(':');
        if (colon == std::string_view::npos) return failure("not a STOMP frame: header line without a colon");
        if (escaped && !validEscapes(line)) return failure("not a STOMP frame: undefined escape in a header");
        if (line.substr(0, colon) == "content-length") hasContentLength = true;
    }
    view.headers = std::string_view(headersStart, static_cast<std::size_t>(line.data() - headersStart));

    // The frame's NUL must end the message, line ends aside.
    auto last = rest.find_last_not_of("\r\n");
    if (last == std::string_view::npos || rest[last] != '\0')
        return failure("not a STOMP frame: no NUL at the end");
    // With content-length the body may hold NULs and runs to the final NUL. The
    // length itself is not trusted to cut the body: some brokers count
    // characters, not bytes, and a non-ASCII trigger would lose its end.
    const std::size_t bodyLength = hasContentLength ? last : rest.find('\0');
    if (bodyLength != last) return failure("not a STOMP frame: more data after the frame's NUL");
    view.body = rest.substr(0, bodyLength);
    return view;
}

ParseResult parseFrame(std::string_view message) {
    ParseResult result;
    const FrameView view = splitFrame(message);
    if (!view.ok()) {
        result.error.assign(view.error);
        return result;
    }
    Frame& frame = result.frame;
    frame.command.assign(view.command);
    const bool escaped = escapesHeaders(view.command);
    std::string_view rest = view.headers;
    std::string_view line;
    while (nextLine(rest, line)) {
        const auto colon = line.find(':');
        std::string name, value;
        if (escaped) {
            // splitFrame has checked every escape.
            unescape(line.substr(0, colon), name);
            unescape(line.substr(colon + 1), value);
        } else {
            name.assign(line.substr(0, colon));
            value.assign(line.substr(colon + 1));
        }
        frame.headers.emplace_back(std::move(name), std::move(value));
    }
    frame.body.assign(view.body);
    return result;
}

unsigned long negotiatedHeartbeatMs(unsigned long clientOfferMs, std::string_view serverHeader) {
    // Beyond a day a heart-beat guards nothing, and larger values would
    // overflow the timer's clock.
    constexpr unsigned long longestMs = 24UL * 60 * 60 * 1000;
    auto comma = serverHeader.find(',');
    if (comma == std::string_view::npos) return 0;
    std::string_view wish = serverHeader.substr(comma + 1);
    while (!wish.empty() && wish.front() == ' ') wish.remove_prefix(1);
    while (!wish.empty() && wish.back() == ' ') wish.remove_suffix(1);
    unsigned long serverWishMs = 0;
    auto [end, ec] = std::from_chars(wish.data(), wish.data() + wish.size(), serverWishMs);
    if (ec == std::errc::result_out_of_range) serverWishMs = longestMs;
    else if (ec != std::errc{} || end != wish.data() + wish.size()) return 0;
    if (clientOfferMs == 0 || serverWishMs == 0) return 0;
    return std::min(std::max(clientOfferMs, serverWishMs), longestMs);
}
