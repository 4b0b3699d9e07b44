#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The STOMP 1.2 frames the relay sends, and the reading of the frames it receives.
// A WebSocket message normally carries one frame; some servers put several in one.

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

// The heart-beat the relay offers and asks for, both ways, unless told otherwise.
inline constexpr unsigned long HEARTBEAT_OFFER_MS = 10000;

// "CONNECT", accept-version 1.2, heart-beat <offer>,<offer>, no other header: by
// default the 52 characters every server has seen from the relay.
std::string buildConnectFrame(unsigned long heartbeatOfferMs = HEARTBEAT_OFFER_MS);

// Header values are escaped as STOMP 1.2 prescribes, so no value can add a header
// or end the frame. Throws std::invalid_argument for a value holding NUL, which
// STOMP cannot carry in a header.
std::string buildSubscribeFrame(std::string_view destination, std::string_view id,
                                std::string_view ack);

// Reads one message as one frame. A message of line ends only (a heart-beat)
// yields an empty frame. Takes CR LF line ends, escaped header values and line
// ends after the NUL; the body's bytes are never altered. Every header line
// must be "name:value" with the four STOMP escapes only, and the message must
// hold one frame. content-length is read as readFrame reads it.
ParseResult parseFrame(std::string_view message);

// The reading on the path every trigger takes: the parts are views into the
// message and live as long as it does. Only the structure is read: the command
// line, header lines ended by an empty line, the body and its NUL. Header lines
// are left as they are on the wire and their content is not judged, so a
// header the relay does not use can never cost a trigger.
struct FrameView {
    std::string_view command;  // set once the command line was read, also when the rest is not readable
    std::string_view headers;  // the header lines, each with its line end
    std::string_view body;
    std::string_view error;    // empty when the frame was read

    bool ok() const { return error.empty(); }
};

// Reads the frame at the front of `rest` and moves `rest` past it and past the
// line ends that follow, so that a message holding several frames is read by
// calling this until `rest` is empty. Line ends only read as a heart-beat (an
// empty command). The body ends at the first NUL; with a content-length, at
// the first NUL at or after the length's offset (the body may then hold NULs).
// A length that misses its NUL (some brokers count characters, not bytes) thus
// never takes in the frames after it; one with no NUL from its offset on (past
// the end) is as if there were none.
// After an error `rest` is empty: nothing after a broken frame can be trusted.
FrameView readFrame(std::string_view& rest);

// The value of the first header line named `name` ("name:value", the name as
// on the wire), unescaped where the command's headers are escaped; an undefined
// escape stays as written. Nothing when there is no such line. Reads the lines
// in place: however many headers a frame holds, only this value is copied.
std::optional<std::string> headerValue(const FrameView& frame, std::string_view name);

// The interval, in milliseconds, at which the client must send heart-beats, from
// its own offer and the server's CONNECTED header ("sx,sy"); 0 means none.
// STOMP 1.2: max(client's offer, server's wish), or none if either is 0.
unsigned long negotiatedHeartbeatMs(unsigned long clientOfferMs, std::string_view serverHeader);

// The interval, in milliseconds, at which the server will send heart-beats,
// from the client's wish and the server's CONNECTED header: max(server's
// offer, client's wish), or none (0) if either is 0.
unsigned long serverHeartbeatMs(unsigned long clientWishMs, std::string_view serverHeader);
