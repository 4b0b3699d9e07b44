#pragma once

#include <cstddef>
#include <string_view>

// Qlab listens on the same computer for plain-text triggers, one UDP datagram each.
inline constexpr const char* HOST = "127.0.0.1";
inline constexpr unsigned short PORT = 53535;

// The largest UDP payload over IPv4: 65,535 bytes less the IP and UDP headers.
inline constexpr std::size_t MAX_TRIGGER_BYTES = 65507;

// Sends the trigger's UTF-8 bytes, nothing else, as one datagram to HOST:PORT
// on a socket of its own. An empty trigger sends and prints nothing.
// Throws std::system_error when the socket cannot be opened or written (a
// trigger over MAX_TRIGGER_BYTES, say: std::errc::message_size); the socket is
// closed all the same.
void sendQlabTrigger(std::string_view trigger);

// Raises the send buffer of a UDP `socket` to `datagramSize` bytes where it is
// smaller, so that one datagram of that size can go out; a larger buffer is
// left alone. Throws std::system_error when the system refuses.
void fitSendBufferTo(int socket, std::size_t datagramSize);
