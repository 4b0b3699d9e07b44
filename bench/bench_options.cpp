/*
 * Turns the benchmark's command line into a BenchOptions and supplies the defaults that depend on
 * the running process. parseBenchOptions first fills in the probe's path and the console file,
 * then walks the arguments from left to right, so a later argument overrides an earlier one.
 * Numbers go through two strict overloads that accept only a complete text. Checks on the combined
 * result follow the walk, and the first problem found ends parsing with false and a message.
 */
#include "bench_options.hpp"

#include <unistd.h>
#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace {

// Serves number types other than double. Requiring the end of the text refuses "12x", where
// from_chars stops at the x, and an empty text fails by its error code. out may already have
// changed when a trailing character causes the refusal.
template <class Number>
bool number(std::string_view text, Number& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc{} && end == text.data() + text.size();
}

// Apple's C++ library has no floating-point from_chars for the macOS the
// bundle targets, so rates are read with strtod: the whole text, a finite
// number, nothing that strtod alone would skip (leading blanks, a sign).
bool number(const char* text, double& out) {
    // A minus sign is let through, so "-5" parses here and is refused later by the test that rates
    // are above 0.
    if (*text == '\0' || std::isspace(static_cast<unsigned char>(*text)) || *text == '+') return false;
    // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would
    // otherwise refuse a good number.
    errno = 0;
    char* end = nullptr;
    const double parsed = std::strtod(text, &end);
    // Three separate refusals: "1e999" is out of range, "2.5x" leaves end at the x, and "inf"
    // parses in full but is not finite. out stays untouched in each case.
    if (errno == ERANGE || *end != '\0' || !std::isfinite(parsed)) return false;
    out = parsed;
    return true;
}

// Failure is reported through ec with an empty path, never by guessing from argv[0], which may be
// a bare command name.
std::filesystem::path thisProgram(std::error_code& ec) {
#ifdef __APPLE__
    char path[4096];
    std::uint32_t size = sizeof path;
    // A nonzero result means that the buffer is too small; the call gives no error code, so one is
    // made here.
    if (_NSGetExecutablePath(path, &size) != 0) {
        ec = std::make_error_code(std::errc::filename_too_long);
        return {};
    }
    // The reported path may run through symbolic links; resolving them makes parent_path the real
    // folder of the program.
    return std::filesystem::canonical(path, ec);
#else
    return std::filesystem::read_symlink("/proc/self/exe", ec);
#endif
}

}  // namespace

// Gives an empty string when the path cannot be found out.
std::string thisProgramPath() {
    std::error_code ec;
    auto self = thisProgram(ec);
    return ec ? std::string() : self.string();
}

namespace {

// The window probe is built beside the benchmark.
std::string probeBesideUs() {
    std::error_code ec;
    auto self = thisProgram(ec);
    if (ec) return {};
    auto probe = self.parent_path() / "relay_window_probe";
    // The overload taking ec does not throw; a probe that is absent or cannot be examined gives an
    // empty string, the same value that --no-program leaves.
    return std::filesystem::exists(probe, ec) ? probe.string() : std::string();
}

// An unset and an empty TMPDIR both fall back to /tmp. The process number keeps benchmarks running
// side by side from sharing a file: process 412 gets relay-bench-console-412.log.
std::string defaultConsoleFile() {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/relay-bench-console-" + std::to_string(::getpid()) + ".log";
}

}  // namespace

// The text is maintained by hand beside the parser below, so a new option needs an entry in both.
const char* benchUsage() {
    return "usage: relay_bench [--quick] [--show] [--rounds N] [--triggers N] [--segment N] [--rate PER_SECOND] [--burst N]\n"
           "                   [--idle-seconds N] [--startup-launches N] [--program PATH | --no-program]\n"
           "                   [--connects N] [--burst-source prepared|live]\n"
           "                   [--paths relay,floor_required_work,floor_socket_per_trigger,floor_reused_socket]\n"
           "                   [--transports ws,wss] [--cues N] [--cue-rate PER_SECOND] [--no-cues]\n"
           "                   [--no-latency] [--no-throughput] [--console-file PATH]\n";
}

