/*
 * Runs the broker script under node as a child process and turns what it prints into events a test
 * can wait for. A reader thread appends the child's output lines to output_ under mutex_ and
 * signals changed_; the constructor and waitForSubscription() wait on that signal and search the
 * lines, so they depend on the exact words "listening " and "subscribed ". Publishing goes another
 * way, through a second node process that reads the bodies as JSON from its stdin. On shutdown the
 * broker is killed before the thread is joined, because the thread leaves its loop only when the
 * pipe ends.
 */
#include "test_broker.hpp"

#include "close_on_exec.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

namespace {

const std::string BROKER_DIR = std::string(RELAY_SOURCE_DIR) + "/tests/broker";
constexpr const char* PATH = "/websocket/qlab/websocket";
constexpr auto STARTUP_TIMEOUT = std::chrono::seconds(20);  // node starts slowly on a busy machine
constexpr auto PUBLISH_TIMEOUT = std::chrono::milliseconds(60000);

[[noreturn]] void failSystem(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Asked before node starts, so that a missing package shows as an instruction and not as a broker
// that fails to start.
void requireInstalled() {
    if (!std::filesystem::exists(BROKER_DIR + "/node_modules/stomp-broker-js/package.json"))
        throw std::runtime_error("the test broker is not installed: run `npm ci --prefix tests/broker`");
}

// Runs `node script args...` with stdin and stdout on the given descriptors
// (-1: /dev/null and the test's own); stderr stays the test's, so node's
// errors show in the test log.
std::unique_ptr<ChildProcess> startNode(const std::string& script, const std::vector<std::string>& args,
                                        int stdinFd, int stdoutFd) {
    ChildProcess::Setup setup;
    setup.argv = {RELAY_NODE_EXECUTABLE, BROKER_DIR + "/" + script};
    setup.argv.insert(setup.argv.end(), args.begin(), args.end());
    setup.stdinFd = stdinFd;
    setup.stdoutFd = stdoutFd;
    return std::make_unique<ChildProcess>(setup);
}

// A JSON array of strings. Bytes from 0x80 up pass as they are: the bodies
// are UTF-8 text, which JSON carries unescaped.
std::string toJsonArray(const std::vector<std::string>& bodies) {
    std::string json = "[";
    for (const auto& body : bodies) {
        // Before the first body the text is just the bracket, so a length above 1 means that a
        // comma is due.
        if (json.size() > 1) json += ',';
        json += '"';
        // Unsigned, because with a signed char the bytes from 0x80 up would be negative and fall
        // into the branch for control characters.
        for (unsigned char c : body) {
            if (c == '"' || c == '\\') {
                json += '\\';
                json += static_cast<char>(c);
            } else if (c < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                json += escaped;
            } else {
                json += static_cast<char>(c);
            }
        }
        json += '"';
    }
    return json + "]";
}

// An unnamed file that holds `text`, read from its start.
int anonymousFile(const std::string& text) {
    std::string path = (std::filesystem::temp_directory_path() / "relay-publish-XXXXXX").string();
    // mkstemp() writes the chosen name into the string. The name is unlinked at once, so the file
    // goes away by itself when its last descriptor closes.
    const int fd = ::mkstemp(path.data());
    if (fd < 0) failSystem("cannot create a temporary file");
    ::unlink(path.c_str());
    // write() may take only part of the text, so the loop goes on from there. The offset must then
    // return to 0: a child that inherits the descriptor shares it and would start reading at the
    // end.
    for (std::size_t written = 0; written < text.size();) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            failSystem("cannot write a temporary file");
        }
        written += static_cast<std::size_t>(n);
    }
    ::lseek(fd, 0, SEEK_SET);
    return fd;
}

}  // namespace

