#pragma once

#include <string>
#include <thread>
#include <vector>

// A name server that answers: one host name resolves to the given addresses
// (A and AAAA records, in the order given), every other name is unknown. It
// serves on a thread of its own until destroyed. Like SilentNameServer, it
// needs the test scripts' private network, whose resolver asks 127.0.0.1;
// elsewhere it is not available and says why.
class AnsweringNameServer {
public:
    AnsweringNameServer(std::string host, std::vector<std::string> addresses);
    ~AnsweringNameServer();
    AnsweringNameServer(const AnsweringNameServer&) = delete;
    AnsweringNameServer& operator=(const AnsweringNameServer&) = delete;

    bool available() const { return fd_ >= 0; }
    const std::string& whyNotAvailable() const { return why_; }

private:
    void serve();
    std::string answer(const std::string& query) const;

    std::string host_;
    std::vector<std::string> addresses_;
    int fd_ = -1;
    int stop_[2] = {-1, -1};  // a pipe: written to end serve()
    std::string why_;
    std::thread thread_;
};
