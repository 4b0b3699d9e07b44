/*
 * Measures the whole program as a child process with its window: startup time, latency, CPU per
 * thread, throughput, memory and idle load. ProgramProbe::run holds two pipes to each launch: one
 * brings the report of the first paint, the other makes the program quit when it is closed. Test
 * servers in this process send the triggers, and the program's console file is checked for the
 * lines they must leave. One program over ws lives through latency runs, cues, bursts and the idle
 * spell in that order, since later readings build on earlier ones; wss gets a program of its own.
 * Failures are reported at once, the tables at the end.
 */
#include "program_probe.hpp"

#include "bench_clock.hpp"
#include "child_process.hpp"
#include "close_on_exec.hpp"
#include "console_check.hpp"
#include "process_usage.hpp"
#include "temp_folder.hpp"
#include "test_certificates.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sched.h>
#include <sys/mount.h>
#endif

#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Fixed, because the program under test is launched without a --url here and has to find this
// server by itself. The wss server can take a free port, as its program is told the address.
constexpr unsigned short LOCAL_SERVER_PORT = 8080;
constexpr auto SHOWN_TIMEOUT = 20s;
constexpr auto SUBSCRIBE_TIMEOUT = 20s;
constexpr auto EXIT_TIMEOUT = 20s;
constexpr auto CONSOLE_TIMEOUT = 5s;
constexpr std::uint32_t BURST_CHUNK = 10000;

// Owns both ends of a pipe. -1 marks an end as closed, so closing twice does nothing, and an end
// given up early is not closed again by the destructor, when its number may already belong to
// another file.
struct Pipe {
    int read = -1, write = -1;
    Pipe() {
        int fds[2];
        if (close_on_exec::pipe(fds) != 0) throw std::runtime_error("pipe");
        read = fds[0];
        write = fds[1];
    }
    ~Pipe() {
        closeRead();
        closeWrite();
    }
    void closeRead() {
        if (read >= 0) ::close(read);
        read = -1;
    }
    void closeWrite() {
        if (write >= 0) ::close(write);
        write = -1;
    }
};

// One line from a descriptor, or nothing when none came in time.
std::optional<std::string> readLine(int fd, std::chrono::milliseconds timeout) {
    // Reads byte by byte, since there is no buffer to keep what comes after the newline: bytes
    // beyond it stay in the pipe for a later call. The newline itself is dropped, so an empty line
    // comes back as an empty string, not as nothing.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Worked out afresh on each pass, so that the time-out covers the whole line and not each
        // byte. It is cut to whole milliseconds: with 0.6 ms left the count is 0 and the wait is
        // over.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        // Neither a time-out nor an interrupted poll is decided here: the loop goes back to the
        // deadline, which ends the wait.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char c;
        // End of file means that no writer is left. It gives nothing at once, even if part of a
        // line had come, so a child that dies early does not cost the full time-out.
        if (::read(fd, &c, 1) != 1) return std::nullopt;
        if (c == '\n') return line;
        line += c;
    }
}

int openForWriting(const std::string& path) {
    // Truncated, so that lines left by an earlier benchmark cannot satisfy a console check.
    // Close-on-exec keeps this descriptor from leaking into other children started meanwhile.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot write " + path);
    return fd;
}

