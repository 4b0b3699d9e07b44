#pragma once

#include <functional>
#include <string_view>

// Progress lines on standard output. Each line is written whole and flushed at
// once under one lock, so lines of the GUI thread and the worker never mix and
// a log kept in a file or pipe is complete up to the last line printed.
namespace console {

// `line` may hold line ends: the whole text is then one block that no line of
// another thread splits.
void printLine(std::string_view line);

// Sees every line after it was written (tests watch the console through this).
// Pass an empty function to remove it.
using LineObserver = std::function<void(std::string_view)>;
void setObserver(LineObserver observer);

}  // namespace console
