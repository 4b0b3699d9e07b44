#pragma once

#include <string>
#include <string_view>

// The console trace of a connection: the opening handshake and every frame,
// one console block each, once enabled.
namespace frame_trace {

void enable();
bool enabled();

// Prints `line` as it is, when tracing is on.
void line(std::string_view line);

// "<direction> <kind> (N bytes): <data>", kind being "text" or "binary", with
// control characters escaped and long data cut, when tracing is on.
void frame(std::string_view direction, std::string_view kind, std::string_view data);

// An HTTP header as one block under `title`, without carriage returns or
// trailing line ends, when tracing is on.
void httpHeader(std::string_view title, std::string_view header);

// `data` on one line: control characters and backslashes escaped, cut after
// the first kilobyte with "...".
std::string printable(std::string_view data);

}  // namespace frame_trace