std::string readFrom(const std::string& path, std::uintmax_t offset) {
    std::ifstream in(path, std::ios::binary);
    // The offset is the file's size noted before a run, so the text returned holds what was
    // written since. A file that cannot be opened gives an empty text.
    in.seekg(static_cast<std::streamoff>(offset));
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::uintmax_t sizeOf(const std::string& path) {
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    // On an error file_size returns the largest possible value, which would put a later read far
    // beyond the end; 0 reads from the start instead.
    return ec ? 0 : size;
}

// Xvfb on a display number it picks itself, so it never takes one in use. It
// must not reset when a launch quits: the next launch would wait for that.
// macOS has no X server: there the window goes to Qt's offscreen platform.
class VirtualDisplay {
public:
    explicit VirtualDisplay([[maybe_unused]] int stderrFd) {
#ifndef __APPLE__
        Pipe number;
        // The write end of the pipe is handed over as the first descriptor after the standard
        // three, which is the 3 that -displayfd names. The number Xvfb writes there also tells
        // that it is ready for clients.
        process_ = std::make_unique<ChildProcess>(ChildProcess::Setup{
            {"Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"},
            {},
            -1,
            stderrFd,
            stderrFd,
            {number.write}});
        // With our copy of the write end still open, the read below would not see end of file if
        // Xvfb died, and would sit out its 20 s.
        number.closeWrite();
        auto line = readLine(number.read, 20s);
        if (!line || line->empty()) throw std::runtime_error("Xvfb did not start");
        // The line holds the bare number: 99 becomes the display name :99. On macOS the name stays
        // empty and windowEnvironment does not use it.
        name_ = ":" + *line;
#endif
    }
    const std::string& name() const { return name_; }

private:
    std::unique_ptr<ChildProcess> process_;
    std::string name_;
};

// Where the program shows its window: the display named, or offscreen on macOS.
std::vector<std::pair<std::string, std::string>> windowEnvironment(const std::string& display,
                                                                   const std::string& runtimeDir) {
#ifdef __APPLE__
    return {{"QT_QPA_PLATFORM", "offscreen"}, {"XDG_RUNTIME_DIR", runtimeDir}};
#else
    return {{"DISPLAY", display}, {"QT_QPA_PLATFORM", "xcb"}, {"XDG_RUNTIME_DIR", runtimeDir}};
#endif
}

// The program, with the benchmark's hand on its window.
class RunningProgram {
public:
    // The child gets the read end of input_ as its standard input and the write end of status_ as
    // an extra descriptor. beforeExec, if given, is passed on to the launch; the wss run uses it
    // to swap the certificate folder.
    RunningProgram(const std::string& probe, const std::string& display, const std::string& runtimeDir,
                   std::vector<std::string> arguments, int stdoutFd, int stderrFd,
                   std::function<int()> beforeExec = {}) {
        std::vector<std::string> argv{probe};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        // Taken before the process is created, so that creating it and loading the program count
        // towards the startup time.
        startNs_ = monoNowNs();
        process_ = std::make_unique<ChildProcess>(ChildProcess::Setup{
            argv,
            windowEnvironment(display, runtimeDir),
            input_.read,
            stdoutFd,
            stderrFd,
            {status_.write},
            std::move(beforeExec)});
        // These ends now belong to the child. Were the write end of status_ kept open here,
        // waitShown could not tell a program that has ended from one that is slow.
        input_.closeRead();
        status_.closeWrite();
    }

    // Milliseconds from the launch to the window's first paint.
    double waitShown() {
        // The line carries the child's own clock reading, so a delay in reading the pipe does not
        // lengthen the figure; that reading must come from the same clock as monoNowNs. A start at
        // 4,000,000,000 and the line "shown 4250000000" give 250 ms. A time-out, an end of file or
        // any other first line throws.
        auto line = readLine(status_.read, SHOWN_TIMEOUT);
        if (!line || line->rfind("shown ", 0) != 0) throw std::runtime_error("the window was not shown");
        return (std::stoll(line->substr(6)) - startNs_) / 1e6;
    }

    // Closing its input makes the program quit, as closing the window would.
    int quit() {
        // The close must come before the wait, as it is what tells the program to end. -1 stands
        // for a program that did not end within EXIT_TIMEOUT.
        input_.closeWrite();
        auto status = process_->wait(EXIT_TIMEOUT);
        return status ? *status : -1;
    }

    pid_t pid() const { return process_->pid(); }

private:
    Pipe input_, status_;
    std::int64_t startNs_ = 0;
    std::unique_ptr<ChildProcess> process_;
};

// 0 once the window is shown; otherwise the program's exit status (it ended
// before, or is ended now).
int readyOrWhy(RunningProgram& running) {
    try {
        running.waitShown();
        return 0;
    } catch (const std::exception&) {
        // A program that ended with status 0 without showing its window would look like success,
        // so 0 turns into -1. Other statuses pass through, among them the NO_MOUNT_NAMESPACE that
        // the caller looks for.
        const int status = running.quit();
        return status == 0 ? -1 : status;
    }
}

// The program reads its trusted roots from the system's certificate folder;
// over wss it must trust the tests' authority alone. The child gets a mount
// namespace of its own with `folder` in that folder's place (Linux only; the
// keychains of a Mac cannot be swapped for one process).
constexpr int NO_MOUNT_NAMESPACE = 77;

// The returned function keeps a reference to `folder`, not a copy: the string must live until the
// launch has run it. A non-zero result ends the child with that status before the program starts,
// which is how the caller learns of it.
std::function<int()> overCertificateFolder(const std::string& folder) {
    return [&folder] {
#ifdef __linux__
        // The order matters, and the first step that fails stops the rest. A new namespace starts
        // as a copy whose mounts may still be shared with the old one; making them private, all
        // the way down, keeps the bind mount that follows from showing up in the rest of the
        // system.
        const bool mounted = ::unshare(CLONE_NEWNS) == 0 &&
                             ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                             ::mount(folder.c_str(), "/etc/ssl/certs", nullptr, MS_BIND, nullptr) == 0;
        return mounted ? 0 : NO_MOUNT_NAMESPACE;
#else
        (void)folder;
        return NO_MOUNT_NAMESPACE;
#endif
    };
}

std::string kb(long value) { return std::to_string(value) + " kB"; }

// Threads by their part: the relay's worker is a plain thread and carries the
// program's name, Qt's own threads have names of their own.
std::string threadRole(const ThreadUsage& t, pid_t pid, const std::string& programName) {
    // On Linux the main thread's id equals the process id. The macOS totals carry the id 0, so
    // they fall through and keep their own name, "all threads".
    if (t.tid == pid) return "GUI";
    // programName is the main thread's name as the system reports it, not the file name: Linux
    // cuts thread names to 15 characters, and a thread that sets no name inherits its creator's,
    // cut the same way.
    if (t.name == programName) return "unnamed";  // the relay names its worker and its console writer
    return t.name;
}

}  // namespace