TestBroker::TestBroker(Options options) {
    requireInstalled();
    int input[2];
    int output[2];
    if (close_on_exec::pipe(input) != 0) failSystem("pipe");
    if (close_on_exec::pipe(output) != 0) {
        ::close(input[0]);
        ::close(input[1]);
        failSystem("pipe");
    }
    // The broker's own interval comes first, the clients' second: 500 and 10000 give "500,10000";
    // with the first unset it is "10000,10000".
    const std::string heartbeat = std::to_string(options.serverHeartbeatMs.value_or(options.heartbeatMs)) +
                                  "," + std::to_string(options.heartbeatMs);
    try {
        // Port 0 lets the system choose; the real number comes back in the "listening" line.
        broker_ = startNode("broker.js", {"--host", "127.0.0.1", "--port", "0", "--heartbeat", heartbeat},
                            input[0], output[1]);
    } catch (...) {
        for (int fd : {input[0], input[1], output[0], output[1]}) ::close(fd);
        throw;
    }
    ::close(input[0]);
    ::close(output[1]);
    // The parent has just closed the child's two ends; if it still held output[1], the reader
    // would never see the end of the output.
    stdinPipe_ = input[1];
    reader_ = std::thread([this, fd = output[0]] { readOutput(fd); });

    std::unique_lock lock(mutex_);
    const auto listening = [this] {
        for (const auto& line : output_) {
            if (line.rfind("listening ", 0) == 0) {
                // The prefix is ten characters long, so "listening 40123" gives 40123.
                port_ = static_cast<unsigned short>(std::stoi(line.substr(10)));
                return true;
            }
        }
        return false;
    };
    // The end of the output also ends the wait, so a broker that dies early does not cost the
    // whole time-out; port_ tells the two cases apart.
    if (!changed_.wait_for(lock, STARTUP_TIMEOUT, [&] { return listening() || outputEnded_; }) ||
        port_ == 0) {
        std::string seen;
        for (const auto& line : output_) seen += "\n  " + line;
        // shutdown() joins the reader, which needs mutex_ to record the end of the output; holding
        // the lock here would deadlock.
        lock.unlock();
        shutdown();  // the constructor throws, so the destructor will not run
        throw std::runtime_error("the test broker did not start listening" +
                                 (seen.empty() ? std::string() : "; it printed:" + seen));
    }
}

TestBroker::~TestBroker() { shutdown(); }

void TestBroker::shutdown() {
    if (broker_) broker_->kill();
    if (stdinPipe_ >= 0) {
        ::close(stdinPipe_);
        stdinPipe_ = -1;
    }
    if (reader_.joinable()) reader_.join();
}

std::string TestBroker::url() const {
    return "ws://127.0.0.1:" + std::to_string(port_) + PATH;
}

unsigned short TestBroker::port() const { return port_; }

bool TestBroker::waitForSubscription(const std::string& destination, std::chrono::milliseconds timeout) {
    const std::string wanted = "subscribed " + destination;
    std::unique_lock lock(mutex_);
    // Starts at 0 for a new destination. References into a std::map survive later insertions, so
    // this one holds while the wait gives up the lock.
    std::size_t& taken = subscriptionsTaken_[destination];
    const auto untaken = [&] {
        std::size_t made = 0;
        for (const auto& line : output_) made += line == wanted ? 1 : 0;
        return made > taken;
    };
    changed_.wait_for(lock, timeout, [&] { return untaken() || outputEnded_; });
    // Asked again because the wait may have ended with the output; a subscription printed before
    // that still counts.
    if (!untaken()) return false;
    ++taken;
    return true;
}

void TestBroker::publish(const std::string& showId, const std::vector<std::string>& bodies) {
    const int input = anonymousFile(toJsonArray(bodies));
    std::unique_ptr<ChildProcess> publisher;
    try {
        // The publisher gives up when the broker's receipt has not come in
        // time: a ceiling for a loaded machine, longer for a long run of bodies.
        const auto ceiling =
            PUBLISH_TIMEOUT + std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(bodies.size()));
        // The ceiling is one minute and a millisecond for each body: 5000 bodies give 65000.
        const std::vector<std::string> args = {"--url",  url(),       "--show", showId,
                                               "--json", "--timeout", std::to_string(ceiling.count())};
        publisher = startNode("publish.js", args, input, -1);
    } catch (...) {
        ::close(input);
        throw;
    }
    ::close(input);
    const int status = publisher->wait();
    if (status != 0) throw std::runtime_error("publish.js failed (exit status " + std::to_string(status) + ")");
}

void TestBroker::kill() {
    if (broker_) broker_->kill();
}

void TestBroker::stop() { broker_->signal(SIGSTOP); }

void TestBroker::resume() { broker_->signal(SIGCONT); }

void TestBroker::readOutput(int fd) {
    // Keeps an unfinished line between reads, since a read can end anywhere in a line.
    std::string pending;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t end;
        bool any = false;
        // Taken after the read returns, so that nobody waits for the lock while the broker is
        // silent.
        std::lock_guard lock(mutex_);
        while ((end = pending.find('\n')) != std::string::npos) {
            output_.push_back(pending.substr(0, end));
            pending.erase(0, end + 1);
            any = true;
        }
        if (any) changed_.notify_all();
    }
    ::close(fd);
    std::lock_guard lock(mutex_);
    // A last line without a line end is kept too, as it may be the error that explains the exit.
    if (!pending.empty()) output_.push_back(pending);
    outputEnded_ = true;
    changed_.notify_all();
}
