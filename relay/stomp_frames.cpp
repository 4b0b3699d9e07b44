#include "stomp_frames.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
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

FrameView failure(std::string_view& rest, std::string_view command, std::string_view reason) {
    rest = {};
    FrameView view;
    view.command = command;
    view.error = reason;
    return view;
}

// CONNECTED carries its values unescaped, for 1.0 servers' sake.
bool escapesHeaders(std::string_view command) { return command != "CONNECT" && command != "CONNECTED"; }

// The raw value of the first header line named `name`, as on the wire.
std::optional<std::string_view> rawHeader(std::string_view headers, std::string_view name) {
    std::string_view line;
    while (nextLine(headers, line)) {
        if (line.size() > name.size() && line[name.size()] == ':' && line.substr(0, name.size()) == name)
            return line.substr(name.size() + 1);
    }
    return std::nullopt;
}

// A content-length of digits only; anything else is as if there were none.
std::optional<std::size_t> contentLength(std::string_view headers) {
    const auto value = rawHeader(headers, "content-length");
    if (!value || value->empty()) return std::nullopt;
    std::size_t length = 0;
    const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), length);
    if (end != value->data() + value->size()) return std::nullopt;
    // Too large to hold: a length that lands nowhere.
    if (ec == std::errc::result_out_of_range) return std::numeric_limits<std::size_t>::max();
    if (ec != std::errc{}) return std::nullopt;
    return length;
}

void skipLineEnds(std::string_view& rest) {
    while (!rest.empty() && (rest.front() == '\n' || rest.front() == '\r')) rest.remove_prefix(1);
}

}  // namespace

const std::string* Frame::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (key == name) return &value;
    return nullptr;
}

std::string buildConnectFrame(unsigned long heartbeatOfferMs) {
    const std::string offer = std::to_string(heartbeatOfferMs);
    std::string frame = "CONNECT\naccept-version:1.2\nheart-beat:" + offer + "," + offer + "\n\n";
    frame += '\0';
    return frame;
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

FrameView readFrame(std::string_view& rest) {
    FrameView view;
    // STOMP lets line ends stand before a frame's command; alone they are a heart-beat.
    skipLineEnds(rest);
    if (rest.empty()) return view;

    std::string_view line;
    if (!nextLine(rest, line)) return failure(rest, {}, "not a STOMP frame: no line end after the command");
    if (line.empty() || line.find('\0') != std::string_view::npos)
        return failure(rest, {}, "not a STOMP frame: bad command line");
    view.command = line;

    const char* headersStart = rest.data();
    do {
        if (!nextLine(rest, line))
            return failure(rest, view.command, "not a STOMP frame: headers not ended by an empty line");
    } while (!line.empty());
    view.headers = std::string_view(headersStart, static_cast<std::size_t>(line.data() - headersStart));

    // The body may hold NULs before the length's offset. A length counted in
    // characters falls short of the NUL: the first NUL from there on ends the
    // body, so the frames after it stay theirs. A length with no NUL from its
    // offset on (past the end) is as if there were none.
    const auto length = contentLength(view.headers);
    std::size_t bodyEnd = std::string_view::npos;
    if (length && *length < rest.size()) bodyEnd = rest.find('\0', *length);
    if (bodyEnd == std::string_view::npos) bodyEnd = rest.find('\0');
    if (bodyEnd == std::string_view::npos) return failure(rest, view.command, "not a STOMP frame: no NUL at the end");
    view.body = rest.substr(0, bodyEnd);
    rest.remove_prefix(bodyEnd + 1);
    skipLineEnds(rest);
    return view;
}

std::optional<std::string> headerValue(const FrameView& frame, std::string_view name) {
    const auto raw = rawHeader(frame.headers, name);
    if (!raw) return std::nullopt;
    std::string value;
    if (!escapesHeaders(frame.command) || !unescape(*raw, value)) value.assign(*raw);
    return value;
}

ParseResult parseFrame(std::string_view message) {
    ParseResult result;
    std::string_view rest = message;
    const FrameView view = readFrame(rest);
    if (!view.ok()) {
        result.error.assign(view.error);
        return result;
    }
    if (!rest.empty()) {
        result.error = "not a STOMP frame: more data after the frame's NUL";
        return result;
    }
    Frame& frame = result.frame;
    const bool escaped = escapesHeaders(view.command);
    std::string_view lines = view.headers;
    std::string_view line;
    while (nextLine(lines, line)) {
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) {
            result.error = "not a STOMP frame: header line without a colon";
            return result;
        }
        std::string name, value;
        if (escaped) {
            if (!unescape(line.substr(0, colon), name) || !unescape(line.substr(colon + 1), value)) {
                result.error = "not a STOMP frame: undefined escape in a header";
                return result;
            }
        } else {
            name.assign(line.substr(0, colon));
            value.assign(line.substr(colon + 1));
        }
        frame.headers.emplace_back(std::move(name), std::move(value));
    }
    frame.command.assign(view.command);
    frame.body.assign(view.body);
    return result;
}

namespace {

// One side of a heart-beat header ("sx,sy"): its own interval against the
// other side's, as STOMP 1.2 pairs them. `first` picks sx, else sy.
unsigned long pairedHeartbeatMs(unsigned long ownMs, std::string_view serverHeader, bool first) {
    // Beyond a day a heart-beat guards nothing, and larger values would
    // overflow the timer's clock.
    constexpr unsigned long LONGEST_MS = 24UL * 60 * 60 * 1000;
    auto comma = serverHeader.find(',');
    if (comma == std::string_view::npos) return 0;
    std::string_view field = first ? serverHeader.substr(0, comma) : serverHeader.substr(comma + 1);
    while (!field.empty() && field.front() == ' ') field.remove_prefix(1);
    while (!field.empty() && field.back() == ' ') field.remove_suffix(1);
    unsigned long serverMs = 0;
    auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), serverMs);
    if (ec == std::errc::result_out_of_range) serverMs = LONGEST_MS;
    else if (ec != std::errc{} || end != field.data() + field.size()) return 0;
    if (ownMs == 0 || serverMs == 0) return 0;
    return std::min(std::max(ownMs, serverMs), LONGEST_MS);
}

}  // namespace

unsigned long negotiatedHeartbeatMs(unsigned long clientOfferMs, std::string_view serverHeader) {
    return pairedHeartbeatMs(clientOfferMs, serverHeader, false);
}

unsigned long serverHeartbeatMs(unsigned long clientWishMs, std::string_view serverHeader) {
    return pairedHeartbeatMs(clientWishMs, serverHeader, true);
}
