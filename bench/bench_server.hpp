#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The benchmark's STOMP server on 127.0.0.1: one subscriber at a time. Beast
// does the opening handshake and the client's CONNECT and SUBSCRIBE; after
// that the server writes its frames straight to the socket, so that a burst
// goes out in large writes and the server is never what limits a figure.
// A reader thread answers the client's pings and close, and sends STOMP
// heart-beats as a broker would.
class BenchServer {
public:
    // port 0 picks a free one. heartbeatMs is offered in CONNECTED and kept to.
    explicit BenchServer(unsigned short port = 0, unsigned heartbeatMs = 10000);
    ~BenchServer();
    BenchServer(const BenchServer&) = delete;
    BenchServer& operator=(const BenchServer&) = delete;

    unsigned short port() const { return port_; }

    // Accepts the next client and completes its handshake, CONNECT, SUBSCRIBE
    // and the CONNECTED answer. Returns the subscribed destination. Throws when
    // that does not happen within the time-out.
    std::string acceptSubscriber(std::chrono::milliseconds timeout);

    // One MESSAGE per trigger numbered first .. first+count-1, one write each,
    // perSecond apart (0: back to back). sendNs[i] is the wall time taken just
    // before trigger first+i was written.
    void sendPaced(std::uint32_t first, std::uint32_t count, double perSecond,
                   std::vector<std::int64_t>& sendNs);

    // The same triggers written in large writes, as fast as the connection
    // takes them. Returns the wall time of the first write.
    std::int64_t sendBurst(std::uint32_t first, std::uint32_t count);

    // Starts the close handshake; the reader thread ends the connection when the
    // client answers.
    void closeSubscriber();

    // Waits until the subscriber's connection has ended (closed by either side
    // or lost). False on time-out.
    bool waitClosed(std::chrono::milliseconds timeout);

private:
    void appendMessageFrame(std::string& out, std::uint32_t seq);
    void writeAll(const char* data, std::size_t size);
    void readLoop();
    void dropConnection();

    struct Acceptor;
    std::unique_ptr<Acceptor> acceptor_;
    unsigned short port_ = 0;
    unsigned heartbeatMs_;

    int fd_ = -1;  // the subscriber's socket once the handshake is done
    std::string destination_;
    std::string subscription_;
    std::uint64_t messageId_ = 0;
    std::string frame_;  // reused for each paced frame

    std::mutex writeMutex_;  // frames of the sender and the reader never mix
    std::thread reader_;
    std::mutex stateMutex_;
    std::condition_variable closedCv_;
    bool closed_ = true;
    std::atomic<bool> closing_{false};
};