ProgramFigures ProgramProbe::run() {
    ProgramFigures figures;
    const std::string consolePath = options_.consoleFile + ".program";
    const std::string stderrPath = options_.consoleFile + ".program-stderr";
    // Counts and reports a failure but does not stop the run, so later phases still give their
    // figures. Exceptions do stop it, and end up here through the catch at the bottom.
    auto fail = [&](const std::string& what) {
        ++figures.failures;
        report_.row("FAILED whole program: " + what);
        report_.json(jsonField("figure", "failure") + "," + jsonField("run", "whole program") + "," +
                     jsonField("error", what));
    };

    try {
        const int stderrFd = openForWriting(stderrPath);
        const int consoleFd = openForWriting(consolePath);
        const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        // Declared before the display and the programs, and so destroyed after them: the
        // descriptors stay open while anything started below may still be handed them.
        struct Closer {
            int a, b, c;
            ~Closer() { ::close(a), ::close(b), ::close(c); }
        } closer{stderrFd, consoleFd, devNull};

        VirtualDisplay display(stderrFd);
        // Qt wants a private runtime directory; a fresh one per run.
        const TempFolder runtimeDir("relay-bench-runtime");

        // Startup: fresh launches that quit once the window is on screen.
        std::vector<double> launches;
        for (unsigned i = 0; options_.footprint && i < options_.startupLaunches; ++i) {
            // One launch ends before the next begins, so they do not compete for the processor. A
            // launch whose window never shows throws and ends the whole probe, while a bad exit
            // status is just counted.
            RunningProgram launch(options_.program, display.name(), runtimeDir.path().string(), {"--startup-only"},
                                  devNull, stderrFd);
            launches.push_back(launch.waitShown());
            if (launch.quit() != 0) fail("a startup launch did not end cleanly");
        }
        figures.startupMs = median(launches);

        // Listening before the program starts, so that its first attempt to connect can succeed.
        ws_test::WsTestServer server(benchServerOptions(LOCAL_SERVER_PORT));
        RunningProgram program(options_.program, display.name(), runtimeDir.path().string(), {}, consoleFd, stderrFd);
        program.waitShown();
        // Looks up the main thread's name, which threadRole compares with. On macOS no entry has
        // the process id, so the name is empty.
        auto nameOf = [](const RunningProgram& running) {
            for (const auto& t : processUsage(running.pid()).threads)
                if (t.tid == running.pid()) return t.name;
            return std::string();
        };
        const std::string programName = nameOf(program);
        // The index is kept to ask later whether this very connection has ended. The memory
        // reading after it is the baseline with the program connected but before any trigger.
        const std::size_t subscriber = awaitSubscriber(server, 0, SUBSCRIBE_TIMEOUT);
        const ProcessUsage connected = processUsage(program.pid());

        // The program's console must hold every line of every trigger.
        auto checkConsole = [&](const std::string& path, const Outcome& outcome, std::uintmax_t from,
                                std::uint32_t count) {
            // A run that already failed keeps its own error, and its console is not looked at.
            if (!outcome.error.empty()) return outcome.error;
            std::string problem;
            const auto deadline = std::chrono::steady_clock::now() + CONSOLE_TIMEOUT;
            do {
                // The part of the file since `from` is read anew on each try, because it may still
                // be growing. The check runs at least once, and when time runs out the last
                // problem found is the answer.
                problem = checkRelayConsole(readFrom(path, from), outcome.first, count, true);
                if (problem.empty()) break;
                std::this_thread::sleep_for(20ms);  // the last lines follow the datagram
            } while (std::chrono::steady_clock::now() < deadline);
            return problem;
        };
        // What each of the program's threads spends per trigger, by paced load.
        struct Spend {
            // Sums over all the segments and rounds that share a label. Threads with the same role
            // share an entry.
            std::map<std::string, std::pair<double, long>> threads;  // thread: CPU ns, wake-ups
            std::uint64_t triggers = 0;
        };
        std::vector<std::pair<std::string, Spend>> pacedSpend;  // in the order first run
        auto spendOf = [&](const std::string& label) -> Spend& {
            // A linear search over a handful of labels. The reference returned is good until the
            // next new label, when the vector may move its elements; windowRun takes it anew on
            // each run.
            for (auto& [name, spend] : pacedSpend)
                if (name == label) return spend;
            return pacedSpend.emplace_back(label, Spend{}).second;
        };
        // Ties a program to the server it is subscribed to and the console it writes to, so that
        // windowRun serves the ws and the wss program alike.
        struct Connected {
            RunningProgram& program;
            ws_test::WsTestServer& server;
            std::string consolePath;
            std::string name;  // of its process
        };
        auto windowRun = [&](Connected& c, std::uint32_t count, Load load, const std::string& label) {
            // The file size and the usage must both be read before the first trigger is sent: they
            // are the starting points for the console check and for the cost of this run.
            const auto from = sizeOf(c.consolePath);
            const ProcessUsage before = processUsage(c.program.pid());
            Outcome outcome = runner_.runSubscribed(c.server, count, load);
            // Left out for bursts and for the back-to-back load, whose perSecond is 0, so the cost
            // per trigger describes paced triggers.
            if (load.kind == Load::Paced && load.perSecond > 0) {
                Spend& spend = spendOf(label);
                for (const auto& t : usageBetween(before, processUsage(c.program.pid()))) {
                    auto& thread = spend.threads[threadRole(t, c.program.pid(), c.name)];
                    thread.first += static_cast<double>(t.cpuNs);
                    thread.second += t.wakeups;
                }
                spend.triggers += count;
            }
            // Nothing is lost by the overwrite, as checkConsole hands back an error that was
            // already there. It has to come before clean(), which also looks at the error.
            outcome.error = checkConsole(c.consolePath, outcome, from, count);
            if (!outcome.clean())
                fail("window run: " + std::to_string(outcome.lost) + " lost, " + std::to_string(outcome.outOfOrder) +
                     " out of order; " + outcome.error);
            return outcome;
        };
        auto wants = [&](Transport transport) {
            // Commas around both sides make whole words match: ",wss," does not contain ",ws,", so
            // asking for wss alone does not start the ws cues as well.
            return options_.cues && ("," + options_.transports + ",").find(std::string(",") + transportKey(transport) +
                                                                          ",") != std::string::npos;
        };
        auto cueLabel = [&](Transport transport) {
            return fixed(options_.cueRate, 0) + "/s, single cues over " + transportKey(transport);
        };
        Connected overWs{program, server, consolePath, programName};

        // Latency through the window, alternating with the floor.
        const std::vector<LatencyLoad> loads = latencyLoads(options_.rate);
        // Indexed by load, then contender, in the order of the list below: 0 is the window, 1 the
        // floor. The report relies on that order. Without the footprint it stays empty and the
        // latency table has no rows.
        std::vector<std::vector<LatencyRounds>> results;
        if (options_.footprint)
            results = runLatencyRounds(
                options_, loads,
                {[&](std::uint32_t count, const LatencyLoad& load) {
                     return windowRun(overWs, count, load.load, load.name);
                 },
                 [&](std::uint32_t count, const LatencyLoad& load) {
                     Outcome outcome = runner_.run(Path::FloorRequired, Transport::Ws, count, load.load);
                     if (!outcome.clean()) fail("floor run: " + outcome.error);
                     return outcome;
                 }});

        // Single cues, the program beside every path, while it idles between cues.
        if (wants(Transport::Ws))
            cueRuns_(Transport::Ws, [&](std::uint32_t count, const LatencyLoad& load) {
                // Labelled by transport instead of by load.name, so that the thread costs of ws
                // cues, wss cues and the latency runs are summed apart.
                return windowRun(overWs, count, load.load, cueLabel(Transport::Ws));
            });

        // Two bursts: the first warms whatever grows once; the second shows
        // whether memory keeps growing with the triggers.
        ProcessUsage beforeBursts, afterBurst1, afterBurst2, idleStart, idleEnd;
        Outcome burst1, burst2;
        if (options_.footprint) {
            beforeBursts = processUsage(program.pid());
            // The connection lives on from run to run, so a ping can fall into a
            // burst: chunks keep its pong from waiting behind seconds of frames.
            Load burst{Load::Burst, 0, BURST_CHUNK};
            burst.prepared = options_.preparedBurst;
            // The label is empty because a burst records no thread costs.
            burst1 = windowRun(overWs, options_.burst, burst, "");
            afterBurst1 = processUsage(program.pid());
            burst2 = windowRun(overWs, options_.burst, burst, "");
            afterBurst2 = processUsage(program.pid());
            // Measured from the end of the first burst, not from its start: resident sizes of
            // 50,000, 58,000 and 58,100 kB give a growth of 100 kB, not 8,100. It can be negative
            // when memory is given back.
            figures.rssGrowthKb = afterBurst2.rssKb - afterBurst1.rssKb;

            // Idle, connected: only pings and heart-beats should wake it.
            if (server.waitForEnd(subscriber, 0ms)) fail("the program's connection ended before the idle spell");
            // Lets work left over from the second burst settle, so that it is not counted as idle
            // load.
            std::this_thread::sleep_for(1s);
            idleStart = processUsage(program.pid());
            const auto idleFrom = monoNowNs();
            std::this_thread::sleep_for(std::chrono::seconds(options_.idleSeconds));
            idleEnd = processUsage(program.pid());
            // The time that really passed, as a sleep may last longer than asked. 3 ms of CPU in
            // 10 s gives 0.03 percent of one core.
            const double idleNs = static_cast<double>(monoNowNs() - idleFrom);
            figures.idleCpuPercent = (idleEnd.cpuNs() - idleStart.cpuNs()) / idleNs * 100;
        }

        // Noted before quitting, so that the farewell is looked for in what the program writes
        // while it ends.
        const auto farewellFrom = sizeOf(consolePath);
        const int exitCode = program.quit();
        if (exitCode != 0) fail("the program exited with " + std::to_string(exitCode));
        // Seen from the server's side, apart from the exit status: a program can exit with 0 and
        // still leave this check to fail.
        if (!server.waitForEnd(subscriber, 10s)) fail("the program did not close its connection");
        if (readFrom(consolePath, farewellFrom).find("Finishing main program, Byeee!\n") == std::string::npos)
            fail("no farewell line on the program's console");

        // Single cues over wss: a program of its own, as an operator's that
        // connects to a wss server and verifies it against the system's roots.
        if (wants(Transport::Wss)) {
            const TempFolder roots("relay-bench-roots");
            // The temporary stream is closed at the end of this statement, so the certificate is
            // complete on disk before the program reads the folder.
            std::ofstream((roots.path() / "relay-test-authority.pem").string()) << test_tls::authorityPem();
            // A named string, since overCertificateFolder refers to it and does not copy it.
            const std::string rootsPath = roots.path().string();
            ws_test::WsTestServer tlsServer(benchTlsServerOptions());
            // The host has to be the name in the server's certificate for the verification to
            // pass. The port is whichever free one the server picked.
            const std::string url = std::string("wss://") + TLS_HOST + ":" + std::to_string(tlsServer.port()) +
                                    "/websocket/qlab/websocket";
            const std::string wssConsolePath = options_.consoleFile + ".program-wss";
            const int wssConsoleFd = openForWriting(wssConsolePath);
            struct FdCloser {
                int fd;
                ~FdCloser() { ::close(fd); }
            } wssConsoleCloser{wssConsoleFd};
            RunningProgram overTls(options_.program, display.name(), runtimeDir.path().string(), {"--url", url},
                                   wssConsoleFd, stderrFd, overCertificateFolder(rootsPath));
            const auto shown = readyOrWhy(overTls);
            // This status comes from the step before the program starts and says that the machine
            // does not allow the set-up, so the run is reported as skipped and not counted as a
            // failure.
            if (shown == NO_MOUNT_NAMESPACE) {
                report_.row("whole program over wss: skipped, no mount namespace can be made here (Linux, as root) "
                            "to give the program the tests' authority as its system's roots");
            } else if (shown != 0) {
                fail("the program over wss was not shown (exit status " + std::to_string(shown) + ")");
            } else {
                // Connections are numbered per server, so the search starts at 0 again on this
                // one.
                const std::size_t tlsSubscriber = awaitSubscriber(tlsServer, 0, SUBSCRIBE_TIMEOUT);
                Connected overWss{overTls, tlsServer, wssConsolePath, nameOf(overTls)};
                cueRuns_(Transport::Wss, [&](std::uint32_t count, const LatencyLoad& load) {
                    return windowRun(overWss, count, load.load, cueLabel(Transport::Wss));
                });
                const int wssExit = overTls.quit();
                if (wssExit != 0) fail("the program over wss exited with " + std::to_string(wssExit));
                if (!tlsServer.waitForEnd(tlsSubscriber, 10s)) fail("the program over wss did not close its connection");
            }
        }

        // The report.
#ifdef __APPLE__
        const std::string where = "window on the offscreen platform";
#else
        const std::string where = "window under Xvfb";
#endif
        report_.heading("Whole program (" + where + ", console to a file), median of " +
                        std::to_string(options_.rounds) + " rounds, alternating with the floor");
        for (std::size_t l = 0; l < results.size(); ++l) {
            const LatencyLoad& load = loads[l];
            LatencyFigures w = medianFigures(results[l][0].figures);  // the window
            LatencyFigures f = medianFigures(results[l][1].figures);  // the floor
            // The ratio of the two medians, not the median of the rounds' ratios. With p50 at 90
            // us for the window and 60 us for the floor it is 1.50, and the median added is 30 us.
            LatencyFigures ratio{w.p50 / f.p50, w.p99 / f.p99, w.p999 / f.p999, w.max / f.max};
            report_.row("latency at " + load.name + " (us)   p50 " + fixed(w.p50) + "  p99 " + fixed(w.p99) +
                        "  p99.9 " + fixed(w.p999) + "  max " + fixed(w.max));
            report_.row("  floor, required work        p50 " + fixed(f.p50) + "  p99 " + fixed(f.p99) + "  p99.9 " +
                        fixed(f.p999) + "  max " + fixed(f.max));
            report_.row("  window / floor              p50 " + fixed(ratio.p50, 2) + "  p99 " + fixed(ratio.p99, 2) +
                        "  p99.9 " + fixed(ratio.p999, 2) + "  max " + fixed(ratio.max, 2) + "   median added " +
                        fixed(w.p50 - f.p50) + " us");
            // The unit becomes part of the field name: p50_us for the latencies, plain p50 for the
            // ratio, which has none.
            auto json = [&](const char* path, const LatencyFigures& x, const char* unit) {
                report_.json(jsonField("figure", std::string("program_latency")) + "," + jsonField("load", load.key) +
                             "," + jsonField("path", path) + "," + jsonField(("p50" + std::string(unit)).c_str(), x.p50) +
                             "," + jsonField(("p99" + std::string(unit)).c_str(), x.p99) + "," +
                             jsonField(("p999" + std::string(unit)).c_str(), x.p999) + "," +
                             jsonField(("max" + std::string(unit)).c_str(), x.max));
            };
            json("program", w, "_us");
            json("floor_required_work", f, "_us");
            json("program_over_floor", ratio, "");
            // Of the loads, the one keyed "paced" supplies the figure returned to the caller; back
            // to back, the latency is mostly the queue.
            if (load.key == "paced") figures.windowP99Ratio = ratio.p99;
        }
        for (const auto& [label, spend] : pacedSpend) {
            for (const auto& [name, thread] : spend.threads) {
                // Drops threads that used no CPU in the paced runs, and keeps the divisions below
                // from dividing by zero triggers.
                if (spend.triggers == 0 || thread.first == 0) continue;
                const double triggers = static_cast<double>(spend.triggers);
                // Nanoseconds to microseconds, then per trigger: 25,000,000 ns over 1,000 triggers
                // is 25 us.
                const double usPerTrigger = thread.first / 1000.0 / triggers;
                const double wakeupsPerTrigger = static_cast<double>(thread.second) / triggers;
                report_.row("  at " + label + ", thread " + name + ": " + fixed(usPerTrigger) + " us CPU and " +
                            fixed(wakeupsPerTrigger, 2) + " wake-ups per trigger");
                report_.json(jsonField("figure", "program_thread_cost") + "," + jsonField("load", label) + "," +
                             jsonField("thread", name) + "," + jsonField("cpu_us_per_trigger", usPerTrigger) + "," +
                             jsonField("wakeups_per_trigger", wakeupsPerTrigger));
            }
        }
        // What follows reports phases that run with the footprint only; without it their readings
        // are still zero.
        if (!options_.footprint) return figures;
        report_.row("throughput of " + std::to_string(options_.burst) + " triggers in bursts of " +
                    std::to_string(BURST_CHUNK) + ": " + fixed(burst1.perSecond, 0) + "/s, then " +
                    fixed(burst2.perSecond, 0) + "/s (" + (options_.preparedBurst ? "prepared" : "live") + ")");
        report_.json(jsonField("figure", "program_throughput") + "," +
                     jsonField("source", std::string(options_.preparedBurst ? "prepared" : "live")) + "," +
                     jsonField("triggers", options_.burst) + "," +
                     jsonField("first_per_s", burst1.perSecond) + "," + jsonField("second_per_s", burst2.perSecond));

        // The peak comes from the last reading, since on Linux it covers the life of the process
        // up to then.
        report_.row("resident memory: connected " + kb(connected.rssKb) + ", after the latency runs " +
                    kb(beforeBursts.rssKb) + ", after " + std::to_string(options_.burst) + " triggers " +
                    kb(afterBurst1.rssKb) + ", after " + std::to_string(options_.burst) + " more " +
                    kb(afterBurst2.rssKb) + "; peak " + kb(afterBurst2.peakKb));
        report_.json(jsonField("figure", "program_memory") + "," + jsonField("rss_connected_kb", connected.rssKb) +
                     "," + jsonField("rss_after_latency_kb", beforeBursts.rssKb) + "," +
                     jsonField("rss_after_burst_kb", afterBurst1.rssKb) + "," +
                     jsonField("rss_after_second_burst_kb", afterBurst2.rssKb) + "," +
                     jsonField("peak_kb", afterBurst2.peakKb) + "," + jsonField("growth_kb", figures.rssGrowthKb));

        report_.row("idle " + std::to_string(options_.idleSeconds) + " s, connected: " +
                    fixed((idleEnd.cpuNs() - idleStart.cpuNs()) / 1e6, 2) + " ms CPU (" +
                    fixed(figures.idleCpuPercent, 4) + " % of one core), " +
                    std::to_string(idleEnd.wakeups() - idleStart.wakeups()) + " wake-ups");
        // Works on the two snapshots, as the program itself has been told to quit by now. A thread
        // that started during the spell counts in full.
        for (const auto& t : usageBetween(idleStart, idleEnd))
            if (t.cpuNs > 0 || t.wakeups > 0)
                report_.row("  thread " + threadRole(t, program.pid(), programName) + ": " + fixed(t.cpuNs / 1e6, 2) +
                            " ms, " + std::to_string(t.wakeups) + " wake-ups");
        report_.json(jsonField("figure", "program_idle") + "," + jsonField("seconds", options_.idleSeconds) + "," +
                     jsonField("cpu_ms", (idleEnd.cpuNs() - idleStart.cpuNs()) / 1e6) + "," +
                     jsonField("cpu_percent", figures.idleCpuPercent) + "," +
                     jsonField("wakeups", idleEnd.wakeups() - idleStart.wakeups()));

        std::string each;
        for (double ms : launches) each += (each.empty() ? "" : ", ") + fixed(ms);
        report_.row("startup to the window shown: median " + fixed(figures.startupMs) + " ms of " +
                    std::to_string(options_.startupLaunches) + " launches (each: " + each + " ms)");
        report_.json(jsonField("figure", "program_startup") + "," + jsonField("median_ms", figures.startupMs) + "," +
                     jsonField("launches", options_.startupLaunches));
    } catch (const std::exception& e) {
        // Reached when a step cannot go on, such as a window not shown or a missing subscriber. It
        // counts as one failure; figures already stored are still returned, but report rows not
        // yet written are left out.
        fail(e.what());
    }
    return figures;
}
