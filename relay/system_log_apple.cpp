#include "system_log.hpp"

#include <os/log.h>

#include <string>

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
    // The log takes C strings: the view is copied into a buffer this thread keeps.
    thread_local std::string text;
    text.assign(line);
    // Public: the lines are the show's record, not private data, and the
    // system would otherwise store them as "<private>". Default level: the
    // system keeps it on disk, where info and debug lines are dropped.
    os_log_with_type(relayLog(), OS_LOG_TYPE_DEFAULT, "%{public}s", text.c_str());
}

}  // namespace console