// On false, problem says why and options may be partly filled, so the caller should not use them.
// On true, problem is left as it was.
bool parseBenchOptions(int argc, char** argv, BenchOptions& options, std::string& problem) {
    options.program = probeBesideUs();
    options.consoleFile = defaultConsoleFile();
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        // Generic so that the type of the field picks the number overload. The index moves only
        // after a good value, which keeps the walk from taking that value for the next option.
        auto value = [&](auto& out) {
            if (i + 1 >= argc || !number(argv[i + 1], out)) {
                problem = "bad or missing value for " + std::string(arg);
                return false;
            }
            ++i;
            return true;
        };
        // A preset, not a mode: "--quick --rounds 5" runs 5 rounds, while "--rounds 5 --quick"
        // runs 1.
        if (arg == "--quick") {
            options.rounds = 1;
            options.triggers = 300;
            options.burst = 2000;
            options.idleSeconds = 2;
            options.startupLaunches = 1;
            options.connects = 3;
            options.cueCount = 10;
        } else if (arg == "--show") {
            // A show's road only: single cues over ws and wss, every path and
            // the whole program.
            options.latency = options.throughput = options.footprint = false;
            // Set explicitly because an earlier --no-cues may have turned it off; a later one
            // still wins.
            options.cues = true;
            options.connects = 0;
        } else if (arg == "--rounds") {
            if (!value(options.rounds)) return false;
        } else if (arg == "--triggers") {
            if (!value(options.triggers)) return false;
        } else if (arg == "--segment") {
            if (!value(options.segment)) return false;
        } else if (arg == "--rate") {
            if (!value(options.rate)) return false;
        } else if (arg == "--burst") {
            // Options with a text value test for it in the condition, so one that stands last
            // without its value falls through to the unknown argument message.
            if (!value(options.burst)) return false;
        } else if (arg == "--burst-source" && i + 1 < argc) {
            const std::string_view source = argv[++i];
            if (source != "prepared" && source != "live") {
                problem = "unknown burst source " + std::string(source) + " (prepared, live)";
                return false;
            }
            options.preparedBurst = source == "prepared";
        } else if (arg == "--idle-seconds") {
            if (!value(options.idleSeconds)) return false;
        } else if (arg == "--connects") {
            if (!value(options.connects)) return false;
        } else if (arg == "--startup-launches") {
            if (!value(options.startupLaunches)) return false;
        } else if (arg == "--program" && i + 1 < argc) {
            options.program = argv[++i];
        } else if (arg == "--no-program") {
            options.program.clear();
        } else if (arg == "--paths" && i + 1 < argc) {
            options.paths = argv[++i];
        } else if (arg == "--transports" && i + 1 < argc) {
            options.transports = argv[++i];
        } else if (arg == "--cues") {
            if (!value(options.cueCount)) return false;
        } else if (arg == "--cue-rate") {
            if (!value(options.cueRate)) return false;
        } else if (arg == "--no-cues") {
            options.cues = false;
        } else if (arg == "--no-latency") {
            options.latency = false;
        } else if (arg == "--no-throughput") {
            options.throughput = false;
        } else if (arg == "--console-file" && i + 1 < argc) {
            options.consoleFile = argv[++i];
            // Set only for a path given by the user; the default file leaves this flag alone.
            options.keepConsole = true;
        } else {
            problem = "unknown argument " + std::string(arg);
            return false;
        }
    }
    // Checked after the walk, when the final values are known. Idle seconds, startup launches and
    // connects are left out, so 0 is accepted for them; --show itself sets connects to 0.
    if (options.rounds == 0 || options.triggers == 0 || options.segment == 0 || options.burst == 0 ||
        options.rate <= 0 || options.cueCount == 0 || options.cueRate <= 0) {
        problem = "rounds, triggers, segment, burst, rate, cues and cue rate must be above 0";
        return false;
    }
    // "ws,wss" gives "ws" with the comma at 2, then "wss" with no comma, and an empty rest ends
    // the loop. In "ws,,wss" the empty name in the middle is refused.
    for (std::string_view rest = options.transports; !rest.empty();) {
        const auto comma = rest.find(',');
        const std::string_view one = rest.substr(0, comma);
        if (one != "ws" && one != "wss") {
            problem = "unknown transport " + std::string(one) + " (ws, wss)";
            return false;
        }
        // Without a comma the rest must be emptied explicitly: npos + 1 wraps to 0, so substr
        // would return the same text and the loop would never end.
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
    return true;
}
