#include "system_log.hpp"

#include <os/log.h>

namespace console {
namespace {

// Subsystem = the bundle identifier, so that Console.app and `log show
// --predicate 'subsystem == "<identifier>"'` find the relay's lines after a show.
os_log_t relayLog() {
    static const os_log_t log = os_log_create(RELAY_BUNDLE_IDENTIFIER, "console");
    return log;
}

}  // namespace

void mirrorToSystemLog(std::string_view line) {
    // Public: the lines are the show's record, not private data, and the
    // system would otherwise store them as "<private>". The view is not
    // NUL-terminated, so the length bounds the read. Default level: the
    // system keeps it on disk, where info and debug lines are dropped.
    os_log_with_type(relayLog(), OS_LOG_TYPE_DEFAULT, "%{public}.*s", static_cast<int>(line.size()), line.data());
}

}  // namespace console
