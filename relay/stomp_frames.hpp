#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The STOMP 1.2 frames the relay sends, and the reading of the frames it receives.
// One frame travels in one WebSocket text message.

struct Frame {
    std::string command;
    std::vector<std::pair<std::string, std::string>> headers;  // in wire order
    std::string body;

    // The first header of that name (STOMP: a repeated header keeps its first value).
    const std::string* header(std::string_view name) const;
};

// Either a frame or the reason the message is not one.
struct ParseResult {
    Frame frame;
    std::string error;  // empty when the message was read

    bool ok() const { return error.empty(); }
};

// "CONNECT", accept-version 1.2, heart-beat 10000,10000, no other header: 52 characters.
std::string buildConnectFrame();

// Header values are escaped as STOMP 1.2 prescribes, so no value can add a header
// or end the frame. Throws std::invalid_argument for a value holding NUL, which
// STOMP cannot carry in a header.
std::string buildSubscribeFrame(std::string_view destination, std::string_view id,
                                std::string_view ack);

// Reads one message as one frame. A message of line ends only (a heart-beat)
// yields an empty frame. Takes CR LF line ends, escaped header values and line
// ends after the NUL; the body's bytes are never altered. With content-length
// the body may hold NULs; a length that disagrees with the message's end
// (some brokers count characters) gives way to the message's end.
ParseResult parseFrame(std::string_view message);

// The same reading without a copy, for the path every trigger takes: the parts
// are views into the message and live as long as it does. The header lines are
// checked as parseFrame checks them but left as they are on the wire.
struct FrameView {
    std::string_view command;
    std::string_view headers;  // the header lines, each with its line end
    std::string_view body;
    std::string_view error;    // empty when the message was read

    bool ok() const { return error.empty(); }
};
FrameView splitFrame(std::string_view message);

// The interval, in milliseconds, at which the client must send heart-beats, from
// its own offer and the server's CONNECTED header ("sx,sy"); 0 means none.
// STOMP 1.2: max(client's offer, server's wish), or none if either is 0.
unsigned long negotiatedHeartbeatMs(unsigned long clientOfferMs, std::string_view serverHeader);
