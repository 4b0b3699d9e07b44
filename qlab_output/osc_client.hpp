#pragma once

#include <string_view>

// Qlab listens on the same computer for plain-text triggers, one UDP datagram each.
inline constexpr const char* HOST = "127.0.0.1";
inline constexpr unsigned short PORT = 53535;

// Sends the trigger's UTF-8 bytes, nothing else, as one datagram to HOST:PORT
// on a socket of its own. An empty trigger sends and prints nothing.
// Throws std::system_error when the socket cannot be opened, connected or
// written (a trigger too large for one datagram, say); the socket is closed
// all the same.
void sendQlabTrigger(std::string_view trigger);
