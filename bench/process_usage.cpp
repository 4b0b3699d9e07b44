#include "process_usage.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#ifdef __APPLE__
#include <libproc.h>
#include <mach/mach_time.h>
#endif

#ifndef __APPLE__
namespace {

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

long statusField(const std::string& status, const std::string& name) {
    auto at = status.find("\n" + name + ":");
    if (at == std::string::npos) return 0;
    return std::stol(status.substr(at + name.size() + 2));
}

}  // namespace
#endif

std::int64_t ProcessUsage::cpuNs() const {
    std::int64_t sum = 0;
    for (const auto& t : threads) sum += t.cpuNs;
    return sum;
}

long ProcessUsage::wakeups() const {
    long sum = 0;
    for (const auto& t : threads) sum += t.wakeups;
    return sum;
}

#ifdef __APPLE__

// macOS has no /proc, and a process's threads are not open to another one
// without privilege: the task's totals stand for one thread, and its peak is
// not known (the resident size now stands for it).
ProcessUsage processUsage(pid_t pid) {
    ProcessUsage usage;
    proc_taskinfo task{};
    if (::proc_pidinfo(pid, PROC_PIDTASKINFO, 0, &task, sizeof task) != static_cast<int>(sizeof task)) return usage;
    usage.rssKb = static_cast<long>(task.pti_resident_size / 1024);
    usage.peakKb = usage.rssKb;
    // The times are in Mach time units, which are nanoseconds on Intel only.
    mach_timebase_info_data_t base{};
    ::mach_timebase_info(&base);
    ThreadUsage all;
    all.name = "all threads";
    all.cpuNs = static_cast<std::int64_t>((task.pti_total_user + task.pti_total_system) * base.numer / base.denom);
    all.wakeups = task.pti_csw;  // every context switch, not only the voluntary ones
    usage.threads.push_back(all);
    return usage;
}

#else

ProcessUsage processUsage(pid_t pid) {
    ProcessUsage usage;
    const std::filesystem::path dir = "/proc/" + std::to_string(pid);
    const std::string status = "\n" + readFile(dir / "status");
    usage.rssKb = statusField(status, "VmRSS");
    usage.peakKb = statusField(status, "VmHWM");
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(dir / "task", ec)) {
        ThreadUsage t;
        t.tid = std::stoi(task.path().filename().string());
        t.name = readFile(task.path() / "comm");
        while (!t.name.empty() && t.name.back() == '\n') t.name.pop_back();
        // schedstat: nanoseconds on a CPU, waiting to run, and slices.
        std::istringstream(readFile(task.path() / "schedstat")) >> t.cpuNs;
        t.wakeups = statusField("\n" + readFile(task.path() / "status"), "voluntary_ctxt_switches");
        usage.threads.push_back(t);
    }
    return usage;
}

#endif

std::vector<ThreadUsage> usageBetween(const ProcessUsage& before, const ProcessUsage& after) {
    std::vector<ThreadUsage> spent;
    for (const auto& a : after.threads) {
        ThreadUsage d = a;
        for (const auto& b : before.threads)
            if (b.tid == a.tid) {
                d.cpuNs -= b.cpuNs;
                d.wakeups -= b.wakeups;
            }
        spent.push_back(d);
    }
    return spent;
}
