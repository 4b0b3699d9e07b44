/*
 * Runs a floor in a process of its own and holds both sides of the exchange. The parent starts
 * this same program again with the path, the port and, for wss, a host and an authority file as
 * arguments, while PathRunner drives the load; the child reads them back and forwards until it is
 * done. The argument order, the path keys and the exit status are shared by the two sides and must
 * change together.
 */
#include "floor_process.hpp"

#include "bare_forwarder.hpp"
#include "bench_options.hpp"
#include "child_process.hpp"
#include "console_check.hpp"
#include "test_certificates.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string_view>

using namespace std::chrono_literals;

namespace {

constexpr auto EXIT_TIMEOUT = 10s;
constexpr std::string_view FLOOR_PROCESS = "--floor-process";

// A file that cannot be opened reads as empty text, which the child reports as a missing
// authority.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::optional<BareForwarder::Socket> socketOf(std::string_view key) {
    if (key == pathKey(Path::FloorRequired)) return BareForwarder::Socket::PerDatagramWithConsole;
    if (key == pathKey(Path::FloorPerDatagram)) return BareForwarder::Socket::PerDatagram;
    if (key == pathKey(Path::FloorReused)) return BareForwarder::Socket::Reused;
    return std::nullopt;
}

}  // namespace

FloorProcesses::FloorProcesses(PathRunner& runner)
    : runner_(runner), program_(thisProgramPath()), authorityFile_((folder_.path() / "authority.pem").string()) {
    if (program_.empty()) throw std::runtime_error("cannot find this program's file for the floor processes");
    // The temporary stream closes at the end of this statement, so the file is complete before a
    // child is started to read it.
    std::ofstream(authorityFile_, std::ios::binary) << test_tls::authorityPem();
}

Outcome FloorProcesses::run(Path path, Transport transport, unsigned short serverPort, std::uint32_t count,
                            Load load) {
    const std::string consoleFile = (folder_.path() / "console").string();
    const int out = ::open(consoleFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        Outcome failed;
        failed.error = "cannot write " + consoleFile;
        return failed;
    }
    std::vector<std::string> argv{program_, std::string(FLOOR_PROCESS), pathKey(path), std::to_string(serverPort)};
    if (transport == Transport::Wss) {
        argv.push_back(TLS_HOST);
        argv.push_back(authorityFile_);
    }
    // Declared outside the callback so that the child can still be waited for once the server has
    // closed the connection. It stays empty if starting it threw.
    std::optional<ChildProcess> child;
    Outcome outcome = runner_.runStarted(transport, count, load, [&] {
        child.emplace(ChildProcess::Setup{argv, {}, -1, out, -1});
    });
    ::close(out);
    if (child) {
        // The wait comes before the console is read, because the child flushes its output just
        // before it ends.
        const std::optional<int> status = child->wait(EXIT_TIMEOUT);
        // An empty status, which means a time-out, also compares unequal to 0. An earlier error is
        // kept, being nearer the cause.
        if (outcome.error.empty() && status != 0)
            outcome.error = status ? "the floor process failed: exit status " + std::to_string(*status)
                                   : "the floor process did not end";
    }
    // The same check as the relay's: the floor did the whole of the work.
    if (path == Path::FloorRequired && outcome.error.empty())
        outcome.error = checkRelayConsole(readFile(consoleFile), outcome.first, count, true);
    return outcome;
}

int runFloorProcess(int argc, char** argv) {
    if (argc < 2 || argv[1] != FLOOR_PROCESS) return -1;
    const std::optional<BareForwarder::Socket> socket = argc >= 4 ? socketOf(argv[2]) : std::nullopt;
    unsigned short port = 0;
    const std::string_view portText = argc >= 4 ? argv[3] : "";
    // A port such as 70000 does not fit and is refused, as are 0 and the empty text that stands
    // for absent arguments.
    const bool portRead =
        std::from_chars(portText.data(), portText.data() + portText.size(), port).ec == std::errc{} && port != 0;
    // An argc of 5 would be a host without its authority, so only 4 (ws) and 6 (wss) pass.
    if (!socket || !portRead || (argc != 4 && argc != 6)) {
        std::fprintf(stderr, "usage: %s --floor-process PATH_KEY PORT [TLS_HOST AUTHORITY_FILE]\n", argv[0]);
        return 2;
    }
    std::string host, authority;
    if (argc == 6) {
        host = argv[4];
        authority = readFile(argv[5]);
        if (authority.empty()) {
            std::fprintf(stderr, "floor process: no authority in %s\n", argv[5]);
            return 2;
        }
    }
    BareForwarder forwarder(port, *socket, host, authority);
    forwarder.wait();
    const std::string& error = forwarder.error();
    std::fflush(stdout);
    if (error.empty()) return 0;
    std::fprintf(stderr, "floor process: %s\n", error.c_str());
    return 1;
}
