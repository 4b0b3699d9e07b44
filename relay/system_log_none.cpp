#include "system_log.hpp"

namespace console {
// No system log beside standard output on this platform.
void mirrorToSystemLog(std::string_view) {}
}  // namespace console
