#pragma once

#include <cstdint>
#include <string>

// Checks that the console holds, for each trigger first .. first+count-1 in
// turn, the frame's trace, "Got message: '{trigger}'" (when withGotMessage),
// ">> Sending trigger {trigger} to Qlab" and "<< Sent trigger {trigger}
// successfully to Qlab", each whole on its own line and in that order. Returns
// what is wrong, or an empty text.
std::string checkRelayConsole(const std::string& console, std::uint32_t first, std::uint32_t count,
                              bool withGotMessage);
