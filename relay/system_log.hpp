#pragma once

#include <string_view>

// Where the platform keeps a log of its own beside standard output, every
// console line goes there too: a program started from the Finder or the Dock
// has no terminal, and its console would otherwise be lost. Elsewhere this
// does nothing. Called by the console's writer, off the trigger path.
namespace console {
void mirrorToSystemLog(std::string_view line);
}
