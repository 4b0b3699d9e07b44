#include "process_usage.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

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
