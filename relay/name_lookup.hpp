#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <functional>
#include <memory>
#include <string>

// getaddrinfo cannot be cancelled, and a name server that never answers holds
// it for ten seconds and more. So each lookup runs on a thread of its own that
// nobody waits for: a close abandons it, and the connection, its worker and
// the program end at once. A thread whose lookup is done is kept for the next.
class DetachedLookup {
public:
    using Results = boost::asio::ip::tcp::resolver::results_type;
    using Done = std::function<void(boost::system::error_code, Results)>;

    DetachedLookup() = default;
    DetachedLookup(const DetachedLookup&) = delete;
    DetachedLookup& operator=(const DetachedLookup&) = delete;
    ~DetachedLookup() { abandon(); }

    // Calls `done` on the lookup's thread, unless abandoned first. Throws
    // std::system_error when no thread can be started.
    void start(std::string host, std::string port, Done done);

    // Once this returns, `done` is not running and is never called.
    void abandon();

private:
    struct State;
    std::shared_ptr<State> state_;
};
