#include "system_log.hpp"

#include "system_log_entries.hpp"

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
    // The log keeps about 1 KB of a message and stops at a NUL: the line goes
    // in escaped, in numbered pieces when long (system_log_entries.hpp). One
    // buffer that this (the writer's) thread keeps serves every entry, so a
    // line costs no allocation once it has grown.
    thread_local std::string entry;
    SystemLogEntries entries(line);
    // Public: the lines are the show's record, not private data, and the
    // system would otherwise store them as "<private>". Default level: the
    // system keeps it on disk, where info and debug lines are dropped.
    while (entries.next(entry)) os_log_with_type(relayLog(), OS_LOG_TYPE_DEFAULT, "%{public}s", entry.c_str());
}

}  // namespace console
